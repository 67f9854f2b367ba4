
// clang-format off
#include "platform/win/host_support.h"
#include "platform/win/window_host.h"
#include <dwmapi.h>
#include <shellapi.h>
// clang-format on

#include "platform/win/win_util.h"

#include <cstdio>
#include <cwchar>
#include <io.h>
#include <iostream>

namespace marlune::platform::win {

// Attaching to the parent's console comes first; a new console is made only when a debugger is
// attached, otherwise the process stays without one.
ConsoleOutcome applyConsoleRule(const ConsoleApi& api) {
    if (api.attachToParent()) {
        return ConsoleOutcome::Attached;
    }
    if (!api.debuggerPresent() || !api.allocate()) {
        return ConsoleOutcome::None;
    }
    // Each of stdout and stderr is reopened on the new console; when that fails, stdout's
    // descriptor is duplicated onto it.
    for (int fd : {1, 2}) {
        if (!api.reopenOnConout(fd)) {
            api.dupStdoutTo(fd);
        }
    }
    // The C++ streams are resynchronised after the C streams changed, then the optional
    // resyncEngine hook runs.
    api.resyncStdStreams();
    if (api.resyncEngine) {
        api.resyncEngine();
    }
    return ConsoleOutcome::Allocated;
}

// Binds each hook to the real Windows or C runtime call; applyConsoleRule sees only the hooks.
ConsoleApi realConsoleApi(std::function<void()> resyncEngine) {
    ConsoleApi api;
    api.attachToParent = [] { return ::AttachConsole(ATTACH_PARENT_PROCESS) != FALSE; };
    api.debuggerPresent = [] { return ::IsDebuggerPresent() != FALSE; };
    api.allocate = [] { return ::AllocConsole() != FALSE; };
    api.reopenOnConout = [](int fd) {
        FILE* stream = fd == 1 ? stdout : stderr;
        return std::freopen("CONOUT$", "w", stream) != nullptr;
    };
    api.dupStdoutTo = [](int fd) { ::_dup2(::_fileno(stdout), fd); };
    api.resyncStdStreams = [] { std::ios::sync_with_stdio(); };
    api.resyncEngine = std::move(resyncEngine);
    return api;
}

std::string argumentToUtf8(std::wstring_view argument) {
    // Text past kMaxArgumentUnits UTF-16 units is cut off; an argument that narrow cannot convert
    // becomes an empty string, so positions stay.
    if (argument.size() > kMaxArgumentUnits) {
        argument = argument.substr(0, kMaxArgumentUnits);
    }
    return narrow(argument).value_or(std::string());
}

std::vector<std::string> argumentsOf(const wchar_t* commandLine) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(commandLine, &argc);
    if (argv == nullptr) {
        return {};
    }
    std::vector<std::string> out;
    // Element 0, the program itself, is skipped; a parse failure gives no arguments. The array is
    // freed with LocalFree, as CommandLineToArgvW requires.
    for (int i = 1; i < argc; ++i) {
        out.push_back(argumentToUtf8(std::wstring_view(argv[i], ::wcsnlen(argv[i], kMaxArgumentUnits))));
    }
    ::LocalFree(argv);
    return out;
}

std::vector<std::string> processArguments() {
    return argumentsOf(::GetCommandLineW());
}

// False when the registry value cannot be read; AppsUseLightTheme 0 asks for a dark caption, any
// other value for a light one.
bool applyThemeRule(HWND window, const ThemeApi& api) {
    const auto light = api.readLightTheme();
    if (!light) {
        return false;
    }
    return api.setDarkCaption(window, *light == 0);
}

std::optional<std::uint32_t> readAppsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (::RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, kLightThemeValue, RRF_RT_REG_DWORD, nullptr,
                       &value, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

bool setImmersiveDarkMode(HWND window, bool dark) {
    const BOOL value = dark ? TRUE : FALSE;
    return SUCCEEDED(::DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &value, sizeof value));
}

ThemeApi realThemeApi() {
    return ThemeApi{&readAppsUseLightTheme, &setImmersiveDarkMode};
}

void applyRealConsoleRule() {
    applyConsoleRule(realConsoleApi({}));
}

void applyRealThemeRule(void* window) {
    applyThemeRule(static_cast<HWND>(window), realThemeApi());
}

// Yields the window of a colorization-change message; any other message or a null pointer gives
// null.
void* colorizationChangedWindow(const void* msg) {
    const MSG* m = static_cast<const MSG*>(msg);
    return m && m->message == WM_DWMCOLORIZATIONCOLORCHANGED ? m->hwnd : nullptr;
}

// Windows shows `reason` if the session ends while the block is in place; unblockSessionEnd
// removes it.
void blockSessionEnd(void* window, const wchar_t* reason) {
    ::ShutdownBlockReasonCreate(static_cast<HWND>(window), reason);
}

void unblockSessionEnd(void* window) {
    ::ShutdownBlockReasonDestroy(static_cast<HWND>(window));
}

} // namespace marlune::platform::win
