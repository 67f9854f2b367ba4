#pragma once

// Helpers for the Windows-only tests: telling Wine apart, child processes with pipes, and
// registry values that a test changes and puts back.

#include "platform/platform.h"
#include "platform/win/host_support.h"
#include "platform/win/win_util.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlune::test {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool underWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A child process with its standard input and output on pipes held by the test.
struct PipedChild {
    HANDLE process = nullptr;
    DWORD pid = 0;
    HANDLE input = nullptr;  // write end of the child's standard input
    HANDLE output = nullptr; // read end of the child's standard output

    PipedChild() = default;
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;
    ~PipedChild() {
        closeInput();
        if (output) {
            ::CloseHandle(output);
        }
        if (process) {
            if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(process, 1);
            }
            ::CloseHandle(process);
        }
    }
    void closeInput() {
        if (input) {
            ::CloseHandle(input);
            input = nullptr;
        }
    }
    // One line of the child's output without its line break; nullopt at the end of output.
    std::optional<std::string> readLine() {
        std::string line;
        char c = 0;
        DWORD n = 0;
        while (::ReadFile(output, &c, 1, &n, nullptr) && n == 1) {
            if (c == '\n') {
                return line;
            }
            if (c != '\r') {
                line += c;
            }
        }
        if (line.empty()) {
            return std::nullopt;
        }
        return line;
    }
};

// Starts `program` with `arguments` (quoted by the layer's own rule), its standard input
// and output on pipes and its standard error on the test's. False when it cannot start.
inline bool startPiped(PipedChild& child, const std::wstring& program,
                       const std::vector<std::wstring>& arguments) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE inRead = nullptr, outWrite = nullptr;
    if (!::CreatePipe(&inRead, &child.input, &sa, 0) || !::CreatePipe(&child.output, &outWrite, &sa, 0)) {
        return false;
    }
    ::SetHandleInformation(child.input, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(child.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = outWrite;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = platform::win::buildCommandLine(program, arguments);
    PROCESS_INFORMATION pi{};
    const BOOL ok =
        ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(inRead);
    ::CloseHandle(outWrite);
    if (!ok) {
        return false;
    }
    ::CloseHandle(pi.hThread);
    child.process = pi.hProcess;
    child.pid = pi.dwProcessId;
    return true;
}

inline std::wstring ownPath() {
    return platform::win::widen(platform::executablePath());
}

// Saves a registry value of HKCU on construction and puts it back (or removes it, when it
// did not exist) on destruction: a run on a real Windows machine leaves the user's settings
// as they were. Under Wine the values live in the build's own prefix.
class RegistryValueGuard {
public:
    RegistryValueGuard(std::wstring key, std::wstring name) : key_(std::move(key)), name_(std::move(name)) {
        DWORD size = 0;
        if (::RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type_,
                           nullptr, &size) == ERROR_SUCCESS) {
            data_.resize(size);
            if (::RegGetValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str(), RRF_RT_ANY | RRF_NOEXPAND,
                               &type_, data_.data(), &size) == ERROR_SUCCESS) {
                data_.resize(size);
                existed_ = true;
            }
        }
    }
    RegistryValueGuard(const RegistryValueGuard&) = delete;
    RegistryValueGuard& operator=(const RegistryValueGuard&) = delete;
    ~RegistryValueGuard() {
        if (existed_) {
            ::RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str(), type_, data_.data(),
                              static_cast<DWORD>(data_.size()));
        } else {
            remove();
        }
    }
    void remove() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str()); }
    void set(DWORD type, const void* data, DWORD size) {
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key_.c_str(), name_.c_str(), type, data, size);
    }
    void setDword(std::uint32_t v) {
        const DWORD d = v;
        set(REG_DWORD, &d, sizeof d);
    }

private:
    std::wstring key_;
    std::wstring name_;
    DWORD type_ = 0;
    std::vector<unsigned char> data_;
    bool existed_ = false;
};

} // namespace marlune::test
