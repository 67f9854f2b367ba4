#pragma once

// Small portable helpers for the platform tests: UTF-8 paths, scratch folders, waiting
// for a file that another process writes, and the arguments of a helper run.

#include "platform/platform.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include "platform/win/host_support.h"
#endif

namespace marlune::test {

// A UTF-8 text as a path (std::filesystem takes narrow text as the ANSI code page on
// Windows).
inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8Of(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A new, empty folder under the system's temporary folder.
inline std::filesystem::path scratchDir(const std::string& name) {
    unsigned char r[8];
    platform::secureRandom(r, sizeof r);
    std::string suffix;
    for (unsigned char c : r) {
        suffix += "0123456789abcdef"[c >> 4];
        suffix += "0123456789abcdef"[c & 15];
    }
    auto dir = std::filesystem::temp_directory_path() / fsPath("marlune-" + name + "-" + suffix);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `content` so that a reader never sees it half-written (temporary file + rename).
inline void writeWhole(const std::filesystem::path& p, const std::string& content) {
    auto tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::filesystem::rename(tmp, p);
}

// Waits until another process has created `p`, at most `limit`. The writer leaves no
// event this process could wait on portably, so this looks every 20 ms.
inline bool waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(p)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The arguments after the program name, as UTF-8 (on Windows from the UTF-16 command
// line, as the host reads them; main's narrow argv would lose characters there).
inline std::vector<std::string> argumentsAfterProgram([[maybe_unused]] int argc,
                                                      [[maybe_unused]] char** argv) {
#ifdef _WIN32
    return platform::win::processArguments();
#else
    return std::vector<std::string>(argv + 1, argv + argc);
#endif
}

// Arguments joined with NUL bytes, as a helper run writes them back.
inline std::string joinArguments(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        out += a;
        out += '\0';
    }
    return out;
}

} // namespace marlune::test
