// The start-with-Windows entry through reg.exe: the real reg (its exit codes and what it
// writes), and a stand-in reg (this program) that records the exact arguments it got.

#include "check.h"
#include "platform/platform.h"
#include "test_support.h"
#include "win_test_support.h"

#include <cstdlib>
#include <filesystem>

using namespace marlune;
using namespace marlune::test;
using platform::win::kRunKey;
using platform::win::kRunValue;

namespace {

// Set in main before runAll and removed after it. FakeReg and the missing-executable test put
// their files here.
std::filesystem::path g_scratch;
// The Run key as reg.exe takes it on its command line, with the HKCU root, for calling reg
// directly.
const std::wstring kKeyArg = L"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Reads the value raw: RRF_NOEXPAND keeps any % text as written. Returns nullopt when the value is
// absent or the read fails, which includes data larger than the 2048-character buffer.
std::optional<std::wstring> runValue(DWORD* type = nullptr) {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    DWORD t = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY | RRF_NOEXPAND, &t, buf, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type) {
        *type = t;
    }
    // size is in bytes and counts the terminating null. For example, 7 wide characters with the
    // null give 14 bytes, so 14 / 2 - 1 = 6 characters are kept.
    return std::wstring(buf, size / sizeof(wchar_t) - 1);
}

// Runs the real reg.exe from the system folder with a 30-second limit and gives back what
// runAndWait reports as its exit code.
std::optional<std::uint32_t> reg(const std::vector<std::wstring>& args) {
    return platform::win::runAndWait(platform::win::systemRegExe(), args, 30000);
}

// The look-up the settings screen runs: exit code 0 when the value is there.
std::optional<std::uint32_t> regQuery() {
    // The platform layer supplies the query arguments as narrow strings, while runAndWait takes
    // wide ones.
    std::vector<std::wstring> args;
    for (const std::string& a : platform::startEntryRegQuery()) {
        args.push_back(platform::win::widen(a));
    }
    return reg(args);
}

// Stand-in reg: this program, told by the environment where to write its arguments and
// which exit code to give.
struct FakeReg {
    std::filesystem::path out;
    explicit FakeReg(std::uint32_t exitCode) : out(g_scratch / "fake-reg-args") {
        std::filesystem::remove(out);
        ::SetEnvironmentVariableW(L"MARLUNE_FAKE_REG_OUT", out.wstring().c_str());
        ::SetEnvironmentVariableW(L"MARLUNE_FAKE_REG_EXIT", std::to_wstring(exitCode).c_str());
    }
    ~FakeReg() {
        ::SetEnvironmentVariableW(L"MARLUNE_FAKE_REG_OUT", nullptr);
        ::SetEnvironmentVariableW(L"MARLUNE_FAKE_REG_EXIT", nullptr);
    }
    // Splits the file at each '\0', so "add\0/f\0" gives {"add", "/f"}. Any text after the last
    // '\0' is not returned.
    std::vector<std::string> arguments() const {
        std::vector<std::string> args;
        const std::string all = readAll(out);
        std::size_t start = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i] == '\0') {
                args.push_back(all.substr(start, i - start));
                start = i + 1;
            }
        }
        return args;
    }
};

} // namespace

TEST_CASE(real_reg_writes_the_quoted_path_and_removes_it) {
    // Restores the user's own Run value, or removes it, when the test ends.
    RegistryValueGuard guard(kRunKey, kRunValue);
    guard.remove();
    // Spaces, "%", "&" and non-ASCII: nothing of it may be expanded or split on the way.
    const std::string exe = "C:\\Program Files\\Quán 100% & Co\\manager\\pos_marlune_server.exe";
    CHECK(platform::setStartWithSystem(true, exe));
    DWORD type = 0;
    // The stored text is the path wrapped in double quotes, exactly as given, and its type must be
    // REG_SZ rather than an expandable string.
    CHECK_EQ(platform::win::narrow(runValue(&type).value_or(L"(missing)")),
             std::optional<std::string>("\"" + exe + "\""));
    CHECK_EQ(type, static_cast<DWORD>(REG_SZ));
    CHECK_EQ(regQuery(), std::optional<std::uint32_t>(0));
    CHECK(platform::startsWithSystem());

    // Written again for another folder: the one value is replaced.
    CHECK(platform::setStartWithSystem(true, "D:\\POS\\pos_marlune_server.exe"));
    // Adding again for a different path overwrites the single value instead of adding another.
    CHECK_EQ(runValue(), std::optional<std::wstring>(L"\"D:\\POS\\pos_marlune_server.exe\""));

    CHECK(platform::setStartWithSystem(false, exe));
    CHECK(!runValue().has_value());
    // After removal, the query fails with exit code 1.
    CHECK_EQ(regQuery(), std::optional<std::uint32_t>(1));
    CHECK(!platform::startsWithSystem());
}

TEST_CASE(removing_an_absent_entry_fails_in_reg_but_counts_as_done) {
    RegistryValueGuard guard(kRunKey, kRunValue);
    guard.remove();
    // reg reports deleting a missing value as an error (a non-zero exit code), yet turning the
    // entry off still counts as success.
    const auto code = reg({L"delete", kKeyArg, L"/v", kRunValue, L"/f"});
    REQUIRE(code.has_value());
    CHECK(*code != 0);
    CHECK(platform::setStartWithSystem(false, "C:\\x.exe"));
}

TEST_CASE(exact_arguments_handed_to_reg) {
    const std::wstring self = ownPath();
    {
        FakeReg fake(0);
        CHECK(platform::win::setStartWithSystemUsing(self, true, "C:\\Program Files\\POS\\a \"b\".exe") ==
              false);
        // A double quote cannot be in a Windows path; an argument holding one is not built at all.
    }
    {
        FakeReg fake(0);
        CHECK(platform::win::setStartWithSystemUsing(self, true,
                                                     "C:\\Program Files\\POS\\pos_marlune_server.exe"));
        // The path goes to /d inside double quotes as a single argument, and /f lets an existing
        // value be overwritten.
        const std::vector<std::string> expected = {
            "add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
            "/v",  "MarlunePOSServer",
            "/t",  "REG_SZ",
            "/d",  "\"C:\\Program Files\\POS\\pos_marlune_server.exe\"",
            "/f"};
        CHECK_EQ(fake.arguments(), expected);
    }
    {
        FakeReg fake(0);
        CHECK(platform::win::setStartWithSystemUsing(self, false,
                                                     "C:\\Program Files\\POS\\pos_marlune_server.exe"));
        const std::vector<std::string> expected = {"delete",
                                                   "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                                   "/v", "MarlunePOSServer", "/f"};
        CHECK_EQ(fake.arguments(), expected);
    }
}

TEST_CASE(exit_codes_decide_on_but_not_off) {
    const std::wstring self = ownPath();
    struct Row {
        bool on;
        std::uint32_t exitCode;
        bool expected;
    };
    // Turning the entry on needs exit code 0, so 1 and 5 both fail. Turning it off accepts 0 and
    // also 1, which is the exit code for an absent value.
    const Row rows[] = {
        {true, 0, true}, {true, 1, false}, {true, 5, false}, {false, 0, true}, {false, 1, true}};
    for (const auto& row : rows) {
        FakeReg fake(row.exitCode);
        CHECK_EQ(platform::win::setStartWithSystemUsing(self, row.on, "C:\\pos.exe"), row.expected);
        CHECK(std::filesystem::exists(fake.out)); // the stand-in did run
    }
}

TEST_CASE(reg_that_cannot_run_is_false_both_ways) {
    const std::wstring missing = (g_scratch / "no-reg-here.exe").wstring();
    // When reg cannot start at all, both directions fail, even off, unlike exit code 1.
    CHECK(!platform::win::setStartWithSystemUsing(missing, true, "C:\\pos.exe"));
    CHECK(!platform::win::setStartWithSystemUsing(missing, false, "C:\\pos.exe"));
    // Nothing to write for an unknown executable.
    CHECK(!platform::setStartWithSystem(true, ""));
}

// reg.exe is found in the directory that GetSystemDirectoryW returns, not through a search of
// PATH.
TEST_CASE(reg_is_taken_from_the_system_folder) {
    const std::wstring regExe = platform::win::systemRegExe();
    wchar_t sys[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
    CHECK_EQ(platform::win::narrow(regExe), platform::win::narrow(std::wstring(sys, n) + L"\\reg.exe"));
    CHECK(std::filesystem::exists(regExe));
}

int main() {
    // Run as the stand-in reg?
    wchar_t out[1024];
    // The output variable is set only by FakeReg, so a child started while it is set acts as reg:
    // it writes the arguments it got and exits with the requested code.
    if (::GetEnvironmentVariableW(L"MARLUNE_FAKE_REG_OUT", out, 1024) > 0) {
        wchar_t code[32] = L"0";
        ::GetEnvironmentVariableW(L"MARLUNE_FAKE_REG_EXIT", code, 32);
        writeWhole(std::filesystem::path(out), joinArguments(platform::win::processArguments()));
        return static_cast<int>(std::wcstoul(code, nullptr, 10));
    }
    // Errors while removing the scratch folder are ignored so that they cannot change the test
    // result.
    g_scratch = scratchDir("reg");
    const int rc = runAll();
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
    return rc;
}
