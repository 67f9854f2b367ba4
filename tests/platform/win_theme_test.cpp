// The theme rule: AppsUseLightTheme as the registry holds it, and what the caption is told.

// clang-format off
#include "win_test_support.h"
#include <dwmapi.h>
// clang-format on

#include "check.h"
#include "platform/win/host_support.h"
#include "platform/win/window_host.h"

using namespace marlune;
using namespace marlune::test;
namespace win = marlune::platform::win;

namespace {

// One call to the caption setter: the window it was given and whether dark mode was asked for.
struct Call {
    HWND window;
    bool dark;
};

// The real registry reader with a recording caption setter.
struct Recorder {
    std::vector<Call> calls;
    // The lambda captures this, so the Recorder must outlive the ThemeApi. The setter always
    // reports success.
    win::ThemeApi api() {
        return {&win::readAppsUseLightTheme, [this](HWND w, bool dark) {
                    calls.push_back({w, dark});
                    return true;
                }};
    }
};

// An arbitrary non-null handle that no real window has. The tests only compare it and never pass
// it to a real window call.
HWND fakeWindow() {
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1234));
}

} // namespace

TEST_CASE(light_theme_value_decides_the_caption) {
    RegistryValueGuard guard(win::kPersonalizeKey, win::kLightThemeValue);
    struct Row {
        std::uint32_t value;
        bool dark;
    };
    // Of the values tried, only 0 gives a dark caption. 1, 2 and the largest DWORD all give a
    // light one.
    for (const Row row : {Row{0, true}, Row{1, false}, Row{2, false}, Row{0xffffffffu, false}}) {
        guard.setDword(row.value);
        // Confirms that the reader returns the stored DWORD unchanged before the rule is applied.
        CHECK_EQ(win::readAppsUseLightTheme(), std::optional<std::uint32_t>(row.value));
        Recorder rec;
        CHECK(win::applyThemeRule(fakeWindow(), rec.api()));
        // Exactly one setter call is expected for each application of the rule.
        REQUIRE(rec.calls.size() == 1);
        CHECK(rec.calls[0].window == fakeWindow());
        CHECK_EQ(rec.calls[0].dark, row.dark);
    }
}

// An absent value, or one of any type other than DWORD, even with zero data, gives the reader
// nullopt. The rule then returns false without calling the setter.
TEST_CASE(missing_or_mistyped_value_leaves_the_caption_alone) {
    RegistryValueGuard guard(win::kPersonalizeKey, win::kLightThemeValue);
    const wchar_t text[] = L"0";
    const std::uint64_t qword = 0;
    const unsigned char binary[4] = {0, 0, 0, 0};
    struct Row {
        const char* what;
        DWORD type;
        const void* data;
        DWORD size;
    };
    const Row rows[] = {
        {"absent", REG_NONE, nullptr, 0},
        {"REG_SZ \"0\"", REG_SZ, text, sizeof text},
        {"REG_QWORD 0", REG_QWORD, &qword, sizeof qword},
        {"REG_BINARY 00000000", REG_BINARY, binary, sizeof binary},
    };
    for (const auto& row : rows) {
        guard.remove();
        if (row.data) {
            guard.set(row.type, row.data, row.size);
        }
        Recorder rec;
        if (win::readAppsUseLightTheme().has_value()) {
            // Uses fail rather than CHECK so that the message names the row that was read.
            fail(__FILE__, __LINE__, std::string("read a value from ") + row.what);
        }
        CHECK(!win::applyThemeRule(fakeWindow(), rec.api()));
        CHECK(rec.calls.empty());
    }
}

TEST_CASE(caption_setter_failure_is_reported) {
    // The reader answers 0 (dark), so the setter is reached. Its failure must come back as false
    // from the rule.
    win::ThemeApi api{[] { return std::optional<std::uint32_t>(0); }, [](HWND, bool) { return false; }};
    CHECK(!win::applyThemeRule(fakeWindow(), api));
}

TEST_CASE(colorization_message_names_its_window) {
    // The host's native-event filter applies the rule again to this window, and only on
    // this message.
    MSG msg{};
    msg.hwnd = fakeWindow();
    msg.message = WM_DWMCOLORIZATIONCOLORCHANGED;
    // Only this message yields its window. The other messages tried, and a null message, yield
    // nullptr.
    CHECK(win::colorizationChangedWindow(&msg) == fakeWindow());
    for (UINT other : {UINT(WM_SETTINGCHANGE), UINT(WM_THEMECHANGED), UINT(WM_PAINT)}) {
        msg.message = other;
        CHECK(win::colorizationChangedWindow(&msg) == nullptr);
    }
    CHECK(win::colorizationChangedWindow(nullptr) == nullptr);
}

TEST_CASE(real_dark_caption_on_a_window) {
    if (underWine()) {
        SKIP("Wine's DwmSetWindowAttribute is a stub (checked on Windows before release)");
    }
    // A real window from the built-in STATIC class, created without WS_VISIBLE, is enough for DWM
    // to hold the attribute.
    HWND w = ::CreateWindowExW(0, L"STATIC", L"theme", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    REQUIRE(w != nullptr);
    for (bool dark : {true, false}) {
        CHECK(win::setImmersiveDarkMode(w, dark));
        // Starts at the opposite of the wanted value, so a read that leaves it unchanged fails the
        // check.
        BOOL value = !dark;
        CHECK(SUCCEEDED(::DwmGetWindowAttribute(w, win::kDwmUseImmersiveDarkMode, &value, sizeof value)));
        // Compared as a bool because a BOOL may hold any non-zero value for true.
        CHECK_EQ(value != FALSE, dark);
    }
    ::DestroyWindow(w);
}

int main() {
    return runAll();
}
