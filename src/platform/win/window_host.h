#pragma once

// The host's Windows start-up rules with the real system calls, for the Qt side of the
// executable: no <windows.h> here, window handles and messages travel as plain pointers.
// Windows only.

namespace marlune::platform::win {

// The console rule (host_support.h) with the real calls: the parent's console, or a new
// one under a debugger.
void applyRealConsoleRule();

// The caption theme rule (host_support.h) with the real calls, for a top-level window
// (an HWND).
void applyRealThemeRule(void* window);

// When `msg` (a MSG*) tells a window that the system's colourisation changed
// (WM_DWMCOLORIZATIONCOLORCHANGED), that window (an HWND); otherwise null.
void* colorizationChangedWindow(const void* msg);

// While the session ends (shutdown, restart, log-off), asks Windows to wait for `window`
// (an HWND) and shows `reason` on the screen listing the programs that hold the end up;
// `unblockSessionEnd` lets it go on. Best effort: a refusal changes nothing else.
void blockSessionEnd(void* window, const wchar_t* reason);
void unblockSessionEnd(void* window);

} // namespace marlune::platform::win
