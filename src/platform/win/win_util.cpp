/*
 * Converts text between UTF-8 and UTF-16 strictly, builds CreateProcessW command lines, turns
 * Windows error codes into text and runs the system reg.exe. setStartWithSystemUsing ties these
 * together: it takes reg.exe arguments from startEntryRegAdd or startEntryRegDelete, widens each
 * one and hands them to runAndWait. runAndWait quotes them through buildCommandLine and
 * quoteArgument, starts the process and waits for its exit code. A failed conversion throws in
 * widen and gives an empty optional in narrow, and the callers here turn either into false or
 * nullopt.
 */
#include "platform/win/win_util.h"

#include "platform/platform.h"

#include <stdexcept>
#include <windows.h>

namespace marlune::platform::win {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    // The Win32 conversion calls take the length as an int, so anything above INT_MAX could not be
    // passed.
    if (utf8.size() > 0x7fffffffu) {
        throw std::runtime_error("text too long");
    }
    const int len = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
    // The first call only measures; with MB_ERR_INVALID_CHARS any ill-formed byte makes it return
    // 0 and ends here, so the second call gets the same input and a buffer of exactly n units.
    if (n <= 0) {
        throw std::runtime_error("text is not valid UTF-8");
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n);
    return out;
}

std::optional<std::string> narrow(std::wstring_view utf16) {
    // Empty input gives an empty string, not nullopt, because the system call returns 0 for zero
    // length and that would be taken for a failure.
    if (utf16.empty()) {
        return std::string();
    }
    if (utf16.size() > 0x7fffffffu) {
        return std::nullopt;
    }
    const int len = static_cast<int>(utf16.size());
    const int n =
        ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(), len, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring quoteArgument(std::wstring_view argument) {
    // Only non-empty text without a space, tab, newline, vertical tab or double quote comes back
    // as it is; an empty argument must be quoted or the parser would drop it.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(argument);
    }
    std::wstring out = L"\"";
    // Backslashes are counted, not copied, until the next character shows whether they precede a
    // quote. Example: a\"b becomes "a\\\"b", because the one backslash before the quote turns into
    // 1*2+1 = 3.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // The backslashes before a quote are escapes: double them, then escape the quote.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes that are not followed by a quote are literal and are copied unchanged.
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    // Backslashes before the closing quote would escape it: double them.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::wstring buildCommandLine(std::wstring_view program, const std::vector<std::wstring>& arguments) {
    // The program name is split by its own rule (no backslash escapes, quotes only group),
    // so it is simply wrapped in quotes.
    if (program.find(L'"') != std::wstring_view::npos) {
        throw std::invalid_argument("a program name cannot hold a double quote");
    }
    std::wstring line = L"\"";
    line += program;
    line += L'"';
    for (const auto& a : arguments) {
        line += L' ';
        line += quoteArgument(a);
    }
    return line;
}

std::string errorText(std::uint32_t code) {
    wchar_t* buf = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
    // buf, hence the pointer-to-pointer cast and the LocalFree below.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf != nullptr) {
        std::wstring_view w(buf, n);
        // Trailing line breaks, spaces and full stops are stripped so the text can follow a prefix
        // such as "CryptProtectData: ".
        while (!w.empty() &&
               (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
            w.remove_suffix(1);
        }
        text = narrow(w).value_or(std::string());
    }
    if (buf != nullptr) {
        ::LocalFree(buf);
    }
    // Also reached when the system's text is not valid UTF-16, not only when there is no text.
    if (text.empty()) {
        text = "Windows error " + std::to_string(code);
    }
    return text;
}

std::wstring systemRegExe() {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    // A result of MAX_PATH or more means the buffer was too small, so the fixed default path is
    // used instead.
    if (n == 0 || n >= MAX_PATH) {
        return L"C:\\Windows\\System32\\reg.exe";
    }
    return std::wstring(dir, n) + L"\\reg.exe";
}

std::optional<std::uint32_t> runAndWait(const std::wstring& program,
                                        const std::vector<std::wstring>& arguments, std::uint32_t timeoutMs) {
    std::wstring line;
    try {
        // Only a program name that holds a double quote makes this throw, and that is reported
        // like a failed start.
        line = buildCommandLine(program, arguments);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Because the program is passed on its own, the system does not search for it; FALSE blocks
    // handle inheritance and CREATE_NO_WINDOW hides any console.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi)) {
        return std::nullopt;
    }
    ::CloseHandle(pi.hThread);
    std::optional<std::uint32_t> result;
    // A timeout and a failed wait both lead to termination, then a wait of up to 5 s gives the
    // termination time to finish; the result stays empty.
    if (::WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (::GetExitCodeProcess(pi.hProcess, &code)) {
            result = code;
        }
    } else {
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, 5000);
    }
    ::CloseHandle(pi.hProcess);
    return result;
}

bool setStartWithSystemUsing(const std::wstring& regExe, bool on, const std::string& executable) {
    // An empty argument list from either builder means there is nothing to run, and that is
    // reported as a failure.
    const std::vector<std::string> args8 = on ? startEntryRegAdd(executable) : startEntryRegDelete();
    if (args8.empty()) {
        return false;
    }
    std::vector<std::wstring> args;
    try {
        for (const std::string& a : args8) {
            args.push_back(widen(a));
        }
    } catch (const std::runtime_error&) {
        return false;
    }
    // reg.exe gets 30 s; a failed start or a timeout counts as a failure whether adding or
    // removing.
    const auto code = runAndWait(regExe, args, 30000);
    if (!code) {
        return false;
    }
    // Removing an entry that is not there counts as done.
    return on ? *code == 0 : true;
}

} // namespace marlune::platform::win
