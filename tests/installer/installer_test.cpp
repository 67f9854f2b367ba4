// The Windows installer, run for real under Wine: releases made by scripts/make-release.sh
// from staging folders of fixture programs (make-fixture-releases.sh) are installed,
// upgraded and uninstalled the way the self-update and the operator do it, and the test
// checks the install folder, the registry, the Start menu, the data folder and how the
// manager was closed and started again.
//
// Arguments: NEW_SETUP OLD_SETUP NEW_STAGING OLD_STAGING ICON (Windows paths).

#include "check.h"
#include "marlune/version.h"
#include "platform/win/win_util.h"
#include "test_support.h"
#include "win_test_support.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <tuple>
#include <utility>
#include <windows.h>

using namespace marlune::test;
namespace fs = std::filesystem;
namespace win = marlune::platform::win;

namespace {

constexpr DWORD kRunLimitMs = 120'000;
constexpr DWORD kStartLimitMs = 30'000;
const wchar_t* const kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\MarlunePOSServer";
const wchar_t* const kEventName = L"MarluneInstallerTestStarted";
const std::wstring kUpdateArguments = L"/SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /RELAUNCH=1";

struct Inputs {
    fs::path newSetup, oldSetup, newStaging, oldStaging, icon, licenses;
};
Inputs in;
fs::path scratch;
HANDLE started = nullptr; // set by a fixture once it has started (or is ready to be closed)

std::wstring envOf(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    std::wstring v(n, L'\0');
    v.resize(n ? ::GetEnvironmentVariableW(name, v.data(), n) : 0);
    return v;
}

fs::path programData() {
    return fs::path(envOf(L"ProgramData"));
}
fs::path installDir() {
    const std::wstring pf = envOf(L"ProgramW6432");
    return fs::path(pf.empty() ? envOf(L"ProgramFiles") : pf) / L"POS Marlune Server";
}
fs::path dataDir() {
    return programData() / L"MarlunePOS";
}
fs::path shortcut() {
    return programData() / L"Microsoft\\Windows\\Start Menu\\Programs\\POS Marlune Server.lnk";
}
fs::path recordFile() {
    return scratch / L"record.txt";
}

std::string show(const fs::path& p) {
    return utf8Of(p);
}

// Every file under `dir`, by its relative path, with its content.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) {
            out[utf8Of(fs::relative(it->path(), dir))] = readAll(it->path());
        }
    }
    return out;
}

std::optional<std::wstring> registryText(const wchar_t* value) {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, value, RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY,
                       nullptr, buf, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buf);
}

// The record's lines, split at the tabs.
std::vector<std::vector<std::string>> records() {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines(readAll(recordFile()));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::string field;
        std::istringstream parts(line);
        while (std::getline(parts, field, '\t')) {
            fields.push_back(field);
        }
        out.push_back(fields);
    }
    return out;
}

size_t countRecords(const std::string& kind, const std::string& label) {
    const auto all = records();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
        return r.size() >= 2 && r[0] == kind && r[1] == label;
    }));
}

struct Process {
    HANDLE h = nullptr;
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process(Process&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
    ~Process() {
        end();
        if (h) {
            ::CloseHandle(h);
        }
    }
    void end() {
        if (running()) {
            ::TerminateProcess(h, 99);
            ::WaitForSingleObject(h, 5000);
        }
    }
    bool running() const { return h && ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }
    DWORD exitCode() const {
        DWORD c = 0;
        ::GetExitCodeProcess(h, &c);
        return c;
    }
};

// Starts `program` with a raw argument text (the installers' switches are read as they
// stand, and "_?=" must not be quoted).
Process start(const fs::path& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Process p;
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                         &pi)) {
        ::CloseHandle(pi.hThread);
        p.h = pi.hProcess;
    }
    return p;
}

// Runs an installer or uninstaller to its end: its exit code, -1 when it could not start or
// did not end in time (a message box waiting for an answer would do that).
int run(const fs::path& program, const std::wstring& arguments) {
    Process p = start(program, arguments);
    if (!p.h || ::WaitForSingleObject(p.h, kRunLimitMs) != WAIT_OBJECT_0) {
        return -1;
    }
    return static_cast<int>(p.exitCode());
}

// A fixture started by the test that stays running ("window", "plain" or "lock:<path>")
// until the installer closes or ends it.
Process startHeld(const fs::path& program, const std::wstring& hold) {
    ::SetEnvironmentVariableW(L"MARLUNE_FIXTURE_HOLD", hold.c_str());
    Process p = start(program, L"");
    ::SetEnvironmentVariableW(L"MARLUNE_FIXTURE_HOLD", nullptr);
    if (p.h) {
        HANDLE both[] = {started, p.h};
        if (::WaitForMultipleObjects(2, both, FALSE, kStartLimitMs) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "%s did not get ready; record:\n%s\n", show(program).c_str(),
                         readAll(recordFile()).c_str());
            return Process{};
        }
    }
    return p;
}

bool removeUninstallKey() {
    const LSTATUS s = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
    return s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND;
}

// A machine without the product: the prefix is kept between runs, so what an earlier run
// left goes first.
void freshMachine() {
    std::error_code ec;
    fs::remove_all(installDir(), ec);
    if (ec) {
        std::fprintf(stderr, "cannot remove %s: %s\n", show(installDir()).c_str(), ec.message().c_str());
    }
    fs::remove_all(dataDir(), ec);
    fs::remove(shortcut(), ec);
    REQUIRE(removeUninstallKey());
    REQUIRE(!fs::exists(installDir()));
    fs::remove(recordFile(), ec);
    ::ResetEvent(started);
}

// The shop's data as the manager leaves it: settings, log, database files.
std::map<std::string, std::string> makeDataFolder() {
    std::string random(96 * 1024, '\0');
    unsigned char r[64];
    for (size_t i = 0; i < random.size(); i += sizeof r) {
        marlune::platform::secureRandom(r, sizeof r);
        std::copy(r, r + std::min(sizeof r, random.size() - i),
                  random.begin() + static_cast<std::ptrdiff_t>(i));
    }
    const fs::path d = dataDir();
    fs::create_directories(d / L"logs");
    fs::create_directories(d / L"mariadb-data" / L"pos");
    writeWhole(d / L"config.json", "{\n  \"shopName\": \"Cà phê Mây\",\n  \"serverPort\": 3000,\n"
                                   "  \"dbPassword\": \"DPAPI:AQAAANCMnd8BFdERjHoAwE/Cl+sBAAAA\"\n}\n");
    writeWhole(d / L"logs" / L"manager.log", "2026-01-02T08:00:00.000 [db] ready\n");
    writeWhole(d / L"mariadb-data" / L"ibdata1", random);
    writeWhole(d / L"mariadb-data" / L"pos" / L"orders.ibd", random.substr(1000, 40000));
    writeWhole(d / L"mariadb-data" / L"aria_log_control", random.substr(7, 52));
    writeWhole(d / L"db-config.json", "{\"host\":\"127.0.0.1\",\"port\":3307}\n");
    auto snapshot = filesIn(d);
    REQUIRE(snapshot.size() == 6);
    return snapshot;
}

// Every staged file is installed, byte for byte, and the install folder holds nothing
// else of the product's programs.
void checkInstalledFrom(const fs::path& staging) {
    auto staged = filesIn(staging);
    REQUIRE(!staged.empty());
    // Every release carries the repository's third-party notices beside the manager.
    size_t notices = 0;
    for (const auto& e : fs::directory_iterator(in.licenses)) {
        if (e.is_regular_file()) {
            staged[utf8Of(fs::path(L"manager") / L"licenses" / e.path().filename())] = readAll(e.path());
            ++notices;
        }
    }
    REQUIRE(notices > 0);
    auto installed = filesIn(installDir());
    for (const auto& [rel, content] : staged) {
        const auto it = installed.find(rel);
        if (it == installed.end()) {
            fail(__FILE__, __LINE__, "not installed: " + rel);
        } else if (it->second != content) {
            fail(__FILE__, __LINE__, "installed differently: " + rel);
        }
    }
    installed.erase("uninstall.exe");
    installed.erase("installed-files.txt");
    for (const auto& [rel, content] : installed) {
        if (!staged.contains(rel)) {
            fail(__FILE__, __LINE__, "left in the install folder: " + rel);
        }
    }
}

// The program of that label (the manager's "new" or "old") started last was the manager,
// started from the install folder, in its own folder, without arguments.
void checkManagerStarted(const std::string& label) {
    const auto all = records();
    const auto it = std::find_if(all.rbegin(), all.rend(), [&](const auto& r) {
        return r.size() >= 5 && r[0] == "start" && r[1] == label;
    });
    REQUIRE(it != all.rend());
    const fs::path manager = installDir() / L"manager";
    CHECK_EQ((*it)[2], show(manager / L"pos_marlune_server.exe"));
    CHECK_EQ((*it)[3], show(manager));
    CHECK_EQ((*it)[4], std::string("0"));
}

bool awaitStart() {
    return ::WaitForSingleObject(started, kStartLimitMs) == WAIT_OBJECT_0;
}

// (width, height, bit count, bytes) of each image of an icon directory.
using IconImage = std::tuple<unsigned, unsigned, unsigned, unsigned long>;

std::vector<IconImage> iconFileImages(const fs::path& ico) {
    const std::string d = readAll(ico);
    std::vector<IconImage> out;
    if (d.size() < 6) {
        return out;
    }
    const auto u8 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(d[at])); };
    const unsigned count = u8(4) | u8(5) << 8;
    for (unsigned i = 0; i < count && 6 + 16 * (i + 1) <= d.size(); ++i) {
        const size_t e = 6 + 16 * i;
        out.emplace_back(u8(e), u8(e + 1), u8(e + 6) | u8(e + 7) << 8,
                         u8(e + 8) | u8(e + 9) << 8 | u8(e + 10) << 16 |
                             static_cast<unsigned long>(u8(e + 11)) << 24);
    }
    std::sort(out.begin(), out.end());
    return out;
}

BOOL CALLBACK firstName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    *reinterpret_cast<LPCWSTR*>(out) = IS_INTRESOURCE(name) ? name : nullptr;
    return FALSE;
}

std::vector<IconImage> programIconImages(const fs::path& exe) {
    std::vector<IconImage> out;
    HMODULE m =
        ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m) {
        return out;
    }
    LPCWSTR name = nullptr;
    ::EnumResourceNamesW(m, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, firstName,
                         reinterpret_cast<LONG_PTR>(&name));
    HRSRC r = name ? ::FindResourceW(m, name, MAKEINTRESOURCEW(14)) : nullptr;
    const auto* g = r ? static_cast<const unsigned char*>(::LockResource(::LoadResource(m, r))) : nullptr;
    if (g) {
        const unsigned count = g[4] | g[5] << 8;
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char* e = g + 6 + 14 * i;
            out.emplace_back(e[0], e[1], e[6] | e[7] << 8,
                             e[8] | e[9] << 8 | e[10] << 16 | static_cast<unsigned long>(e[11]) << 24);
        }
    }
    ::FreeLibrary(m);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST_CASE(installer_carries_the_version_and_the_product_icon) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(in.newSetup.c_str(), &ignored);
    REQUIRE(size > 0);
    std::vector<char> info(size);
    REQUIRE(::GetFileVersionInfoW(in.newSetup.c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    REQUIRE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    CHECK_EQ(fixed->dwProductVersionMS,
             static_cast<DWORD>(MARLUNE_VERSION_MAJOR << 16 | MARLUNE_VERSION_MINOR));
    CHECK_EQ(fixed->dwProductVersionLS,
             static_cast<DWORD>(MARLUNE_VERSION_PATCH << 16 | MARLUNE_VERSION_BUILD));
    CHECK_EQ(fixed->dwFileVersionMS, fixed->dwProductVersionMS);
    CHECK_EQ(fixed->dwFileVersionLS, fixed->dwProductVersionLS);

    WORD* translation = nullptr;
    REQUIRE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
    REQUIRE(len >= 4);
    wchar_t key[64];
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation[0], translation[1]);
    wchar_t* text = nullptr;
    REQUIRE(::VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &len));
    CHECK_EQ(win::narrow(text).value_or(""), std::string(MARLUNE_PRODUCT_VERSION));

    const auto wanted = iconFileImages(in.icon);
    REQUIRE(wanted.size() >= 2);
    CHECK(programIconImages(in.newSetup) == wanted);
}

TEST_CASE(silent_install_puts_every_file_in_place_and_relaunches_the_manager) {
    freshMachine();
    const auto data = makeDataFolder(); // e.g. a reinstall on a PC that had the product before

    REQUIRE(run(in.newSetup, kUpdateArguments) == 0);

    checkInstalledFrom(in.newStaging);
    CHECK(fs::exists(installDir() / L"uninstall.exe"));
    CHECK(fs::exists(shortcut()));
    CHECK(registryText(L"DisplayVersion") == std::optional<std::wstring>(win::widen(MARLUNE_VERSION)));
    CHECK(registryText(L"InstallLocation") == std::optional<std::wstring>(installDir().wstring()));
    CHECK(filesIn(dataDir()) == data);

    REQUIRE(awaitStart());
    checkManagerStarted("new");
    CHECK_EQ(countRecords("start", "new"), size_t(1));
}

TEST_CASE(upgrade_closes_the_running_manager_replaces_the_programs_and_keeps_the_data) {
    freshMachine();
    // The older release, installed interactively's silent twin: no relaunch asked.
    REQUIRE(run(in.oldSetup, L"/SILENT /SUPPRESSMSGBOXES /NORESTART") == 0);
    checkInstalledFrom(in.oldStaging);
    CHECK(registryText(L"DisplayVersion") == std::optional<std::wstring>(L"1.1.0"));
    CHECK_EQ(countRecords("start", "old"), size_t(0));
    const auto data = makeDataFolder();

    // The shop's manager is running with its window, with a database server it started,
    // and an unrelated program of the same name runs from elsewhere.
    Process manager = startHeld(installDir() / L"manager" / L"pos_marlune_server.exe", L"window");
    REQUIRE(manager.running());
    Process database = startHeld(installDir() / L"runtime" / L"mariadb" / L"bin" / L"mariadbd.exe", L"plain");
    REQUIRE(database.running());
    fs::create_directories(scratch / L"elsewhere");
    const fs::path outsider = scratch / L"elsewhere" / L"pos_marlune_server.exe";
    fs::copy_file(in.oldStaging / L"manager" / L"pos_marlune_server.exe", outsider,
                  fs::copy_options::overwrite_existing);
    Process other = startHeld(outsider, L"plain");
    REQUIRE(other.running());

    CHECK_EQ(run(in.newSetup, kUpdateArguments), 0);

    // Asked to close through its window, and it did (exit code 0, not ended by force).
    CHECK_EQ(countRecords("closed", "old"), size_t(1));
    CHECK(!manager.running());
    CHECK_EQ(manager.exitCode(), DWORD(0));
    CHECK(!database.running()); // ended: it held runtime\mariadb\bin\mariadbd.exe
    CHECK(other.running());     // not the installer's business

    checkInstalledFrom(in.newStaging); // the files the newer release dropped are gone too
    CHECK(!fs::exists(installDir() / L"manager" / L"Qt6Old.dll"));
    CHECK(!fs::exists(installDir() / L"server" / L"node_modules" / L"removed"));
    CHECK(registryText(L"DisplayVersion") == std::optional<std::wstring>(win::widen(MARLUNE_VERSION)));
    CHECK(filesIn(dataDir()) == data);

    REQUIRE(awaitStart());
    checkManagerStarted("new");
}

TEST_CASE(a_file_that_cannot_be_replaced_fails_the_install_and_leaves_the_old_one_whole) {
    freshMachine();
    REQUIRE(run(in.oldSetup, L"/SILENT /SUPPRESSMSGBOXES /NORESTART") == 0);
    const std::string list = readAll(installDir() / L"installed-files.txt");
    // Another program keeps the web server's entry open without sharing: a file the
    // installer reaches only after manager\ and runtime\.
    const fs::path held = installDir() / L"server" / L"app.js";
    Process locker = startHeld(in.oldStaging / L"runtime" / L"node" / L"node.exe", L"lock:" + held.wstring());
    REQUIRE(locker.running());

    // Neither hangs on a question nor reports success, and changes nothing: the old
    // manager comes back and offers the update again.
    CHECK_EQ(run(in.newSetup, kUpdateArguments), 2);
    CHECK(locker.running());
    locker.end();
    checkInstalledFrom(in.oldStaging); // byte for byte, Qt6Old.dll included, nothing new beside
    CHECK_EQ(readAll(installDir() / L"installed-files.txt"), list);
    CHECK(registryText(L"DisplayVersion") == std::optional<std::wstring>(L"1.1.0"));
    REQUIRE(awaitStart());
    checkManagerStarted("old");
}

TEST_CASE(a_write_that_fails_midway_keeps_the_old_manager_and_the_update_completes_later) {
    freshMachine();
    REQUIRE(run(in.oldSetup, L"/SILENT /SUPPRESSMSGBOXES /NORESTART") == 0);
    // A file where the new release needs a folder: every file to be replaced opens for
    // writing, yet writing fails after manager\ and runtime\ were written, as with a full disk.
    const fs::path blocker = installDir() / L"server" / L"scripts";
    fs::remove_all(blocker);
    writeWhole(blocker, "not a folder");

    CHECK_EQ(run(in.newSetup, kUpdateArguments), 2);
    const fs::path manager = installDir() / L"manager";
    CHECK_EQ(readAll(manager / L"pos_marlune_server.exe"),
             readAll(in.oldStaging / L"manager" / L"pos_marlune_server.exe"));
    CHECK(!fs::exists(manager / L"pos_marlune_server.exe.new"));
    CHECK(fs::exists(manager / L"Qt6Old.dll")); // the old manager still finds what it needs
    CHECK(registryText(L"DisplayVersion") == std::optional<std::wstring>(L"1.1.0"));
    REQUIRE(awaitStart());
    checkManagerStarted("old");

    // The update offered again completes, and what only the old release had still goes.
    fs::remove(blocker);
    CHECK_EQ(run(in.newSetup, kUpdateArguments), 0);
    checkInstalledFrom(in.newStaging);
    CHECK(registryText(L"DisplayVersion") == std::optional<std::wstring>(win::widen(MARLUNE_VERSION)));
    REQUIRE(awaitStart());
    checkManagerStarted("new");
}

TEST_CASE(uninstall_removes_the_program_and_keeps_the_data) {
    freshMachine();
    REQUIRE(run(in.newSetup, L"/SILENT /SUPPRESSMSGBOXES /NORESTART") == 0);
    const auto data = makeDataFolder();
    Process manager = startHeld(installDir() / L"manager" / L"pos_marlune_server.exe", L"window");
    REQUIRE(manager.running());

    // As "Apps" runs it: the uninstaller works from a copy outside the folder it removes
    // ("_?=" names that folder, unquoted, last).
    const fs::path copy = scratch / L"Un.exe";
    fs::copy_file(installDir() / L"uninstall.exe", copy, fs::copy_options::overwrite_existing);
    REQUIRE(run(copy, L"/SILENT _?=" + installDir().wstring()) == 0);

    CHECK_EQ(countRecords("closed", "new"), size_t(1));
    CHECK(!manager.running());
    CHECK(!fs::exists(installDir()));
    CHECK(!fs::exists(shortcut()));
    CHECK(!registryText(L"DisplayVersion"));
    CHECK(filesIn(dataDir()) == data);
}

int main() {
    const std::vector<std::string> args = argumentsAfterProgram(0, nullptr);
    if (args.size() != 6) {
        std::fprintf(stderr,
                     "usage: installer_test NEW_SETUP OLD_SETUP NEW_STAGING OLD_STAGING ICON LICENSES\n");
        return 2;
    }
    in = {fsPath(args[0]), fsPath(args[1]), fsPath(args[2]),
          fsPath(args[3]), fsPath(args[4]), fsPath(args[5])};
    for (const fs::path& p : {in.newSetup, in.oldSetup, in.newStaging, in.oldStaging, in.icon, in.licenses}) {
        if (!fs::exists(p)) {
            std::fprintf(stderr, "missing: %s\n", show(p).c_str());
            return 2;
        }
    }
    scratch = scratchDir("installer");
    started = ::CreateEventW(nullptr, FALSE, FALSE, kEventName);
    ::SetEnvironmentVariableW(L"MARLUNE_FIXTURE_RECORD", recordFile().c_str());
    ::SetEnvironmentVariableW(L"MARLUNE_FIXTURE_EVENT", kEventName);

    const int result = runAll();

    // Leave the prefix as it was found.
    std::error_code ec;
    fs::remove_all(installDir(), ec);
    fs::remove_all(dataDir(), ec);
    fs::remove(shortcut(), ec);
    removeUninstallKey();
    fs::remove_all(scratch, ec);
    return result;
}
