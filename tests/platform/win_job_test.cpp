// Children end with the manager, the detached installer does not. A stand-in manager (this
// program in its "--manager" role) binds its children to its lifetime, starts one ordinary
// child and one detached program, and ends when told; the test watches who survives.

#include "check.h"
#include "platform/platform.h"
#include "test_support.h"
#include "win_test_support.h"

#include <filesystem>

using namespace marlune;
using namespace marlune::test;
namespace win = marlune::platform::win;

namespace {

constexpr DWORD kWaitMs = 20000;

int managerRole(const std::vector<std::string>& args) {
    platform::bindChildrenToOwnLifetime();
    std::printf("job %d\n", win::inOwnJob() ? 1 : 0);

    // An ordinary child, as the supervisor starts the database or the web server.
    const std::wstring self = ownPath();
    std::wstring line = win::buildCommandLine(self, {L"--sleep"});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nullptr, &si, &pi)) {
        std::printf("child failed\n");
        return 2;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);

    // The installer's start.
    const std::string err =
        platform::startDetached(platform::executablePath(), {"--detached", args.at(1), args.at(2)});
    std::printf("detached [%s]\n", err.c_str());
    std::printf("child %lu\n", static_cast<unsigned long>(pi.dwProcessId));
    std::fflush(stdout);

    // Until the test closes our input.
    char c;
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
    }
    return 0;
}

int detachedRole(const std::vector<std::string>& args) {
    writeWhole(fsPath(args.at(1)), std::to_string(::GetCurrentProcessId()));
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, win::widen(args.at(2)).c_str());
    if (ready) {
        ::SetEvent(ready);
        ::CloseHandle(ready);
    }
    ::Sleep(60000); // ended by the test long before
    return 0;
}

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h) {
            if (::WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
                ::TerminateProcess(h, 1);
            }
            ::CloseHandle(h);
        }
    }
};

HANDLE openProcess(DWORD pid) {
    return ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

std::string parseAfter(const std::optional<std::string>& line, const std::string& prefix) {
    if (!line || line->rfind(prefix, 0) != 0) {
        return "(missing: " + prefix + ")";
    }
    return line->substr(prefix.size());
}

// Runs the stand-in manager, ends it by `end` and checks both children.
void runManager(bool hardKill) {
    const auto dir = scratchDir("job");
    const auto pidFile = dir / "detached.pid";
    const std::wstring eventName = L"Local\\marlune-job-test-" + std::to_wstring(::GetCurrentProcessId()) +
                                   (hardKill ? L"-kill" : L"-exit");
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    REQUIRE(ready != nullptr);

    PipedChild manager;
    REQUIRE(startPiped(manager, ownPath(), {L"--manager", pidFile.wstring(), eventName}));
    CHECK_EQ(parseAfter(manager.readLine(), "job "), std::string("1"));
    CHECK_EQ(parseAfter(manager.readLine(), "detached "), std::string("[]"));
    const std::string childPid = parseAfter(manager.readLine(), "child ");
    Handle child(openProcess(static_cast<DWORD>(std::strtoul(childPid.c_str(), nullptr, 10))));
    REQUIRE(child.h != nullptr);

    REQUIRE(::WaitForSingleObject(ready, kWaitMs) == WAIT_OBJECT_0);
    ::CloseHandle(ready);
    Handle detached(openProcess(static_cast<DWORD>(std::stoul(readAll(pidFile)))));
    REQUIRE(detached.h != nullptr);

    CHECK(::WaitForSingleObject(child.h, 0) == WAIT_TIMEOUT); // alive while the manager lives

    if (hardKill) {
        ::TerminateProcess(manager.process, 9);
    } else {
        manager.closeInput();
    }
    CHECK(::WaitForSingleObject(manager.process, kWaitMs) == WAIT_OBJECT_0);
    // The ordinary child dies with the manager ...
    CHECK(::WaitForSingleObject(child.h, kWaitMs) == WAIT_OBJECT_0);
    // ... and by then the job's end has passed: the detached program must still be running.
    CHECK(::WaitForSingleObject(detached.h, 0) == WAIT_TIMEOUT);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace

TEST_CASE(manager_exits_children_die_detached_program_lives) {
    runManager(false);
}

TEST_CASE(manager_is_killed_children_die_detached_program_lives) {
    runManager(true);
}

TEST_CASE(a_child_started_inside_the_job_is_in_it) {
    // This test process itself joins the job here; what it starts afterwards belongs to it.
    platform::bindChildrenToOwnLifetime();
    REQUIRE(win::inOwnJob());
    PipedChild child;
    REQUIRE(startPiped(child, ownPath(), {L"--sleep"}));
    BOOL inJob = FALSE;
    CHECK(::IsProcessInJob(child.process, nullptr, &inJob) && inJob);
}

int main() {
    const auto args = win::processArguments();
    if (!args.empty() && args[0] == "--manager") {
        return managerRole(args);
    }
    if (!args.empty() && args[0] == "--detached") {
        return detachedRole(args);
    }
    if (!args.empty() && args[0] == "--sleep") {
        ::Sleep(60000);
        return 0;
    }
    return runAll();
}
