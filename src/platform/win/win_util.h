#pragma once

// Helpers shared by the Windows implementation of the platform layer, and the seams its
// tests use. Windows only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::platform::win {

// UTF-8 → UTF-16. Invalid UTF-8 throws std::runtime_error: a path or an argument that
// does not convert must not turn silently into a different one.
std::wstring widen(std::string_view utf8);

// UTF-16 → UTF-8, strict: an ill-formed sequence (a lone surrogate) yields std::nullopt.
std::optional<std::string> narrow(std::wstring_view utf16);

// One argument quoted so that CommandLineToArgvW and the C runtime's parser give it back
// unchanged: wrapped in double quotes when empty or when it holds a space, a tab, a line
// break or a double quote; a double quote is escaped with a backslash and the backslashes
// that precede a double quote (or the closing quote) are doubled.
std::wstring quoteArgument(std::wstring_view argument);

// The whole command line for CreateProcessW: the program (quoted, it cannot hold a double
// quote) followed by each argument quoted as above. Throws std::invalid_argument when the
// program name holds a double quote, which no Windows file name can.
std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments);

// The text of the last Windows error `code` (FormatMessageW), UTF-8, without the trailing
// line break; "Windows error <code>" when the system has no text for it.
std::string errorText(std::uint32_t code);

// The system's own reg.exe (<system directory>\reg.exe), so a reg.exe planted in the
// program's or the working folder is never the one that runs.
std::wstring systemRegExe();

// Runs `program` with `arguments` hidden, without inherited handles, and waits for it to
// end, at most `timeoutMs`. The exit code, or std::nullopt when it could not be started
// or did not end in time (it is then terminated).
std::optional<std::uint32_t> runAndWait(const std::wstring& program,
                                        const std::vector<std::wstring>& arguments, std::uint32_t timeoutMs);

// The start-with-the-system entry written through the reg.exe at `regExe`.
bool setStartWithSystemUsing(const std::wstring& regExe, bool on, const std::string& executable);

// The registry key and value of the start-with-the-system entry.
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValue[] = L"MarlunePOSServer";

// Whether the manager has put itself into its own kill-on-close job.
bool inOwnJob();

} // namespace marlune::platform::win
