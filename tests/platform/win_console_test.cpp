// The console rule, through fakes of the console calls (Wine cannot attach a console to a
// program whose output is a pipe, which is how the tests run).

#include "check.h"
#include "platform/win/host_support.h"
#include "win_test_support.h"

using namespace marlune;
using namespace marlune::test;
namespace win = marlune::platform::win;

namespace {

// Records the name of each console call in the order the rule makes it and answers with the flag
// set for that call. The lambdas from api() capture this, so the Fake must outlive every use of
// the ConsoleApi it returns.
struct Fake {
    bool attach = false, debugger = false, alloc = false, reopenOut = true, reopenErr = true;
    std::vector<std::string> calls;

    // With withEngine false, resyncEngine stays empty, which lets a test check that the rule runs
    // without that hook.
    win::ConsoleApi api(bool withEngine = true) {
        win::ConsoleApi a;
        a.attachToParent = [this] { return note("attach", attach); };
        a.debuggerPresent = [this] { return note("debugger", debugger); };
        a.allocate = [this] { return note("alloc", alloc); };
        a.reopenOnConout = [this](int fd) {
            // Standard output (fd 1) answers with reopenOut and any other fd answers with
            // reopenErr, so stdout and stderr can fail separately.
            return note("reopen" + std::to_string(fd), fd == 1 ? reopenOut : reopenErr);
        };
        a.dupStdoutTo = [this](int fd) { calls.push_back("dup" + std::to_string(fd)); };
        a.resyncStdStreams = [this] { calls.push_back("sync"); };
        if (withEngine) {
            a.resyncEngine = [this] { calls.push_back("engine"); };
        }
        return a;
    }
    // Logs the call before returning its answer, so the tests see both the order of the calls and
    // the path the rule took.
    bool note(const std::string& name, bool answer) {
        calls.push_back(name);
        return answer;
    }
};

using V = std::vector<std::string>;

} // namespace

// A successful attach ends the rule at once: the debugger flag is set here only to show that it is
// never asked about.
TEST_CASE(started_from_a_command_prompt_attaches_and_does_nothing_else) {
    Fake f;
    f.attach = true;
    f.debugger = true;
    CHECK_EQ(win::applyConsoleRule(f.api()), win::ConsoleOutcome::Attached);
    CHECK_EQ(f.calls, V{"attach"});
}

// alloc would succeed, but with no debugger the rule never reaches it, so the calls stop after
// "debugger".
TEST_CASE(started_from_explorer_without_a_debugger_has_no_console) {
    Fake f;
    f.alloc = true;
    CHECK_EQ(win::applyConsoleRule(f.api()), win::ConsoleOutcome::None);
    CHECK_EQ(f.calls, (V{"attach", "debugger"}));
}

TEST_CASE(under_a_debugger_a_console_is_made_and_both_streams_point_at_it) {
    Fake f;
    f.debugger = true;
    f.alloc = true;
    CHECK_EQ(win::applyConsoleRule(f.api()), win::ConsoleOutcome::Allocated);
    // A new console is followed by both reopens (stdout first), then the standard-stream resync
    // and finally the engine resync.
    CHECK_EQ(f.calls, (V{"attach", "debugger", "alloc", "reopen1", "reopen2", "sync", "engine"}));
}

TEST_CASE(a_stream_that_cannot_be_reopened_duplicates_standard_output) {
    struct Row {
        bool out, err;
        V calls;
    };
    // Each failed reopen is followed at once by a dup of that same fd, before the next reopen.
    // Neither failure changes the Allocated outcome.
    const Row rows[] = {
        {false, true, {"attach", "debugger", "alloc", "reopen1", "dup1", "reopen2", "sync", "engine"}},
        {true, false, {"attach", "debugger", "alloc", "reopen1", "reopen2", "dup2", "sync", "engine"}},
        {false,
         false,
         {"attach", "debugger", "alloc", "reopen1", "dup1", "reopen2", "dup2", "sync", "engine"}},
    };
    for (const auto& row : rows) {
        Fake f;
        f.debugger = true;
        f.alloc = true;
        f.reopenOut = row.out;
        f.reopenErr = row.err;
        CHECK_EQ(win::applyConsoleRule(f.api()), win::ConsoleOutcome::Allocated);
        CHECK_EQ(f.calls, row.calls);
    }
}

// When allocation fails, nothing is reopened or resynced and the outcome is None, the same as
// having no debugger.
TEST_CASE(a_console_that_cannot_be_made_redirects_nothing) {
    Fake f;
    f.debugger = true;
    CHECK_EQ(win::applyConsoleRule(f.api()), win::ConsoleOutcome::None);
    CHECK_EQ(f.calls, (V{"attach", "debugger", "alloc"}));
}

TEST_CASE(no_engine_hook_is_fine) {
    Fake f;
    f.debugger = true;
    f.alloc = true;
    CHECK_EQ(win::applyConsoleRule(f.api(false)), win::ConsoleOutcome::Allocated);
    // With the engine hook absent, the standard-stream resync is the last call made.
    CHECK_EQ(f.calls.back(), std::string("sync"));
}

TEST_CASE(real_rule_in_a_piped_test_process) {
    // The test runs with its output on pipes and (normally) no debugger. On Windows the
    // parent (CTest) has a console or not; either way the real rule must not end up
    // allocating one without a debugger.
    if (underWine()) {
        SKIP("console attach from a piped process differs under Wine (checked on Windows before release)");
    }
    const auto outcome = win::applyConsoleRule(win::realConsoleApi({}));
    // Only checked without a debugger, because a debugger legitimately leads to Allocated.
    if (!::IsDebuggerPresent()) {
        CHECK(outcome != win::ConsoleOutcome::Allocated);
    }
}

int main() {
    return runAll();
}
