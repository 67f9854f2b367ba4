// The platform interface's behaviour that every system must show the same way. Built and
// run on Linux and, cross-built, under Wine.

#include "check.h"
#include "marlune/version.h"
#include "platform/platform.h"
#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win/win_util.h"
#endif

using namespace marlune;
using namespace marlune::test;
using platform::SecretProtector;
using Outcome = SecretProtector::Outcome;

namespace {

std::filesystem::path g_scratch;

std::unique_ptr<SecretProtector> protector() {
    return platform::makeMachineSecretProtector(utf8Of(g_scratch));
}

// Replaces the payload character at `pos` by another base64 character.
std::string withCharChanged(std::string text, std::size_t pos) {
    text[pos] = text[pos] == 'A' ? 'B' : 'A';
    return text;
}

} // namespace

TEST_CASE(secure_random_fills_every_byte_unpredictably) {
    std::vector<unsigned char> a(4096, 0), b(4096, 0);
    platform::secureRandom(a.data(), a.size());
    platform::secureRandom(b.data(), b.size());
    CHECK(a != b);
    // 4096 random bytes hold about 16 zeros; a source that left a part unfilled has many.
    CHECK(std::count(a.begin(), a.end(), 0) < 64);
    platform::secureRandom(nullptr, 0); // nothing to fill is fine
}

TEST_CASE(executable_path_is_this_program) {
    const std::string path = platform::executablePath();
    REQUIRE(!path.empty());
    const auto p = fsPath(path);
    CHECK(p.is_absolute());
    CHECK(std::filesystem::is_regular_file(p));
    CHECK_EQ(utf8Of(p.stem()), std::string("platform_interface_test"));
}

TEST_CASE(product_version_is_the_built_one) {
    CHECK_EQ(platform::productVersion(), std::string(MARLUNE_PRODUCT_VERSION));
}

TEST_CASE(protect_round_trip) {
    std::string binary;
    for (int i = 0; i < 5000; ++i) {
        binary += static_cast<char>(i * 7 % 256); // NUL bytes included
    }
    const std::vector<std::string> plains = {"", "x", "hunter2", "mật khẩu ✔ · …", binary};
    auto p = protector();
    for (const auto& plain : plains) {
        const std::string text = p->protect(plain);
        CHECK(std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; }));
        if (plain.size() > 3) {
            CHECK(text.find(plain) == std::string::npos);
        }
        std::string back = "untouched";
        CHECK_EQ(p->unprotect(text, back), Outcome::Unprotected);
        CHECK_EQ(back, plain);
        // A fresh protector of the same machine (the next start of the program) opens it too.
        std::string again;
        CHECK_EQ(protector()->unprotect(text, again), Outcome::Unprotected);
        CHECK_EQ(again, plain);
    }
    // The same secret twice gives two different texts (nothing to compare across values).
    CHECK(p->protect("same") != p->protect("same"));
}

TEST_CASE(tampered_value_is_unreadable) {
    auto p = protector();
    const std::string text = p->protect("the database password");
    const std::size_t start = text.find(':') + 1;
    REQUIRE(start > 1 && text.size() > start + 40);
    // Late in the payload (the end of the sealed data) and in its middle. The last group of
    // four may carry padding bits, so the change stays before it.
    for (std::size_t pos : {text.size() - 8, start + (text.size() - start) / 2}) {
        std::string plain = "untouched";
        CHECK_EQ(p->unprotect(withCharChanged(text, pos), plain), Outcome::Unreadable);
        CHECK_EQ(plain, std::string("untouched"));
    }
    // Cut short by one group.
    std::string plain;
    CHECK_EQ(p->unprotect(text.substr(0, text.size() - 4), plain), Outcome::Unreadable);
}

TEST_CASE(plain_values_are_not_protected) {
    auto p = protector();
    const std::string tag = p->protect("x").substr(0, p->protect("x").find(':') + 1);
    const std::vector<std::string> plains = {"",           "hunter2",   "DPAPI", "SBOX1", " " + tag + "AAAA",
                                             "dpapi:AAAA", "sbox1:AAAA"};
    for (const auto& value : plains) {
        std::string plain = "untouched";
        CHECK_EQ(p->unprotect(value, plain), Outcome::NotProtected);
        CHECK_EQ(plain, std::string("untouched"));
    }
}

TEST_CASE(tagged_but_malformed_is_a_plain_value) {
    auto p = protector();
    const std::string text = p->protect("secret");
    const std::string tag = text.substr(0, text.find(':') + 1);
    const std::string payload = text.substr(tag.size());
    const std::vector<std::string> values = {
        tag,                                                  // nothing after the tag
        tag + "!!!!not base64!!!!",                           //
        tag + payload.substr(0, payload.size() - 1),          // length not a multiple of 4
        tag + payload.substr(0, 8) + " " + payload.substr(8), // a space inside
        tag + payload + "\n",                                 // a line break after
        tag + "aGVsbG8=",              // valid base64 of "hello": too short to be sealed
        tag + "=" + payload.substr(1), // padding in front
    };
    for (const auto& value : values) {
        std::string plain = "untouched";
        CHECK_EQ(p->unprotect(value, plain), Outcome::NotProtected);
        CHECK_EQ(plain, std::string("untouched"));
    }
}

// A helper run of this program, started detached by the test below: writes its arguments
// to the file named by the first one.
static int writeArgumentsHelper(const std::vector<std::string>& args) {
    writeWhole(fsPath(args.at(1)), joinArguments(std::vector<std::string>(args.begin() + 2, args.end())));
    return 0;
}

TEST_CASE(detached_start_passes_every_argument_unchanged) {
    const auto out = g_scratch / fsPath("detached-args");
    const std::vector<std::string> args = {
        "",
        "plain",
        "two words",
        "quote\"inside",
        "\"quoted\"",
        "back\\slash",
        "trailing\\",
        "trailing space\\ ",
        "\\\\server\\share\\",
        "tab\there",
        "Tiếng Việt ✔",
        "%PATH%",
        "&echo injected",
        "$(echo x) `y`",
        "a\\\\\"b",
        "'single'",
        "--flag=value",
        "^caret|pipe>redirect",
    };
    std::vector<std::string> all = {"--write-args", utf8Of(out)};
    all.insert(all.end(), args.begin(), args.end());
    CHECK_EQ(platform::startDetached(platform::executablePath(), all), std::string());
    REQUIRE(waitForFile(out, std::chrono::seconds(30)));
    CHECK_EQ(readAll(out), joinArguments(args));
}

TEST_CASE(detached_start_of_a_missing_program_reports_an_error) {
    const auto missing = g_scratch / fsPath("no-such-program.exe");
    CHECK(!platform::startDetached(utf8Of(missing), {"x"}).empty());
}

namespace {

// What the system holds as the start-with-the-system entry, or nullopt when there is none.
std::optional<std::string> startEntry() {
#ifdef _WIN32
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, platform::win::kRunKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    DWORD type = 0;
    const LSTATUS rc = ::RegQueryValueExW(key, platform::win::kRunValue, nullptr, &type,
                                          reinterpret_cast<BYTE*>(buf), &size);
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) {
        return std::nullopt;
    }
    std::wstring_view v(buf, size / sizeof(wchar_t));
    while (!v.empty() && v.back() == L'\0') {
        v.remove_suffix(1);
    }
    return platform::win::narrow(v);
#else
    const auto file = fsPath(std::getenv("XDG_CONFIG_HOME")) / "autostart" / "marlune-pos-server.desktop";
    if (!std::filesystem::exists(file)) {
        return std::nullopt;
    }
    const std::string content = readAll(file);
    const auto at = content.find("\nExec=");
    if (at == std::string::npos) {
        return std::string();
    }
    const auto end = content.find('\n', at + 1);
    return content.substr(at + 6, end - at - 6);
#endif
}

} // namespace

TEST_CASE(start_with_system_on_and_off) {
#ifdef _WIN32
    // The Run value of the current user: under Wine the build's own prefix. Whatever was
    // there before is put back, so a run on a real machine leaves it as it was.
    const std::optional<std::string> before = startEntry();
    const std::string exe = "C:\\Program Files\\Marlune POS\\manager\\pos_marlune_server.exe";
#else
    const std::string exe = "/opt/Marlune POS/manager/pos_marlune_server";
#endif
    const std::string quotedExe = "\"" + exe + "\"";

    CHECK(platform::setStartWithSystem(true, exe));
    CHECK_EQ(startEntry(), std::optional<std::string>(quotedExe));
    CHECK(platform::startsWithSystem());
    CHECK(platform::setStartWithSystem(true, exe)); // once more: replaced, still one entry
    CHECK_EQ(startEntry(), std::optional<std::string>(quotedExe));
    CHECK(platform::setStartWithSystem(false, exe));
    CHECK(!startEntry().has_value());
    CHECK(!platform::startsWithSystem());
    CHECK(platform::setStartWithSystem(false, exe)); // removing what is not there counts as done
    CHECK(!startEntry().has_value());
#ifndef _WIN32
    // A desktop entry's Exec value is an escaped string holding a quoted argument: a
    // backslash ends up written four times, and % (a field code) twice.
    CHECK(platform::setStartWithSystem(true, "/opt/a%b\\c\"d"));
    CHECK_EQ(startEntry(), std::optional<std::string>(R"("/opt/a%%b\\\\c\\"d")"));
    CHECK(platform::setStartWithSystem(false, exe));
#endif

#ifdef _WIN32
    if (before) {
        const auto back = platform::win::widen(*before);
        ::RegSetKeyValueW(HKEY_CURRENT_USER, platform::win::kRunKey, platform::win::kRunValue, REG_SZ,
                          back.c_str(), static_cast<DWORD>((back.size() + 1) * sizeof(wchar_t)));
    }
#endif
}

TEST_CASE(binding_children_to_the_own_lifetime_is_harmless_to_call_twice) {
    platform::bindChildrenToOwnLifetime();
    platform::bindChildrenToOwnLifetime();
    // Still able to start a detached program afterwards (the installer's case).
    CHECK_EQ(platform::startDetached(platform::executablePath(), {"--exit"}), std::string());
}

int main(int argc, char** argv) {
    const auto args = argumentsAfterProgram(argc, argv);
    if (!args.empty() && args[0] == "--write-args") {
        return writeArgumentsHelper(args);
    }
    if (!args.empty() && args[0] == "--exit") {
        return 0;
    }
#ifndef _WIN32
    // Never touch the real autostart folder of whoever runs the tests.
    g_scratch = scratchDir("platform");
    ::setenv("XDG_CONFIG_HOME", utf8Of(g_scratch / "config").c_str(), 1);
#else
    g_scratch = scratchDir("platform");
#endif
    const int rc = test::runAll();
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
    return rc;
}
