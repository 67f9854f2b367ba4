#pragma once

// Start-up pieces of the Windows host that are not part of the platform interface: the
// console rule, the conversion of the command-line arguments and the theme rule for the
// window caption. The system calls sit behind small tables of functions, so the rules can
// be checked with fakes where Wine does not behave like Windows. Windows only; no Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>

namespace marlune::platform::win {

// ---- Console -----------------------------------------------------------------------------

struct ConsoleApi {
    std::function<bool()> attachToParent;       // AttachConsole(ATTACH_PARENT_PROCESS)
    std::function<bool()> debuggerPresent;      // IsDebuggerPresent()
    std::function<bool()> allocate;             // AllocConsole()
    std::function<bool(int fd)> reopenOnConout; // reopen stdout (1) or stderr (2) on "CONOUT$"
    std::function<void(int fd)> dupStdoutTo;    // make descriptor fd a duplicate of stdout's
    std::function<void()> resyncStdStreams;     // iostreams back in step with the C streams
    std::function<void()> resyncEngine;         // the UI engine's own output streams
};

enum class ConsoleOutcome {
    Attached,  // the parent's console (started from a command prompt)
    Allocated, // a new console, because a debugger is attached
    None,      // started from Explorer without a debugger: no console
};

// Attach to the parent's console; failing that, under a debugger only, allocate a console
// and point the standard output and error streams at it.
ConsoleOutcome applyConsoleRule(const ConsoleApi& api);

// The real calls; `resyncEngine` is the engine's hook (may be empty).
ConsoleApi realConsoleApi(std::function<void()> resyncEngine);

// ---- Command-line arguments --------------------------------------------------------------

// Longest argument looked at, in UTF-16 units.
inline constexpr std::size_t kMaxArgumentUnits = 32767;

// One argument as UTF-8, looking at no more than its first kMaxArgumentUnits units;
// an argument that is not valid UTF-16 becomes an empty text.
std::string argumentToUtf8(std::wstring_view argument);

// Splits `commandLine` with CommandLineToArgvW, drops the program name and converts the
// rest; an empty list when the split fails.
std::vector<std::string> argumentsOf(const wchar_t* commandLine);

// The arguments of this process (GetCommandLineW).
std::vector<std::string> processArguments();

// ---- Theme -------------------------------------------------------------------------------

inline constexpr wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr wchar_t kLightThemeValue[] = L"AppsUseLightTheme";
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20; // DWMWA_USE_IMMERSIVE_DARK_MODE

struct ThemeApi {
    std::function<std::optional<std::uint32_t>()> readLightTheme;
    std::function<bool(HWND window, bool dark)> setDarkCaption;
};

// Reads AppsUseLightTheme; when it can be read, asks for a dark caption exactly when the
// value is 0. Returns whether the attribute was set; unreadable leaves the window alone.
bool applyThemeRule(HWND window, const ThemeApi& api);

// HKCU\...\Personalize\AppsUseLightTheme as a 4-byte REG_DWORD; nullopt when missing or of
// another type.
std::optional<std::uint32_t> readAppsUseLightTheme();

// DwmSetWindowAttribute(window, DWMWA_USE_IMMERSIVE_DARK_MODE, 4-byte boolean).
bool setImmersiveDarkMode(HWND window, bool dark);

ThemeApi realThemeApi();

} // namespace marlune::platform::win
