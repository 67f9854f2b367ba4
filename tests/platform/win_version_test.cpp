// The executable's resources as built: version resource, icon group and manifest, read
// back from this test executable, which links the same resources as the product.

// clang-format off
#include "win_test_support.h"
#include <winver.h>
// clang-format on

#include "check.h"
#include "marlune/version.h"
#include "platform/platform.h"

#include <cstring>

using namespace marlune;
using namespace marlune::test;

namespace {

// Reads the version resource of this test executable, whose resources match the product's. An
// empty string means the resource is absent or could not be read, and the callers REQUIRE it to be
// non-empty.
std::string versionBlock() {
    const std::wstring path = ownPath();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::string block(size, '\0');
    // A size of zero means there is no version resource. The short-circuit then skips the read, so
    // a zero-length buffer is never filled.
    if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
        return {};
    }
    return block;
}

// Returns one string from the block's string table, or nullopt when that name is not there. A name
// with an empty value gives an empty string, which is still a value.
std::optional<std::string> stringValue(std::string& block, const std::wstring& name) {
    void* ptr = nullptr;
    UINT len = 0;
    // The table is looked up under one fixed language and code-page key. Strings stored under any
    // other key come back as nullopt.
    const std::wstring query = L"\\StringFileInfo\\040904b0\\" + name;
    if (!::VerQueryValueW(block.data(), query.c_str(), &ptr, &len)) {
        return std::nullopt;
    }
    // The returned length counts wide characters and can include the trailing terminator. The loop
    // trims every trailing null, so the comparisons see only the text.
    std::wstring_view v(static_cast<const wchar_t*>(ptr), len);
    while (!v.empty() && v.back() == L'\0') {
        v.remove_suffix(1);
    }
    return platform::win::narrow(v);
}

// Copies the raw bytes of resource `id` of `type` out of this module. A missing resource gives an
// empty string.
std::string resource(LPCWSTR type, WORD id) {
    HRSRC r = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
    if (r == nullptr) {
        return {};
    }
    HGLOBAL g = ::LoadResource(nullptr, r);
    return std::string(static_cast<const char*>(::LockResource(g)), ::SizeofResource(nullptr, r));
}

#pragma pack(push, 2)
// With 2-byte packing, this header is 6 bytes and each entry below is 14. That matches the
// group-icon layout, so the fields can be memcpy'd straight from the resource bytes.
struct GroupIconDir {
    WORD reserved, type, count;
};
struct GroupIconEntry {
    BYTE width, height, colors, reserved;
    WORD planes, bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

} // namespace

// The first check pins the literal. The second ties it to the build macro, so a change to one
// without the other fails here.
TEST_CASE(product_version_is_read_from_the_resource) {
    CHECK_EQ(platform::productVersion(), std::string("1.2.0+3"));
    CHECK_EQ(platform::productVersion(), std::string(MARLUNE_PRODUCT_VERSION));
}

TEST_CASE(numeric_versions_and_string_values) {
    std::string block = versionBlock();
    REQUIRE(!block.empty());
    void* ptr = nullptr;
    UINT len = 0;
    // The root query gives the fixed-size block. The length check makes sure the cast below does
    // not read past the data returned.
    REQUIRE(::VerQueryValueW(block.data(), L"\\", &ptr, &len) && len >= sizeof(VS_FIXEDFILEINFO));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(ptr);
    // Each DWORD holds two 16-bit parts, high then low. For example, major 1 and minor 2 give (1
    // << 16) | 2 = 0x00010002.
    const DWORD ms = (MARLUNE_VERSION_MAJOR << 16) | MARLUNE_VERSION_MINOR;
    const DWORD ls = (MARLUNE_VERSION_PATCH << 16) | MARLUNE_VERSION_BUILD;
    CHECK_EQ(fixed->dwFileVersionMS, ms);
    CHECK_EQ(fixed->dwFileVersionLS, ls);
    CHECK_EQ(fixed->dwProductVersionMS, ms);
    CHECK_EQ(fixed->dwProductVersionLS, ls);
    CHECK_EQ(ms, static_cast<DWORD>(0x00010002)); // 1.2
    CHECK_EQ(ls, static_cast<DWORD>(0x00000003)); // 0.3

    // The translation value holds two WORDs, language then code page, hence the four bytes needed.
    REQUIRE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &ptr, &len) && len >= 4);
    WORD translation[2];
    // The bytes are copied out rather than cast, so no alignment is assumed about the returned
    // pointer.
    std::memcpy(translation, ptr, 4);
    CHECK_EQ(translation[0], static_cast<WORD>(1033));
    CHECK_EQ(translation[1], static_cast<WORD>(1200));

    using S = std::optional<std::string>;
    CHECK_EQ(stringValue(block, L"FileDescription"), S("pos_marlune_server"));
    CHECK_EQ(stringValue(block, L"InternalName"), S("pos_marlune_server"));
    CHECK_EQ(stringValue(block, L"ProductName"), S("pos_marlune_server"));
    CHECK_EQ(stringValue(block, L"OriginalFilename"), S("pos_marlune_server.exe"));
    CHECK_EQ(stringValue(block, L"FileVersion"), S("1.2.0+3"));
    CHECK_EQ(stringValue(block, L"ProductVersion"), S("1.2.0+3"));
    // Only presence is checked for these two, not their text.
    CHECK(stringValue(block, L"CompanyName").has_value());
    CHECK(stringValue(block, L"LegalCopyright").has_value());
}

TEST_CASE(icon_group_101_has_every_size_with_256_as_png) {
    const std::string group = resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 101);
    // The group must at least hold its 6-byte header before `count` can be trusted.
    REQUIRE(group.size() >= sizeof(GroupIconDir));
    GroupIconDir dir;
    std::memcpy(&dir, group.data(), sizeof dir);
    CHECK_EQ(dir.type, static_cast<WORD>(1));
    // With seven entries, the group needs 6 + 7 * 14 = 104 bytes before any entry is read.
    REQUIRE(group.size() >= sizeof dir + dir.count * sizeof(GroupIconEntry));
    std::vector<int> sizes;
    for (WORD i = 0; i < dir.count; ++i) {
        GroupIconEntry e;
        std::memcpy(&e, group.data() + sizeof dir + i * sizeof e, sizeof e);
        // An entry's width is one byte, so a width of 0 stands for 256.
        const int size = e.width == 0 ? 256 : e.width;
        sizes.push_back(size);
        CHECK_EQ(e.bitCount, static_cast<WORD>(32));
        const std::string image = resource(MAKEINTRESOURCEW(3) /* RT_ICON */, e.id);
        // The size the group announces must equal the size of the icon image it points to.
        CHECK_EQ(image.size(), static_cast<std::size_t>(e.bytes));
        if (size == 256) {
            // The 256 image must start with the PNG signature; rfind from 0 tests the prefix only.
            CHECK(image.rfind("\x89PNG\r\n\x1a\n", 0) == 0);
        } else {
            // Smaller images are bitmaps. The header's width sits at byte 4 and its height at byte
            // 8, inside the first 40 bytes.
            REQUIRE(image.size() >= 40);
            std::int32_t w = 0, h = 0;
            std::memcpy(&w, image.data() + 4, 4);
            std::memcpy(&h, image.data() + 8, 4);
            CHECK_EQ(w, size);
            CHECK_EQ(h, size * 2); // colour and mask
        }
    }
    // The order matters: the sizes are collected in entry order.
    CHECK_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));
    // The window class takes it by this number.
    CHECK(::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101)) != nullptr);
}

TEST_CASE(manifest_asks_for_no_elevation_and_per_monitor_v2) {
    const std::string manifest = resource(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
    REQUIRE(!manifest.empty());
    // These are substring searches on the manifest text, not an XML parse, so attribute spacing or
    // quoting must match exactly.
    CHECK(manifest.find("level=\"asInvoker\"") != std::string::npos);
    CHECK(manifest.find("uiAccess=\"false\"") != std::string::npos);
    CHECK(manifest.find(">PerMonitorV2<") != std::string::npos);
    CHECK(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}") != std::string::npos);
}

TEST_CASE(per_monitor_v2_is_in_effect) {
    // The skip condition stops the run before the checks, so nothing below is checked there.
    if (underWine()) {
        SKIP("Wine does not report PerMonitorV2 from the manifest (checked on Windows before release)");
    }
    using GetContext = DPI_AWARENESS_CONTEXT(WINAPI*)();
    using AreEqual = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
    // Both functions are looked up at run time. The REQUIRE fails the test if user32 lacks either
    // one.
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    auto getContext = reinterpret_cast<GetContext>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "GetThreadDpiAwarenessContext")));
    auto areEqual = reinterpret_cast<AreEqual>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "AreDpiAwarenessContextsEqual")));
    REQUIRE(getContext != nullptr && areEqual != nullptr);
    // This compares the calling thread's awareness context with per-monitor v2.
    CHECK(areEqual(getContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2));
}

// The exit code is whatever runAll returns for the registered test cases.
int main() {
    return runAll();
}
