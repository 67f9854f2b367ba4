// A small real Windows program that stands in for every program of the install folder in
// the installer's tests (the manager, mariadbd, node, ngrok). The staging script copies
// it under each name and appends a label ("\nMARLUNE-FIXTURE:<label>\n") after the
// program image, so that a test can tell the copies of an older release from the newer.
//
// Environment:
//   MARLUNE_FIXTURE_RECORD  file to which one line per event is appended:
//                             start <TAB> label <TAB> own path <TAB> working folder <TAB> argument count
//                             [<TAB> argument]... closed <TAB> label     (asked to close through its window)
//   MARLUNE_FIXTURE_EVENT   name of an event to set once started (and, when holding, once ready)
//   MARLUNE_FIXTURE_HOLD    "window": keep a visible top-level window until it is closed
//                           "plain":  stay running without a window until ended
//                           "lock:<path>": like plain, holding <path> open without sharing
// Without MARLUNE_FIXTURE_RECORD it does nothing and exits 0.

#include "platform/win/win_util.h"

// clang-format off
#include <windows.h>
#include <shellapi.h> // needs windows.h first
// clang-format on

#include <string>
#include <vector>

namespace {

std::wstring env(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) {
        return {};
    }
    std::wstring v(n, L'\0');
    v.resize(::GetEnvironmentVariableW(name, v.data(), n));
    return v;
}

std::wstring ownPath() {
    std::wstring p(32768, L'\0');
    p.resize(::GetModuleFileNameW(nullptr, p.data(), static_cast<DWORD>(p.size())));
    return p;
}

// The label appended after the image, or "?" when there is none.
std::string label() {
    HANDLE f = ::CreateFileW(ownPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return "?";
    }
    LARGE_INTEGER size{};
    ::GetFileSizeEx(f, &size);
    const LONGLONG tail = size.QuadPart < 128 ? size.QuadPart : 128;
    LARGE_INTEGER at{};
    at.QuadPart = size.QuadPart - tail;
    ::SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
    std::string buf(static_cast<size_t>(tail), '\0');
    DWORD got = 0;
    ::ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr);
    ::CloseHandle(f);
    buf.resize(got);
    const std::string marker = "MARLUNE-FIXTURE:";
    const size_t m = buf.rfind(marker);
    if (m == std::string::npos) {
        return "?";
    }
    std::string l = buf.substr(m + marker.size());
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
        l.pop_back();
    }
    return l;
}

void record(const std::string& line) {
    const std::wstring path = env(L"MARLUNE_FIXTURE_RECORD");
    HANDLE f = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::string whole = line + "\n";
    DWORD n = 0;
    ::WriteFile(f, whole.data(), static_cast<DWORD>(whole.size()), &n, nullptr);
    ::CloseHandle(f);
}

void signal() {
    const std::wstring name = env(L"MARLUNE_FIXTURE_EVENT");
    if (name.empty()) {
        return;
    }
    HANDLE e = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (e) {
        ::SetEvent(e);
        ::CloseHandle(e);
    }
}

std::string text(const std::wstring& w) {
    return marlune::platform::win::narrow(w).value_or("?");
}

std::string label_;

LRESULT CALLBACK windowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        record("closed\t" + label_);
        ::DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(w, msg, wp, lp);
    }
}

int holdWindow() {
    WNDCLASSW c{};
    c.lpfnWndProc = windowProc;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = L"MarluneInstallerFixture";
    if (!::RegisterClassW(&c)) {
        return 3;
    }
    HWND w = ::CreateWindowExW(0, c.lpszClassName, L"pos_marlune_server", WS_OVERLAPPEDWINDOW, 10, 10, 320,
                               200, nullptr, nullptr, c.hInstance, nullptr);
    if (!w) {
        record("nowindow\t" + label_);
        return 4;
    }
    ::ShowWindow(w, SW_SHOWNORMAL);
    signal();
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&m);
        ::DispatchMessageW(&m);
    }
    return 0;
}

} // namespace

int main() {
    if (env(L"MARLUNE_FIXTURE_RECORD").empty()) {
        return 0;
    }
    label_ = label();

    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::wstring cwd(32768, L'\0');
    cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
    std::string line = "start\t" + label_ + "\t" + text(ownPath()) + "\t" + text(cwd) + "\t" +
                       std::to_string(argc > 0 ? argc - 1 : 0);
    for (int i = 1; i < argc; ++i) {
        line += "\t" + text(argv[i]);
    }
    ::LocalFree(argv);
    record(line);

    const std::wstring hold = env(L"MARLUNE_FIXTURE_HOLD");
    if (hold == L"window") {
        return holdWindow();
    }
    if (hold == L"plain" || hold.rfind(L"lock:", 0) == 0) {
        HANDLE locked = INVALID_HANDLE_VALUE;
        if (hold != L"plain") {
            locked =
                ::CreateFileW(hold.substr(5).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (locked == INVALID_HANDLE_VALUE) {
                record("nolock\t" + label_);
                return 5;
            }
        }
        signal();
        ::Sleep(INFINITE); // ended by the installer or the test
    }
    signal();
    return 0;
}
