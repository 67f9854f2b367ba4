/*
 * Checks ManagedService's supervision rules with two launchers: the real one, which runs the child
 * helper program whose behaviour comes from its arguments, and the scriptable fake one, whose
 * children end only when a test calls finish or kill. Each test builds a Fixture that captures the
 * prefixed log and the unprefixed line sink, and replaces the service's clock with a field the
 * test moves by hand, so the 120 s restart window is checked without waiting. Tests drive the
 * service through start, stop, markRunning and markFailed, then compare state, lastError, wanted,
 * process, restartTimes, the launch count and the log. Exits are delivered on a later event-loop
 * turn, so checks after an exit use QTRY macros or wait on the child's exit task.
 */
#include "core/supervisor/managed_service.h"
#include "core/supervisor/real_launcher.h"
#include "support/fake_launcher.h"
#include "support/test_wait.h"

#include <csignal>
#include <qcoro/qcorotask.h>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;

// Lets ServiceState be a QTest data column read with QFETCH, and lets arguments recorded by
// QSignalSpy be read back with value<ServiceState>().
Q_DECLARE_METATYPE(marlune::ServiceState)

namespace {

// Path of the helper program, taken from the CHILD_HELPER macro given at build time.
const QString kHelper = QStringLiteral(CHILD_HELPER);
using Clock = std::chrono::steady_clock;

// A service with its log captured and a clock that moves only when told.
struct Fixture {
    QStringList log;
    QStringList raw;
    // The service reads time only through this field. Tests move it by assigning or adding
    // durations, so restart times are exact and no test sleeps through the window.
    Clock::time_point now = Clock::time_point{} + 1000h;
    // Declared after log and raw, which its callbacks append to, so both exist before the service
    // is built.
    ManagedService service;
    RealLauncher real;
    FakeLauncher fake;
    int launches = 0;

    // Defaults to no restart, so a test built with no argument expects the first exit to end in
    // failed or stopped.
    explicit Fixture(bool restartOnExit = false)
        : service(
              QStringLiteral("svc"), [this](const QString& l) { log.append(l); }, restartOnExit) {
        service.clock = [this] { return now; };
        // Receives the same lines as the log, including the service's own exit and restart lines,
        // but without the "[svc] " prefix. Tests use it to parse output such as a printed pid.
        service.onLine = [this](const QString& l) { raw.append(l); };
    }

    // Starters are plain lambdas that hand back the launcher's task (no captures survive a
    // suspension of a coroutine lambda).
    ManagedService::Starter realStarter(QStringList arguments) {
        // Arguments are captured by value, and launches counts every call of the starter. That
        // covers the first launch and each relaunch the service makes on its own, so tests use it
        // as the number of launches.
        return [this, arguments] {
            ++launches;
            return real.start(kHelper, arguments);
        };
    }
    ManagedService::Starter fakeStarter() {
        return [this] {
            ++launches;
            // The fake launcher names each child after the file name of this path. No arguments
            // are passed.
            return fake.start(QStringLiteral("/opt/child"), {});
        };
    }

    // Both helpers run the service's task to its end before the test goes on, so the checks that
    // follow see the settled state.
    void start(ManagedService::Starter s) { wait(service.start(std::move(s))); }
    void stop() { wait(service.stop()); }
    // The newest child the fake launched; after a relaunch this is the replacement. Call it only
    // after at least one fake launch has succeeded.
    FakeProcess& child() { return *fake.children.back(); }
    // Counts whole log lines, so the text must match exactly after the prefix.
    qsizetype count(const QString& line) const { return log.count(QStringLiteral("[svc] ") + line); }
};

// Signal 0 sends nothing and only tests whether the process can be signalled. An unreaped zombie
// still answers 0, so false means the child has been reaped.
bool pidAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

} // namespace

class TestManagedService : public QObject {
    Q_OBJECT
private slots:
    // Runtime registration to go with the declaration above, for the stateChanged arguments the
    // spies store.
    void initTestCase() { qRegisterMetaType<ServiceState>(); }

    void crashingChildUsesTheBudget_data();
    void crashingChildUsesTheBudget();
    void budgetWindow_data();
    void budgetWindow();
    void aWholeBudgetAgainAfter121s();
    void exitByASignal();

    void stopEndsTheChildWithoutExitLineOrRestart_data();
    void stopEndsTheChildWithoutExitLineOrRestart();
    void stopWithNothingRunning();
    void stopGivesUpOnAChildThatSurvivesKill();
    void lateExitOfAnOldChildIsIgnored();
    void stopDuringTheLaunch();
    void stopAndStartDuringARelaunch_data();
    void stopAndStartDuringARelaunch();
    void startEndsTheEarlierChildFirst();
    void restartIsAnnounced();
    void listenersAndRedaction();

    void launchFailure_data();
    void launchFailure();
    void relaunchFailureEndsSupervision();

    void recentLinesKeepTheLast400();
    void markRunningOnlyFromStarting_data();
    void markRunningOnlyFromStarting();
    void markFailedKeepsTheChildSupervised();
    void exitWhenNotWantedStops();
    void everyAssignmentIsPublished();
};

void TestManagedService::crashingChildUsesTheBudget_data() {
    QTest::addColumn<bool>("restartOnExit");
    QTest::addColumn<int>("exits");
    // One launch plus five restarts gives six launches; the sixth exit finds the budget spent and
    // fails.
    QTest::newRow("restart on exit: five restarts, the sixth exit fails") << true << 6;
    QTest::newRow("no restart: fails at the first exit") << false << 1;
}

void TestManagedService::crashingChildUsesTheBudget() {
    QFETCH(bool, restartOnExit);
    QFETCH(int, exits);
    Fixture f(restartOnExit);
    // The doubled backslash leaves a literal \n in the argument, which the helper turns into LF.
    // Each launch prints one line and then exits with code 1.
    f.start(f.realStarter({"out", "up\\n", "exit", "1"}));
    // The long timeout allows for six real processes launched one after another.
    QTRY_COMPARE_WITH_TIMEOUT(toString(f.service.state), toString(ServiceState::failed), 20'000);

    QCOMPARE(f.launches, exits);
    QCOMPARE(f.service.lastError, std::optional<QString>(QStringLiteral("Dừng bất thường (mã 1)")));
    QVERIFY(!f.service.wanted);
    QVERIFY(!f.service.process);
    QCOMPARE(f.count("up"), exits);
    QCOMPARE(f.count("đã thoát (mã 1)"), exits);
    // The last exit does not restart, so there is one restart line fewer than exits. With no
    // restart on exit that is zero.
    QCOMPARE(f.count("khởi động lại…"), exits - 1);
    // The record holds one time per restart, so with no restart on exit it stays empty.
    QCOMPARE(f.service.restartTimes.size(), std::size_t(exits - 1));
    // Each exit line comes after that child's output, each restart line after its exit line.
    if (restartOnExit) {
        QCOMPARE(f.log.mid(0, 4),
                 (QStringList{"[svc] up", "[svc] đã thoát (mã 1)", "[svc] khởi động lại…", "[svc] up"}));
    }
    QCOMPARE(f.log.last(), QStringLiteral("[svc] đã thoát (mã 1)"));
    QCOMPARE(f.raw.last(), QStringLiteral("đã thoát (mã 1)"));
}

void TestManagedService::budgetWindow_data() {
    // Five restarts at 0, 1, 2, 3 and 4 s; the sixth exit comes `sixthAt` after the first.
    QTest::addColumn<int>("sixthAtMs");
    QTest::addColumn<bool>("restarts");
    // Restarts are recorded at t0 + 0..4 s, and the sixth exit is measured from the first of them.
    // At 120 000 ms all five still count, so the budget is spent. At 120 001 ms the one at 0 s has
    // left the window, so a seventh launch follows.
    QTest::newRow("inside the window") << 5'000 << false;
    QTest::newRow("exactly 120 s after the first restart still counts") << 120'000 << false;
    QTest::newRow("1 ms later the first one has left the window") << 120'001 << true;
}

void TestManagedService::budgetWindow() {
    QFETCH(int, sixthAtMs);
    QFETCH(bool, restarts);
    Fixture f(true);
    const auto t0 = f.now;
    f.start(f.fakeStarter());
    for (int i = 0; i < 5; ++i) {
        // Each exit happens one second later than the one before, and its restart time is the
        // clock value at that moment.
        f.now = t0 + std::chrono::seconds(i);
        f.child().finish(1);
        // Exits arrive on a later turn, so the launch count is polled rather than read at once.
        QTRY_COMPARE(f.launches, i + 2);
        QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    }
    f.now = t0 + std::chrono::milliseconds(sixthAtMs);
    f.child().finish(1);
    if (restarts) {
        QTRY_COMPARE(f.launches, 7);
        QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
        // Six restarts have happened, but the record still holds only five times.
        QCOMPARE(f.service.restartTimes.size(), std::size_t(5));
        QVERIFY(f.service.wanted);
    } else {
        QTRY_COMPARE(toString(f.service.state), toString(ServiceState::failed));
        QCOMPARE(f.launches, 6);
        QCOMPARE(f.service.lastError, std::optional<QString>(QStringLiteral("Dừng bất thường (mã 1)")));
    }
}

void TestManagedService::aWholeBudgetAgainAfter121s() {
    Fixture f(true);
    f.start(f.fakeStarter());
    for (int i = 0; i < 5; ++i) {
        f.child().finish(1);
        QTRY_COMPARE(f.launches, i + 2);
    }
    // The budget is spent; 121 s without an exit makes it whole again.
    f.now += 121s;
    for (int i = 0; i < 5; ++i) {
        f.child().finish(1);
        QTRY_COMPARE(f.launches, i + 7);
        QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    }
    f.child().finish(1);
    QTRY_COMPARE(toString(f.service.state), toString(ServiceState::failed));
    // 1 first launch + 5 + 5 restarts; the eleventh child's exit fails without a relaunch.
    QCOMPARE(f.launches, 11);
    // A start or a stop does not reset the budget either.
    QCOMPARE(f.service.restartTimes.size(), std::size_t(5));
    // Failure leaves the five recent restart times in place, so this fresh child's first exit
    // fails at once, making 12 launches.
    f.start(f.fakeStarter());
    f.child().finish(1);
    QTRY_COMPARE(toString(f.service.state), toString(ServiceState::failed));
    QCOMPARE(f.launches, 12);
}

void TestManagedService::exitByASignal() {
    Fixture f;
    // The helper resets the signal to its default action and sends it to itself.
    f.start(f.realStarter({"signal", QString::number(SIGKILL)}));
    QTRY_COMPARE_WITH_TIMEOUT(toString(f.service.state), toString(ServiceState::failed), 10'000);
    // A death by SIGKILL is reported as code -9. With no restart on exit, the only line is the
    // exit line.
    QCOMPARE(f.log, QStringList{"[svc] đã thoát (mã -9)"});
    QCOMPARE(f.service.lastError, std::optional<QString>(QStringLiteral("Dừng bất thường (mã -9)")));
}

void TestManagedService::stopEndsTheChildWithoutExitLineOrRestart_data() {
    QTest::addColumn<QStringList>("arguments");
    // The pid is printed first so the test can check later that the process is gone; hang keeps it
    // alive until the stop.
    QTest::newRow("plain child") << QStringList{"pid", "hang"};
    // This child ignores SIGTERM, yet the pidAlive check below still requires it to be gone when
    // stop returns.
    QTest::newRow("child that ignores SIGTERM") << QStringList{"ignore-term", "pid", "hang"};
}

void TestManagedService::stopEndsTheChildWithoutExitLineOrRestart() {
    QFETCH(QStringList, arguments);
    Fixture f(true);
    f.start(f.realStarter(arguments));
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    // Moves the service to running so the stop starts from that state rather than from starting.
    f.service.markRunning();
    QTRY_COMPARE_WITH_TIMEOUT(f.log.size(), 1, 10'000);
    // The raw sink holds the unprefixed line, which is the pid alone, so toInt reads it.
    const pid_t pid = static_cast<pid_t>(f.raw.first().toInt());
    QVERIFY(pid > 0);

    f.stop();
    QCOMPARE(toString(f.service.state), toString(ServiceState::stopped));
    QVERIFY(!f.service.wanted);
    QVERIFY(!f.service.process);
    QVERIFY2(!pidAlive(pid), "stop() must not return before the child is gone");
    // The child's end has been delivered by now and was ignored.
    QCOMPARE(f.log.size(), 1);
    QCOMPARE(f.launches, 1);
    QVERIFY(f.service.restartTimes.empty());
}

void TestManagedService::stopWithNothingRunning() {
    Fixture f;
    QSignalSpy spy(&f.service, &ManagedService::stateChanged);
    f.stop();
    QCOMPARE(toString(f.service.state), toString(ServiceState::stopped));
    // Stop publishes its state once even when nothing was running and the state was already
    // stopped.
    QCOMPARE(spy.size(), 1);
}

void TestManagedService::stopGivesUpOnAChildThatSurvivesKill() {
    Fixture f(true);
    // A short killWait keeps the test quick. The lower bound shows stop waited about that long
    // before giving up.
    f.service.killWait = 200ms;
    f.fake.prepare = [](FakeProcess& p) { p.survivesKill = true; };
    f.start(f.fakeStarter());
    QElapsedTimer t;
    t.start();
    f.stop();
    QVERIFY(t.elapsed() >= 150);
    QCOMPARE(toString(f.service.state), toString(ServiceState::stopped));
    // Stop kills once and does not repeat the kill while it waits.
    QCOMPARE(f.child().kills, 1);
    // When it does go at last, nothing happens to the service.
    f.child().finish(0);
    wait(f.child().exitCode()); // the exit has been delivered to every watcher
    QCOMPARE(toString(f.service.state), toString(ServiceState::stopped));
    QVERIFY(f.log.isEmpty());
    QCOMPARE(f.launches, 1);
}

void TestManagedService::lateExitOfAnOldChildIsIgnored() {
    Fixture f;
    // The old child survives the kill, so stop gives up after 50 ms and returns while it is still
    // alive. Clearing prepare makes the next child a normal one.
    f.service.killWait = 50ms;
    f.fake.prepare = [](FakeProcess& p) { p.survivesKill = true; };
    f.start(f.fakeStarter());
    const std::shared_ptr<FakeProcess> old = f.fake.children.back();
    f.stop();
    f.fake.prepare = nullptr;
    f.start(f.fakeStarter());
    const std::shared_ptr<FakeProcess> current = f.fake.children.back();
    QVERIFY(old != current);

    old->finish(0);
    wait(old->exitCode());
    // The old child's exit changes nothing: the service stays in starting with the new child
    // attached.
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    QCOMPARE(f.service.process, std::static_pointer_cast<RunningProcess>(current));
    QVERIFY(f.log.isEmpty());

    // The attached child's exit still counts.
    current->finish(2);
    // Built without restart on exit, so the attached child's exit ends in failed.
    QTRY_COMPARE(toString(f.service.state), toString(ServiceState::failed));
    QCOMPARE(f.log, QStringList{"[svc] đã thoát (mã 2)"});
}

void TestManagedService::stopDuringTheLaunch() {
    Fixture f(true);
    // The gate holds the launch open, so start's task is kept rather than waited on.
    f.fake.gate = std::make_shared<OneShot>();
    auto starting = f.service.start(f.fakeStarter());
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    // The stop waits for the launch: the child it brings is ended, not attached, and gone
    // before the stop returns.
    auto stopping = f.service.stop();
    QVERIFY(!stopping.isReady());
    f.fake.gate->fire();
    wait(std::move(stopping));
    wait(std::move(starting));
    QCOMPARE(toString(f.service.state), toString(ServiceState::stopped));
    QVERIFY(!f.service.process);
    // The child the held launch brings is killed once and, since it does not survive kills, has
    // exited before the stop returned.
    QCOMPARE(f.child().kills, 1);
    QVERIFY(f.child().hasExited());
}

void TestManagedService::stopAndStartDuringARelaunch_data() {
    QTest::addColumn<bool>("startAgain");
    QTest::newRow("stop") << false;
    QTest::newRow("stop, then start") << true;
}

void TestManagedService::stopAndStartDuringARelaunch() {
    QFETCH(bool, startAgain);
    Fixture f(true);
    f.start(f.fakeStarter());
    const std::shared_ptr<FakeProcess> first = f.fake.children.back();
    // The child dies on its own; its relaunch hangs in the launcher.
    f.fake.gate = std::make_shared<OneShot>();
    first->finish(1);
    // Two launches means the relaunch has called the launcher and is waiting on the gate.
    QTRY_COMPARE(f.launches, 2);
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));

    auto stopping = f.service.stop();
    std::optional<QCoro::Task<void>> starting;
    if (startAgain) {
        starting.emplace(f.service.start(f.fakeStarter()));
    }
    // Both launches answer now: the relaunch's child was overtaken by the stop.
    const std::shared_ptr<OneShot> gate = std::exchange(f.fake.gate, nullptr);
    gate->fire();
    wait(std::move(stopping));
    if (starting) {
        wait(std::move(*starting));
    }

    QCOMPARE(f.fake.children.size(), startAgain ? 3 : 2);
    // children[0] is the first child, so index 1 is the relaunch's child.
    const std::shared_ptr<FakeProcess> relaunched = f.fake.children[1];
    QCOMPARE(relaunched->kills, 1);
    QVERIFY2(relaunched->hasExited(), "the stop waited for the relaunched child too");
    if (startAgain) {
        // Exactly one child attached: the one the later start launched.
        QCOMPARE(f.service.process, std::static_pointer_cast<RunningProcess>(f.fake.children[2]));
        QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
        QCOMPARE(f.fake.children[2]->kills, 0);
        // Ends the attached child so the test finishes with nothing running.
        f.stop();
    } else {
        QVERIFY(!f.service.process);
        QCOMPARE(toString(f.service.state), toString(ServiceState::stopped));
    }
}

void TestManagedService::startEndsTheEarlierChildFirst() {
    Fixture f(true);
    f.start(f.fakeStarter());
    const std::shared_ptr<FakeProcess> first = f.fake.children.back();
    f.service.markRunning();
    f.start(f.fakeStarter());
    // Start ended the earlier child, and that child had exited, before the new one was launched
    // and attached.
    QCOMPARE(first->kills, 1);
    QVERIFY(first->hasExited());
    QCOMPARE(f.service.process, std::static_pointer_cast<RunningProcess>(f.fake.children.back()));
    QCOMPARE(f.fake.children.size(), 2);
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    // The earlier child's end is neither an exit line nor a reason to restart.
    QVERIFY(f.log.isEmpty());
    QCOMPARE(f.launches, 2);
}

void TestManagedService::restartIsAnnounced() {
    Fixture f(true);
    QSignalSpy restarted(&f.service, &ManagedService::restarted);
    f.start(f.fakeStarter());
    // The first start is not announced as a restart; only the relaunch after an exit is.
    QCOMPARE(restarted.size(), 0);
    f.service.markRunning();
    f.child().finish(1);
    QTRY_COMPARE(restarted.size(), 1);
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    QCOMPARE(f.service.process, std::static_pointer_cast<RunningProcess>(f.fake.children.back()));
}

void TestManagedService::listenersAndRedaction() {
    Fixture f;
    // Every consumer below sees only the redacted text: both signal listeners, the raw sink, the
    // log and recentLines.
    f.service.redact = [](const QString& l) { return QString(l).replace("s3cret", "***"); };
    QStringList heard;
    QStringList heardToo;
    connect(&f.service, &ManagedService::outputLine, this, [&heard](const QString& l) { heard << l; });
    connect(&f.service, &ManagedService::outputLine, this, [&heardToo](const QString& l) { heardToo << l; });
    f.start(f.fakeStarter());
    // The line is emitted here and checked at once, with no polling, so it reaches every consumer
    // synchronously.
    f.child().say("token s3cret refused");
    // Two listeners hear every line, and so does the sink given at construction.
    QCOMPARE(heard, QStringList{"token *** refused"});
    QCOMPARE(heardToo, heard);
    QCOMPARE(f.raw, heard);
    QCOMPARE(f.log, QStringList{"[svc] token *** refused"});
    QCOMPARE(f.service.recentLines.back(), QStringLiteral("token *** refused"));
    f.stop();
}

void TestManagedService::launchFailure_data() {
    QTest::addColumn<bool>("realLauncher");
    QTest::newRow("launcher throws") << false;
    QTest::newRow("missing program") << true;
}

void TestManagedService::launchFailure() {
    QFETCH(bool, realLauncher);
    Fixture f(true);
    QString expected;
    if (realLauncher) {
        // This starter does not count launches. The program path does not exist, so the real
        // launcher's start fails.
        f.start([&f] { return f.real.start(QStringLiteral("/nonexistent/marlune/mariadbd"), {}); });
        // Only the prefix is fixed: the error begins with the program path, and the rest comes
        // from the launcher.
        expected = QStringLiteral("/nonexistent/marlune/mariadbd: ");
    } else {
        f.fake.failNext = QStringLiteral("không chạy được");
        f.start(f.fakeStarter());
        expected = QStringLiteral("không chạy được");
    }
    // start() returned normally; the failure is the service's state.
    QCOMPARE(toString(f.service.state), toString(ServiceState::failed));
    QVERIFY(f.service.lastError);
    QVERIFY2(f.service.lastError->startsWith(expected), qPrintable(*f.service.lastError));
    QVERIFY(!f.service.wanted);
    QVERIFY(!f.service.process);

    // A later start clears the error.
    f.start(f.fakeStarter());
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    QVERIFY(!f.service.lastError);
}

void TestManagedService::relaunchFailureEndsSupervision() {
    Fixture f(true);
    f.start(f.fakeStarter());
    // Set after the first launch, so only the relaunch fails.
    f.fake.failNext = QStringLiteral("node biến mất");
    f.child().finish(1);
    QTRY_COMPARE(toString(f.service.state), toString(ServiceState::failed));
    QCOMPARE(f.service.lastError, std::optional<QString>(QStringLiteral("node biến mất")));
    QVERIFY(!f.service.wanted);
    // The restart line is logged before the relaunch fails, and the failure itself adds no log
    // line.
    QCOMPARE(f.log, (QStringList{"[svc] đã thoát (mã 1)", "[svc] khởi động lại…"}));
}

void TestManagedService::recentLinesKeepTheLast400() {
    Fixture f;
    // Prints 450 lines and then keeps the child alive while they are checked.
    f.start(f.realStarter({"lines", "450", "hang"}));
    QTRY_COMPARE_WITH_TIMEOUT(f.raw.size(), 450, 10'000);
    QCOMPARE(f.service.recentLines.size(), std::size_t(400));
    QCOMPARE(f.service.recentLines.front(), QStringLiteral("line 51"));
    QCOMPARE(f.service.recentLines.back(), QStringLiteral("line 450"));
    // The manager log gets every line, prefixed.
    QCOMPARE(f.log.size(), 450);
    QCOMPARE(f.log.first(), QStringLiteral("[svc] line 1"));
    QCOMPARE(f.raw.first(), QStringLiteral("line 1"));
    f.stop();
}

void TestManagedService::markRunningOnlyFromStarting_data() {
    QTest::addColumn<ServiceState>("from");
    QTest::addColumn<ServiceState>("to");
    // markRunning changes only starting into running. From any other state it changes nothing and
    // emits nothing.
    QTest::newRow("starting") << ServiceState::starting << ServiceState::running;
    QTest::newRow("stopped") << ServiceState::stopped << ServiceState::stopped;
    QTest::newRow("failed") << ServiceState::failed << ServiceState::failed;
    QTest::newRow("running") << ServiceState::running << ServiceState::running;
}

void TestManagedService::markRunningOnlyFromStarting() {
    QFETCH(ServiceState, from);
    QFETCH(ServiceState, to);
    Fixture f;
    // Set before the spy exists, so only markRunning's emissions are counted.
    f.service.state = from;
    QSignalSpy spy(&f.service, &ManagedService::stateChanged);
    f.service.markRunning();
    QCOMPARE(toString(f.service.state), toString(to));
    QCOMPARE(spy.size(), from == to ? 0 : 1);
}

void TestManagedService::markFailedKeepsTheChildSupervised() {
    Fixture f(true);
    f.start(f.fakeStarter());
    // markFailed changes the state and error only: wanted stays true, the child is not killed and
    // stays attached.
    f.service.markFailed(QStringLiteral("Máy chủ web không trả lời (xem nhật ký)."));
    QCOMPARE(toString(f.service.state), toString(ServiceState::failed));
    QVERIFY(f.service.wanted);
    QCOMPARE(f.child().kills, 0);
    QVERIFY(f.service.process);
    // Its later exit is handled by the restart policy.
    f.child().finish(3);
    QTRY_COMPARE(f.launches, 2);
    QCOMPARE(toString(f.service.state), toString(ServiceState::starting));
    // An exit after markFailed still goes through the restart policy and relaunches.
    QCOMPARE(f.log, (QStringList{"[svc] đã thoát (mã 3)", "[svc] khởi động lại…"}));
}

void TestManagedService::exitWhenNotWantedStops() {
    Fixture f(true);
    f.start(f.fakeStarter());
    // Clearing wanted directly makes the next exit end in stopped, with its exit line but no
    // relaunch.
    f.service.wanted = false;
    f.child().finish(0);
    QTRY_COMPARE(toString(f.service.state), toString(ServiceState::stopped));
    QCOMPARE(f.log, QStringList{"[svc] đã thoát (mã 0)"});
    QCOMPARE(f.launches, 1);
}

void TestManagedService::everyAssignmentIsPublished() {
    Fixture f;
    QSignalSpy spy(&f.service, &ManagedService::stateChanged);
    f.start(f.fakeStarter());
    f.service.markRunning();
    f.service.markFailed(QStringLiteral("a"));
    f.service.markFailed(QStringLiteral("b"));
    f.stop();
    QStringList seen;
    for (const auto& args : spy) {
        seen.append(toString(args.at(0).value<ServiceState>()));
    }
    // Each assignment emits once, even a repeat of the same value: the second markFailed emits
    // failed again and replaces lastError.
    QCOMPARE(seen, (QStringList{"starting", "running", "failed", "failed", "stopped"}));
    QCOMPARE(f.service.lastError, std::optional<QString>(QStringLiteral("b")));
}

// Runs with a core event loop and no GUI. That loop delivers the exits queued with QTimer and
// drives the QTRY polling.
QTEST_GUILESS_MAIN(TestManagedService)
#include "tst_managed_service.moc"
