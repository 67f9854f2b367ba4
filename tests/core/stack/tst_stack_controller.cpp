/*
 * Checks how StackController starts, stops and restarts its three services (the database, the node
 * web server and the ngrok agent), and how it keeps its log. Stack builds a controller over a
 * temporary install with a FakeLauncher and probes that answer yes at once or from a chosen
 * attempt, and wait runs a task to completion inside the test. Several tests hold startAll at a
 * chosen phase with gates (runGateOpen, OneShot, shared flags) and then call stopAll or
 * restartWeb. They check that each service ends in a consistent state and that every child has
 * either exited or is attached to its service. The log tests cover the 1000-line memory window,
 * the file write after each event-loop turn and local-time stamps.
 */
#include "core/env/env_builder.h"
#include "core/stack/manager_log.h"
#include "core/stack/stack_controller.h"
#include "core/supervisor/real_launcher.h"
#include "support/fake_launcher.h"
#include "support/test_http_server.h"
#include "support/test_wait.h"

#include <ctime>
#include <qcoro/qcorotask.h>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(marlune::ServiceState)

namespace {

// A task that is already finished, so a probe answers without waiting.
QCoro::Task<bool> answer(bool yes) {
    co_return yes;
}

// A probe that answers no only after duration. waitFor uses it to outlast its deadline.
QCoro::Task<bool> slowNo(std::chrono::milliseconds duration) {
    co_await delay(duration);
    co_return false;
}

// Fixed values. The third shows up as INSTALL_TOKEN in the web server's environment.
AppConfig testSettings() {
    return AppConfig(QStringLiteral("db-secret"), QStringLiteral("root-secret"), QStringLiteral("tok3n"));
}

// A controller over a private install and data folder, with a fake launcher and probes.
struct Stack {
    // Member order matters: dir, paths, config and store are all built before c, which takes the
    // last three.
    QTemporaryDir dir;
    InstallPaths paths;
    AppConfig config = testSettings();
    ConfigStore store;
    StackController c;
    // Declared after c, so it is handed to the controller in the constructor body.
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    int healthCalls = 0;
    int healthYesFrom = 1; // the attempt that answers yes first; 0: never
    // The port passed to each health probe, in call order.
    QList<int> probedPorts;

    explicit Stack(OsKind os = OsKind::Linux)
        : paths(os, dir.filePath("install"), dir.filePath("data")), store(paths), c(config, paths, store) {
        c.launcher = launcher;
        c.pollInterval = 5ms;
        // The database port always answers, so starts reach their later phases unless a test
        // replaces this probe.
        c.tcpProbe = [](QString, int) { return answer(true); };
        // Counts calls so that healthYesFrom picks the first yes. With healthYesFrom at 3, calls 1
        // and 2 answer no and call 3 answers yes.
        c.healthProbe = [this](int port) {
            ++healthCalls;
            probedPorts.append(port);
            return answer(healthYesFrom > 0 && healthCalls >= healthYesFrom);
        };
        c.limits.databasePort = 2s;
        c.limits.webHealth = 2s;
        c.limits.tunnelAddress = 200ms;
        // Every HTTP request fails, so polling for a tunnel address finds nothing unless a test
        // replaces http.
        c.http = [](HttpRequest) -> QCoro::Task<HttpAnswer> { return refuse(); };
    }

    // Children still attached are ended and their exits delivered, so that no watcher is
    // left waiting when the test ends.
    ~Stack() { wait(c.stopAll()); }

    // The co_return makes this a coroutine, so the throw is held in the task and surfaces where
    // the task is awaited, not where it is called.
    static QCoro::Task<HttpAnswer> refuse() {
        throw HttpError("refused");
        co_return HttpAnswer{};
    }

    // Flushes first, because the log reaches the file only after the current event-loop turn. The
    // empty piece left after the final newline is dropped.
    QStringList fileLines() {
        c.flushLog();
        QFile f(paths.managerLog());
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
        if (!lines.isEmpty() && lines.last().isEmpty()) {
            lines.removeLast();
        }
        return lines;
    }

    bool startWeb() { return wait(c.startWeb()); }

    // Launches program with no arguments. Tests use it to start a service directly, bypassing the
    // controller's own launch and readiness steps.
    ManagedService::Starter starterFor(const QString& program) {
        return [this, program] { return launcher->start(program, {}); };
    }
};

// nullopt tells a variable that is absent apart from one set to an empty value.
std::optional<QString> envValue(const LaunchCall& call, const QString& name) {
    if (!call.env || !call.env->contains(name)) {
        return std::nullopt;
    }
    return call.env->value(name);
}

// A file line is a local date and time with three or six fractional digits, a space, then the
// message. Group 1 is the stamp and group 3 the message.
const QRegularExpression
    kFileLine(QStringLiteral(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?) (.*)$)"));

} // namespace

class TestStackController : public QObject {
    Q_OBJECT
private slots:
    // The tests run in UTC+7 (no daylight saving), so that a time stamp in UTC instead of
    // local time shows.
    void initTestCase() {
        // Registered so that QSignalSpy can hold ServiceState arguments and give them back through
        // value<ServiceState>().
        qRegisterMetaType<ServiceState>();
        qputenv("TZ", "Asia/Ho_Chi_Minh");
        // tzset makes the C library read the new TZ for its local-time conversions.
        tzset();
    }

    void wiring();
    void localUrl_data();
    void localUrl();

    void startWebLaunchesNodeAndWaitsForHealth();
    void healthAnswers503NineTimesThen200();
    void webNeverAnswers();
    void webLaunchFails();
    void restartPicksUpNewSettings();
    void restartWebStopsThenStarts();
    void nodeEnvOverTheManagersOwn();
    void nodeEnvReplacesAnyCaseOnWindows();

    void readinessAfterAnAutomaticRestart_data();
    void readinessAfterAnAutomaticRestart();

    void stopAllDuringStartAll_data();
    void stopAllDuringStartAll();
    void stopThenStartWhileTheFirstStillPolls();
    void snapshotAndChangedOncePerTurn();
    void restartPending_data();
    void restartPending();

    void startAllStopsWhenTheWebServerFails();
    void startAllStartsTheWebServer();
    void stopAllStopsInReverseOrderEachCompletely();
    void stopAllWithNothingRunning();
    void stopAsksBeforeItKills_data();
    void stopAsksBeforeItKills();
    void databaseStopHasOneDeadline_data();
    void databaseStopHasOneDeadline();
    void restartWebDuringAStart_data();
    void restartWebDuringAStart();

    void waitFor_data();
    void waitFor();
    void realTcpProbe();

    void logKeepsTheLast1000InMemoryAndAllInTheFile();
    void logIsWrittenOncePerTurn();
    void childOutputReachesTheLog();
    void unwritableLogsFolder();
    void destructorFlushes();
    void timestampFormat_data();
    void timestampFormat();
};

// Production defaults: a real launcher, every probe set, 500 ms polling and the listed deadlines.
// Of the three services, only the database is not restarted when it exits.
void TestStackController::wiring() {
    QTemporaryDir dir;
    const InstallPaths paths(OsKind::Linux, dir.filePath("i"), dir.filePath("d"));
    AppConfig config = testSettings();
    ConfigStore store(paths);
    StackController c(config, paths, store);
    QCOMPARE(c.db.name, QStringLiteral("mariadb"));
    QCOMPARE(c.web.name, QStringLiteral("web"));
    QCOMPARE(c.tunnel.name, QStringLiteral("ngrok"));
    QVERIFY(!c.db.restartOnExit);
    QVERIFY(c.web.restartOnExit);
    QVERIFY(c.tunnel.restartOnExit);
    QVERIFY(std::dynamic_pointer_cast<RealLauncher>(c.launcher));
    QVERIFY(c.http && c.tcpProbe && c.healthProbe);
    QCOMPARE(c.pollInterval, 500ms);
    QCOMPARE(c.limits.databasePort, 60s);
    QCOMPARE(c.limits.webHealth, 120s);
    QCOMPARE(c.limits.tunnelAddress, 40s);
    QCOMPARE(c.limits.run, 180s);
    QCOMPARE(c.web.killWait, 10s);
    QCOMPARE(c.publicUrl, QString());
    QVERIFY(!c.tunnelNote);
    // The services write to the controller's log.
    c.db.onLog(QStringLiteral("[mariadb] x"));
    QCOMPARE(c.logLines.back(), QStringLiteral("[mariadb] x"));
}

void TestStackController::localUrl_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("url");
    QTest::newRow("8080") << 8080 << "http://127.0.0.1:8080";
    QTest::newRow("default") << 3000 << "http://127.0.0.1:3000";
}

void TestStackController::localUrl() {
    QFETCH(int, port);
    QFETCH(QString, url);
    Stack s;
    s.config.serverPort = port;
    QCOMPARE(s.c.localUrl(), url);
}

// Health first says yes on the third probe, so the start waits through two no answers, all on the
// configured port. The node launch gets the server entry, the server folder and an environment
// built on the manager's own, so a variable set before the Stack is built reaches the child.
void TestStackController::startWebLaunchesNodeAndWaitsForHealth() {
    qputenv("MARLUNE_TEST_INHERITED", "yes");
    Stack s;
    s.config.serverPort = 3456;
    s.healthYesFrom = 3;
    QVERIFY(s.startWeb());
    QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    QCOMPARE(s.healthCalls, 3);
    QCOMPARE(s.probedPorts, (QList<int>{3456, 3456, 3456}));
    QCOMPARE(s.launcher->starts.size(), qsizetype(1));
    const LaunchCall& call = s.launcher->starts[0];
    QCOMPARE(call.program, s.paths.node());
    QCOMPARE(call.arguments, QStringList{s.paths.serverEntry()});
    QCOMPARE(call.workingDir, std::optional<QString>(s.paths.serverDir()));
    QCOMPARE(envValue(call, "PORT"), std::optional<QString>("3456"));
    QCOMPARE(envValue(call, "INSTALL_TOKEN"), std::optional<QString>("tok3n"));
    QCOMPARE(envValue(call, "MARLUNE_TEST_INHERITED"), std::optional<QString>("yes"));
    // No public address yet, so PUBLIC_BASE_URL is absent, not set empty.
    QVERIFY(!envValue(call, "PUBLIC_BASE_URL"));
}

// A real loopback server answers 503 to the first nine requests. realHealthProbe keeps polling
// through them and the start succeeds on the tenth, each request being GET /health.
void TestStackController::healthAnswers503NineTimesThen200() {
    int requests = 0;
    TestHttpServer server([&requests](const ReceivedRequest&) {
        ScriptedResponse r;
        if (++requests < 10) {
            r.status = 503;
            r.reason = "Service Unavailable";
        }
        return r;
    });
    Stack s;
    s.c.healthProbe = realHealthProbe;
    s.config.serverPort = server.port();
    QVERIFY(s.startWeb());
    QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    QCOMPARE(server.requests().size(), 10);
    for (const ReceivedRequest& r : server.requests()) {
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.target, QByteArray("/health"));
    }
}

// Once the 150 ms health deadline passes, the web service is marked failed. Its child is neither
// killed nor dropped, and it stays wanted, so the supervisor keeps watching it.
void TestStackController::webNeverAnswers() {
    Stack s;
    s.healthYesFrom = 0;
    s.c.limits.webHealth = 150ms;
    QVERIFY(!s.startWeb());
    QCOMPARE(toString(s.c.web.state), QStringLiteral("failed"));
    QCOMPARE(s.c.web.lastError,
             std::optional<QString>(QStringLiteral("Máy chủ web không trả lời (xem nhật ký).")));
    // At a 5 ms interval, at least two probes fit within 150 ms.
    QVERIFY(s.healthCalls >= 2);
    // The web server is left running and supervised.
    QCOMPARE(s.launcher->children.size(), qsizetype(1));
    QCOMPARE(s.launcher->children[0]->kills, 0);
    QCOMPARE(s.c.web.process, std::static_pointer_cast<RunningProcess>(s.launcher->children[0]));
    QVERIFY(s.c.web.wanted);
}

// A failed launch fails the service with the launcher's own message, and no health probe runs.
void TestStackController::webLaunchFails() {
    Stack s;
    s.launcher->failAlways = QStringLiteral("node: execvp: No such file or directory");
    QVERIFY(!s.startWeb());
    QCOMPARE(toString(s.c.web.state), QStringLiteral("failed"));
    QCOMPARE(s.c.web.lastError,
             std::optional<QString>(QStringLiteral("node: execvp: No such file or directory")));
    QCOMPARE(s.healthCalls, 0);
}

// The automatic relaunch after an exit builds a fresh environment. The address, port and cloud
// settings made after the first start appear only in the second launch.
void TestStackController::restartPicksUpNewSettings() {
    Stack s;
    QVERIFY(s.startWeb());
    s.c.publicUrl = QStringLiteral("https://quan-moi.ngrok.app");
    s.config.serverPort = 4000;
    s.config.cloud.enabled = true;
    s.config.cloud.host = QStringLiteral("h");
    s.config.cloud.name = QStringLiteral("n");
    s.config.cloud.user = QStringLiteral("u");
    s.config.cloud.password = QStringLiteral("p");
    s.launcher->children[0]->finish(1);
    QTRY_COMPARE(s.launcher->starts.size(), qsizetype(2));
    const LaunchCall& first = s.launcher->starts[0];
    const LaunchCall& second = s.launcher->starts[1];
    QVERIFY(!envValue(first, "PUBLIC_BASE_URL"));
    QVERIFY(!envValue(first, "CLOUD_SYNC_ENABLED"));
    QCOMPARE(envValue(second, "PUBLIC_BASE_URL"), std::optional<QString>("https://quan-moi.ngrok.app"));
    QCOMPARE(envValue(second, "PORT"), std::optional<QString>("4000"));
    QCOMPARE(envValue(second, "CLOUD_SYNC_ENABLED"), std::optional<QString>("true"));
    QCOMPARE(second.program, s.paths.node());
    QVERIFY(std::find(s.c.logLines.begin(), s.c.logLines.end(), QStringLiteral("[web] khởi động lại…")) !=
            s.c.logLines.end());
}

// restartWeb first stops the running child, asking it politely, then launches a second child and
// waits until it is running.
void TestStackController::restartWebStopsThenStarts() {
    Stack s;
    QVERIFY(s.startWeb());
    wait(s.c.restartWeb());
    QCOMPARE(s.launcher->children.size(), qsizetype(2));
    QCOMPARE(s.launcher->children[0]->terminates, 1); // asked first (it went at once)
    QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    QCOMPARE(s.c.web.process, std::static_pointer_cast<RunningProcess>(s.launcher->children[1]));
    // The stopped child's end was not logged as an exit.
    for (const QString& l : s.c.logLines) {
        QVERIFY2(!l.contains(QStringLiteral("đã thoát")), qPrintable(l));
    }
}

// Inherited variables are kept unless the server environment sets them. Here PORT and SHOP_NAME
// take the config's values, while MARLUNE_TEST_KEEP and PATH pass through.
void TestStackController::nodeEnvOverTheManagersOwn() {
    qputenv("PORT", "9999");
    qputenv("SHOP_NAME", "khác");
    qputenv("MARLUNE_TEST_KEEP", "kept");
    Stack s;
    const Env env = s.c._nodeEnv();
    // Unset before the comparisons, since a failing QCOMPARE returns from the test at once.
    qunsetenv("PORT");
    qunsetenv("SHOP_NAME");
    QCOMPARE(env.value("PORT"), QStringLiteral("3000"));
    QCOMPARE(env.value("SHOP_NAME"), QStringLiteral("Quán của tôi"));
    QCOMPARE(env.value("MARLUNE_TEST_KEEP"), QStringLiteral("kept"));
    QCOMPARE(env.value("PATH"), qEnvironmentVariable("PATH"));
    // Every variable serverEnv gives with no public address must appear in the environment
    // unchanged.
    for (const auto& [name, value] : serverEnv(s.config, s.paths, QString())) {
        QCOMPARE(env.value(name), value);
    }
}

// On Windows, an inherited name differing only in case is dropped in favour of the server's own,
// so Port gives way to PORT. On Linux both stay.
void TestStackController::nodeEnvReplacesAnyCaseOnWindows() {
    qputenv("Port", "9999");
    Stack windows(OsKind::Windows);
    const Env winEnv = windows.c._nodeEnv();
    Stack onLinux(OsKind::Linux);
    const Env linuxEnv = onLinux.c._nodeEnv();
    qunsetenv("Port");
    QVERIFY(!winEnv.contains("Port"));
    QCOMPARE(winEnv.value("PORT"), QStringLiteral("3000"));
    // Names are case-sensitive elsewhere: both stay.
    QCOMPARE(linuxEnv.value("Port"), QStringLiteral("9999"));
    QCOMPARE(linuxEnv.value("PORT"), QStringLiteral("3000"));
}

void TestStackController::readinessAfterAnAutomaticRestart_data() {
    QTest::addColumn<bool>("answers");
    QTest::newRow("answers again: running") << true;
    QTest::newRow("no answer within the deadline: failed") << false;
}

// After an automatic relaunch, the web service passes through starting and waits for health again.
// A yes on the third probe after the relaunch gives running; no yes within 150 ms gives failed,
// with the new child kept.
void TestStackController::readinessAfterAnAutomaticRestart() {
    QFETCH(bool, answers);
    Stack s;
    QVERIFY(s.startWeb());
    // healthCalls holds the first start's probes at this point, so adding 3 makes the third probe
    // after the relaunch the first yes.
    s.healthYesFrom = answers ? s.healthCalls + 3 : 0;
    s.c.limits.webHealth = 150ms;
    QSignalSpy states(&s.c.web, &ManagedService::stateChanged);
    s.launcher->children[0]->finish(1); // dies on its own, is restarted
    QTRY_COMPARE(s.launcher->children.size(), 2);
    const ServiceState expected = answers ? ServiceState::running : ServiceState::failed;
    QTRY_COMPARE(toString(s.c.web.state), toString(expected));
    // The first state change after the exit is to starting.
    QCOMPARE(toString(states.first().at(0).value<ServiceState>()), toString(ServiceState::starting));
    QCOMPARE(s.c.web.process, std::static_pointer_cast<RunningProcess>(s.launcher->children[1]));
    if (!answers) {
        QCOMPARE(s.c.web.lastError,
                 std::optional<QString>(QStringLiteral("Máy chủ web không trả lời (xem nhật ký).")));
        // Left running and supervised, as after the first start.
        QCOMPARE(s.launcher->children[1]->kills, 0);
        QVERIFY(s.c.web.wanted);
    }
}

namespace {

// Checks the shared flag every 2 ms and answers yes only once it is set. This models a /health
// answer that arrives after the stop.
QCoro::Task<bool> yesOnceOpen(std::shared_ptr<bool> open) {
    while (!*open) {
        co_await delay(2ms);
    }
    co_return true;
}

} // namespace

void TestStackController::stopAllDuringStartAll_data() {
    QTest::addColumn<QString>("phase");
    QTest::newRow("first-run initialisation") << "init";
    QTest::newRow("port wait") << "port";
    QTest::newRow("provisioning") << "provision";
    QTest::newRow("web server launch") << "launch";
    QTest::newRow("health wait") << "health";
    QTest::newRow("a late /health answer") << "late";
}

// stopAll is called while startAll is held at the row's phase. The start must then end by itself
// without launching anything more. Each service ends stopped, with no error and no process, and
// every child has exited.
void TestStackController::stopAllDuringStartAll() {
    QFETCH(QString, phase);
    Stack s;
    s.config.ngrok.authToken = QStringLiteral("tok"); // a tunnel start would launch the agent
    s.c.limits.databasePort = 300ms;
    s.c.limits.webHealth = 300ms;
    if (phase != "init") {
        QVERIFY(QDir().mkpath(s.paths.dbDataDir() + "/mysql")); // installed: no initialisation
    }
    auto gate = std::make_shared<OneShot>();
    auto lateOpen = std::make_shared<bool>(false);
    int probes = 0;
    std::function<bool()> reached;
    // Initialisation and provisioning are both program runs. runGateOpen holds the first run open
    // until it is set.
    if (phase == "init" || phase == "provision") {
        s.launcher->runGateOpen = std::make_shared<bool>(false);
        reached = [&s] { return s.launcher->runs.size() == 1; };
    } else if (phase == "port") {
        // The database port never opens, which holds the start in its port wait.
        s.c.tcpProbe = [&probes](QString, int) {
            ++probes;
            return answer(false);
        };
        reached = [&probes] { return probes > 0; };
    } else if (phase == "launch") {
        // The first run is provisioning. When it is made, it arms the gate, so the next launch,
        // the web server's, hangs.
        s.launcher->onRun = [&s, gate](const LaunchCall&) {
            s.launcher->gate = gate; // the next launch (the web server's) hangs
            return RunResult{};
        };
        reached = [&s] { return s.launcher->starts.size() == 2; };
    } else if (phase == "health") {
        // Health never says yes, which keeps the start in its health wait.
        s.healthYesFrom = 0;
        reached = [&s] { return s.healthCalls > 0; };
    } else {
        // A /health probe that answers yes only once lateOpen is set, after the stop has begun.
        s.c.healthProbe = [&s, lateOpen](int) {
            ++s.healthCalls;
            return yesOnceOpen(lateOpen);
        };
        reached = [&s] { return s.healthCalls > 0; };
    }

    auto starting = s.c.startAll();
    QTRY_VERIFY(reached());
    auto stopping = s.c.stopAll();
    // The gates open only after the stop was requested, so the late launch and the late yes arrive
    // at a controller that has been stopped.
    gate->fire();
    *lateOpen = true;
    wait(std::move(stopping));
    // Launches counted once the stop has finished. The first start must add none after this point.
    const qsizetype startsAtStop = s.launcher->starts.size();
    // The earlier sequence has ended by itself, and did nothing after the stop.
    wait(std::move(starting));

    QCOMPARE(s.launcher->starts.size(), startsAtStop);
    for (ManagedService* svc : {&s.c.db, &s.c.web, &s.c.tunnel}) {
        QCOMPARE(toString(svc->state), QStringLiteral("stopped"));
        QVERIFY2(!svc->lastError, qPrintable(svc->name + ": " + svc->lastError.value_or(QString())));
        QVERIFY(!svc->process);
    }
    for (const LaunchCall& call : s.launcher->starts) {
        QVERIFY2(call.program != s.paths.ngrok(), "the tunnel must not start after a stop");
    }
    for (const auto& child : s.launcher->children) {
        QVERIFY2(child->hasExited(), qPrintable(child->tag + " was left running"));
    }
    if (phase == "init" || phase == "provision") {
        QCOMPARE(s.launcher->cancelledRuns, 1); // the running program was ended, not waited out
    }
    if (phase == "init") {
        // Nothing half-made stays: the next start initialises again.
        QVERIFY(!QFileInfo::exists(s.paths.dbDataDir()));
        QVERIFY(!QFileInfo::exists(s.paths.dbInitDir()));
        *s.launcher->runGateOpen = true;
        wait(s.c.startAll());
        QCOMPARE(s.launcher->runs.size(), 3); // initialisation again, then provisioning
        // runs[1] is the second initialisation, run by the install-db program.
        QCOMPARE(s.launcher->runs[1].program, s.paths.mariadbInstallDb());
        QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    }
}

// A second startAll is issued right after a stopAll, while the first start is still polling
// health. Both services end running, each launched twice in all. Every child is either attached to
// its service or has exited.
void TestStackController::stopThenStartWhileTheFirstStillPolls() {
    Stack s;
    QVERIFY(QDir().mkpath(s.paths.dbDataDir() + "/mysql"));
    s.healthYesFrom = 0;
    auto first = s.c.startAll();
    QTRY_VERIFY(s.healthCalls > 0);
    auto stopping = s.c.stopAll();
    auto second = s.c.startAll();
    s.healthYesFrom = 1; // from now on the web server answers
    // The second start is awaited first, and the stop and the first start must still complete
    // after it.
    wait(std::move(second));
    wait(std::move(stopping));
    wait(std::move(first));

    QCOMPARE(toString(s.c.db.state), QStringLiteral("running"));
    QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    // One launch per service and sequence: nothing was started twice by either.
    const auto launchesOf = [&s](const QString& program) {
        return std::count_if(s.launcher->starts.begin(), s.launcher->starts.end(),
                             [&](const LaunchCall& c) { return c.program == program; });
    };
    QCOMPARE(launchesOf(s.paths.mariadbd()), 2);
    QCOMPARE(launchesOf(s.paths.node()), 2);
    // Every child is either attached to its service or ended: none runs unsupervised.
    for (const auto& child : s.launcher->children) {
        const bool attached = child == s.c.db.process || child == s.c.web.process;
        QVERIFY2(attached != child->hasExited(), qPrintable(child->tag));
    }
    QVERIFY(s.c.db.process && s.c.web.process);
}

// Log lines, a new address, a note and a failure made within one event-loop turn give a single
// changed signal, sent in a later turn. Setting the same values again gives none.
void TestStackController::snapshotAndChangedOncePerTurn() {
    Stack s;
    s.config.serverPort = 8080;
    QSignalSpy changed(&s.c, &StackController::changed);
    s.c._log(QStringLiteral("một"));
    s.c._log(QStringLiteral("hai"));
    s.c.setPublicUrl(QStringLiteral("https://quan.ngrok-free.dev"));
    s.c.setTunnelNote(QStringLiteral("ghi chú"));
    s.c.db.markFailed(QStringLiteral("hỏng"));
    QCOMPARE(changed.size(), 0); // not within the turn that made the changes...
    QTRY_COMPARE(changed.size(), 1);
    QCoreApplication::processEvents();
    QCOMPARE(changed.size(), 1); // ...and once for all of them

    const StackSnapshot snap = s.c.snapshot();
    QCOMPARE(toString(snap.db.state), QStringLiteral("failed"));
    QCOMPARE(snap.db.lastError, std::optional<QString>(QStringLiteral("hỏng")));
    QCOMPARE(snap.db.name, QStringLiteral("mariadb"));
    QCOMPARE(toString(snap.web.state), QStringLiteral("stopped"));
    QCOMPARE(snap.publicUrl, QStringLiteral("https://quan.ngrok-free.dev"));
    QCOMPARE(snap.tunnelNote, std::optional<QString>(QStringLiteral("ghi chú")));
    QCOMPARE(snap.localUrl, QStringLiteral("http://127.0.0.1:8080"));
    QCOMPARE(snap.logSerial, s.c.logSerial());
    QVERIFY(!snap.restartPending);
    QCOMPARE(stateLabel(snap.db.state), QStringLiteral("Lỗi"));

    // The same values again are no change; a new log line is.
    s.c.setPublicUrl(QStringLiteral("https://quan.ngrok-free.dev"));
    s.c.setTunnelNote(QStringLiteral("ghi chú"));
    QCoreApplication::processEvents();
    QCOMPARE(changed.size(), 1);
    s.c._log(QStringLiteral("ba"));
    QTRY_COMPARE(changed.size(), 2);
    // Each log line adds one to logSerial, so a snapshot taken after a new line differs from the
    // old one.
    QCOMPARE(s.c.snapshot().logSerial, snap.logSerial + 1);
    QVERIFY(s.c.snapshot() != snap);
}

void TestStackController::restartPending_data() {
    QTest::addColumn<QString>("before"); // "token" or "" (no authtoken at the start)
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("pending");
    QTest::newRow("nothing changed") << "token"
                                     << "" << false;
    QTest::newRow("web server port") << "token"
                                     << "port" << true;
    QTest::newRow("shop name (the web pages show it)") << "token"
                                                       << "shop" << true;
    QTest::newRow("domain") << "token"
                            << "domain" << true;
    QTest::newRow("authtoken") << "token"
                               << "token" << true;
    QTest::newRow("tunnel switched off") << "token"
                                         << "off" << true;
    QTest::newRow("API key without a domain") << "token"
                                              << "apikey" << true;
    // A new API key is not pending when a domain is already set.
    QTest::newRow("API key beside a domain") << "token"
                                             << "apikey+domain-kept" << false;
    QTest::newRow("first authtoken while running") << ""
                                                   << "token" << true;
    // Changes made after stopAll do not leave a restart pending.
    QTest::newRow("stack stopped") << "token"
                                   << "port,stop" << false;
}

// Starts everything with an agent list that always holds an https address, and waits for either
// the tunnel's note or its address line. It then applies the row's changes to the live config and
// reads restartPending from a snapshot.
void TestStackController::restartPending() {
    QFETCH(QString, before);
    QFETCH(QString, change);
    QFETCH(bool, pending);
    Stack s;
    // An empty authtoken gives the tunnel a note instead of an address.
    s.config.ngrok.authToken = before == "token" ? QStringLiteral("tok-1") : QString();
    if (change == "apikey+domain-kept") {
        s.config.ngrok.domain = QStringLiteral("quan.ngrok-free.dev");
    }
    s.c.http = [](HttpRequest) -> QCoro::Task<HttpAnswer> {
        co_return HttpAnswer{200, R"({"tunnels":[{"public_url":"https://quan.ngrok-free.dev"}]})"};
    };
    wait(s.c.startAll());
    if (before.isEmpty()) {
        QTRY_VERIFY(s.c.tunnelNote.has_value());
    } else {
        QTRY_VERIFY(std::find(s.c.logLines.begin(), s.c.logLines.end(),
                              QStringLiteral("[ngrok] địa chỉ công khai: https://quan.ngrok-free.dev")) !=
                    s.c.logLines.end());
    }
    QVERIFY(!s.c.snapshot().restartPending);

    // Changes are comma-separated and applied in order, so "port,stop" changes the port and then
    // stops everything.
    for (const QString& c : change.split(u',', Qt::SkipEmptyParts)) {
        if (c == "port") {
            s.config.serverPort = 3999;
        } else if (c == "shop") {
            s.config.shopName = QStringLiteral("Quán mới");
        } else if (c == "domain") {
            s.config.ngrok.domain = QStringLiteral("khac.ngrok-free.dev");
        } else if (c == "token") {
            s.config.ngrok.authToken = QStringLiteral("tok-2");
        } else if (c == "off") {
            s.config.ngrok.enabled = false;
        } else if (c.startsWith("apikey")) {
            s.config.ngrok.apiKey = QStringLiteral("key");
        } else if (c == "stop") {
            wait(s.c.stopAll());
        }
    }
    QCOMPARE(s.c.snapshot().restartPending, pending);
}

// When the web server cannot be launched, startAll leaves the database running and never launches
// the agent.
void TestStackController::startAllStopsWhenTheWebServerFails() {
    Stack s;
    s.launcher->failFor.insert(s.paths.node(), QStringLiteral("no node"));
    wait(s.c.startAll());
    QCOMPARE(toString(s.c.db.state), QStringLiteral("running"));
    QCOMPARE(toString(s.c.web.state), QStringLiteral("failed"));
    QCOMPARE(s.c.web.lastError.value_or(QString()), QStringLiteral("no node"));
    QCOMPARE(toString(s.c.tunnel.state), QStringLiteral("stopped"));
    for (const LaunchCall& call : s.launcher->starts) {
        QVERIFY2(call.program != s.paths.ngrok(), "the tunnel must not start without the web server");
    }
}

void TestStackController::startAllStartsTheWebServer() {
    Stack s;
    wait(s.c.startAll());
    QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    QVERIFY(std::any_of(s.launcher->starts.begin(), s.launcher->starts.end(),
                        [&s](const LaunchCall& call) { return call.program == s.paths.node(); }));
    wait(s.c.stopAll());
}

// Each child ignores the polite request and exits 30 ms after its kill. stopAll must wait for each
// exit before moving on, in the order tunnel, web, database.
void TestStackController::stopAllStopsInReverseOrderEachCompletely() {
    Stack s;
    // A 20 ms end wait lets the kill follow soon after the ignored request.
    s.c.web.endWait = s.c.tunnel.endWait = 20ms;
    QStringList events;
    // Each child ignores the polite request and takes a while to go after its kill.
    s.launcher->prepare = [&events](FakeProcess& p) {
        p.survivesKill = true;
        p.ignoresTerminate = true;
        p.onTerminate = [&events](FakeProcess& self) { events << QStringLiteral("ask ") + self.tag; };
        p.onKill = [&events](FakeProcess& self) {
            events << QStringLiteral("kill ") + self.tag;
            // The exit comes on a timer, so the order of events shows that stopAll waited for it.
            QTimer::singleShot(30, [&events, &self] {
                events << QStringLiteral("exit ") + self.tag;
                self.finish(-9);
            });
        };
    };
    // Started directly through the services, so the database is never provisioned.
    wait(s.c.db.start(s.starterFor("/rt/mariadbd")));
    wait(s.c.web.start(s.starterFor("/rt/node")));
    wait(s.c.tunnel.start(s.starterFor("/rt/ngrok")));
    wait(s.c.stopAll());
    // The database never finished starting (no provisioning): killed without asking.
    QCOMPARE(events, (QStringList{"ask ngrok", "kill ngrok", "exit ngrok", "ask node", "kill node",
                                  "exit node", "kill mariadbd", "exit mariadbd"}));
    for (ManagedService* svc : {&s.c.db, &s.c.web, &s.c.tunnel}) {
        QCOMPARE(toString(svc->state), QStringLiteral("stopped"));
    }
}

void TestStackController::stopAsksBeforeItKills_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("child"); // how the child takes the request
    QTest::addColumn<int>("asks");      // polite requests (SIGTERM, or the SHUTDOWN run)
    QTest::addColumn<int>("kills");
    QTest::newRow("web ends on SIGTERM") << "web"
                                         << "ends" << 1 << 0;
    QTest::newRow("web ignores SIGTERM: killed after its wait") << "web"
                                                                << "ignores" << 1 << 1;
    QTest::newRow("web where there is no such request: killed") << "web"
                                                                << "unknown" << 0 << 1;
    QTest::newRow("agent ends on SIGTERM") << "tunnel"
                                           << "ends" << 1 << 0;
    QTest::newRow("database shuts down") << "db"
                                         << "ends" << 1 << 0;
    QTest::newRow("database refuses SHUTDOWN: killed") << "db"
                                                       << "refuses" << 1 << 1;
    QTest::newRow("database stays up after SHUTDOWN: killed after the wait") << "db"
                                                                             << "ignores" << 1 << 1;
    QTest::newRow("database not yet provisioned: killed") << "db"
                                                          << "starting" << 0 << 1;
    // "Bật tất cả" while the database runs (the web server failed): the running server is
    // shut down before the new one is launched.
    QTest::newRow("database running, started again: shut down first") << "db"
                                                                      << "started again" << 1 << 0;
}

// Starts one service, then stops it, or for "started again" runs startAll over the running
// database. It counts polite requests and kills. For the database, the polite request is a client
// run with SHUTDOWN; as input and the root password only in MYSQL_PWD.
void TestStackController::stopAsksBeforeItKills() {
    QFETCH(QString, service);
    QFETCH(QString, child);
    QFETCH(int, asks);
    QFETCH(int, kills);
    Stack s;
    // The password contains a quote; it must reach the client whole in MYSQL_PWD and in no
    // argument.
    s.config.dbRootPassword = QStringLiteral("root-secret'x");
    s.c.web.endWait = s.c.tunnel.endWait = s.c.db.endWait = 50ms;
    s.launcher->prepare = [child](FakeProcess& p) {
        p.terminateKnown = child != "unknown";
        p.ignoresTerminate = child == "ignores";
    };
    const bool again = child == "started again";
    ManagedService* svc = nullptr;
    if (service == "db") {
        svc = &s.c.db;
        if (child == "starting") {
            wait(svc->start(s.starterFor("/rt/mariadbd")));
        } else {
            QVERIFY(wait(s.c.startDatabase()));
        }
        // Whether the fake server exits when the client sends SHUTDOWN.
        s.launcher->shutdownEndsServer = child == "ends" || again;
        if (child == "refuses") {
            // The client reports access denied, so the stop falls back to a kill.
            s.launcher->runResult = RunResult{1, QStringLiteral("ERROR 1045 (28000): Access denied")};
        }
    } else {
        svc = service == "web" ? &s.c.web : &s.c.tunnel;
        wait(svc->start(s.starterFor(service == "web" ? "/rt/node" : "/rt/ngrok")));
    }
    // Runs made during the start, such as provisioning, are left out of the count.
    const qsizetype runsBefore = s.launcher->runs.size();
    const std::shared_ptr<FakeProcess> victim = s.launcher->children.back();
    if (again) {
        wait(s.c.startAll());
        QCOMPARE(toString(svc->state), QStringLiteral("running"));
        QVERIFY(svc->process && svc->process != victim);
    } else {
        wait(svc->stop());
        QCOMPARE(toString(svc->state), QStringLiteral("stopped"));
    }

    QVERIFY(victim->hasExited());
    QCOMPARE(victim->kills, kills);
    if (service == "db") {
        QCOMPARE(victim->terminates, 0); // asked in SQL, not by a signal
        QList<LaunchCall> shutdowns;
        for (qsizetype i = runsBefore; i < s.launcher->runs.size(); ++i) {
            if (s.launcher->runs[i].control.input == QStringLiteral("SHUTDOWN;\n")) {
                shutdowns << s.launcher->runs[i];
            }
        }
        QCOMPARE(shutdowns.size(), qsizetype(asks));
        if (!again) {
            QCOMPARE(s.launcher->runs.size() - runsBefore, qsizetype(asks)); // nothing else was run
        }
        if (asks == 1) {
            const LaunchCall& call = shutdowns.front();
            QCOMPARE(call.program, s.paths.mariadbClient());
            QCOMPARE(call.env, std::optional<Env>(Env{{"MYSQL_PWD", s.config.dbRootPassword}}));
            QVERIFY(call.arguments.contains(QStringLiteral("root")));
            QVERIFY(call.arguments.contains(QString::number(s.config.dbPort)));
            for (const QString& a : call.arguments) {
                QVERIFY2(!a.contains(s.config.dbRootPassword), qPrintable(a));
            }
        }
    } else {
        // An "unknown" child still records one terminate call, even though its row expects no
        // polite request.
        QCOMPARE(victim->terminates, child == "unknown" ? 1 : asks);
    }
}

void TestStackController::databaseStopHasOneDeadline_data() {
    QTest::addColumn<QString>("client"); // how the SHUTDOWN run goes
    QTest::addColumn<int>("kills");
    QTest::newRow("answers after 4 s: the server has what is left to go") << "answers" << 0;
    QTest::newRow("answers only at its limit: killed, no second wait") << "at limit" << 1;
}

// A wedged server that accepts the client and answers late: the client's run and the wait
// for the exit share one deadline (the kill wait, as in production), on the service's clock.
void TestStackController::databaseStopHasOneDeadline() {
    QFETCH(QString, client);
    QFETCH(int, kills);
    Stack s;
    // The service's clock is moved by hand. The fake client run advances it by 4 s or by the run's
    // whole timeout, with no real waiting.
    const auto now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    s.c.db.clock = [now] { return *now; };
    QVERIFY(wait(s.c.startDatabase()));
    const std::shared_ptr<FakeProcess> victim = s.launcher->children.back();
    s.launcher->shutdownEndsServer = false;
    std::optional<std::chrono::milliseconds> clientLimit;
    // At the limit, the whole shared deadline is spent on the client, so the server's exit on the
    // next turn is not waited for and a kill follows. After 4 s, the time left covers that exit.
    s.launcher->onRun = [&clientLimit, now, client, victim](const LaunchCall& call) {
        clientLimit = call.timeout;
        const bool atLimit = client == "at limit";
        *now += atLimit ? call.timeout : std::chrono::milliseconds(4s);
        // The server would go down on the next turn of the event loop: a stop that still has
        // time waits for that, one whose time is spent kills at once.
        QTimer::singleShot(0, victim.get(), [v = victim.get()] { v->finish(0); });
        return atLimit
                   ? RunResult{1,
                               QStringLiteral("ERROR 2013 (HY000): Lost connection to server during query")}
                   : RunResult{};
    };
    wait(s.c.db.stop());
    QVERIFY(clientLimit);
    // The client's run never gets more than the kill wait.
    QVERIFY(*clientLimit <= s.c.db.killWait);
    QCOMPARE(victim->kills, kills);
    QVERIFY(victim->hasExited());
    QCOMPARE(toString(s.c.db.state), QStringLiteral("stopped"));
}

namespace {

// Refuses until listed is set, then returns one https address, so the test decides when the tunnel
// can find it.
QCoro::Task<HttpAnswer> tunnelList(std::shared_ptr<bool> listed) {
    if (!*listed) {
        throw HttpError("refused");
    }
    co_return HttpAnswer{200, R"({"tunnels":[{"public_url":"https://quan.ngrok-free.dev"}]})"};
}

} // namespace

void TestStackController::restartWebDuringAStart_data() {
    QTest::addColumn<QString>("phase"); // of startAll when "Khởi động lại máy chủ web" comes
    QTest::newRow("the tunnel still waits for its address") << "tunnel";
    QTest::newRow("the database is being provisioned") << "provision";
}

// The restart does not call the start off: every service ends in a true state.
void TestStackController::restartWebDuringAStart() {
    QFETCH(QString, phase);
    Stack s;
    s.config.ngrok.authToken = QStringLiteral("tok");
    s.c.limits.tunnelAddress = 5s;                          // only the list's answer ends the tunnel's wait
    QVERIFY(QDir().mkpath(s.paths.dbDataDir() + "/mysql")); // installed
    const auto listed = std::make_shared<bool>(false);
    s.c.http = [listed](HttpRequest) { return tunnelList(listed); };
    const auto agentStarts = [&s] {
        return std::count_if(s.launcher->starts.begin(), s.launcher->starts.end(),
                             [&s](const LaunchCall& c) { return c.program == s.paths.ngrok(); });
    };

    // startAll returns while the tunnel is still starting, and the restart comes during its
    // address wait. The list opens only afterwards.
    if (phase == "tunnel") {
        wait(s.c.startAll());
        QCOMPARE(agentStarts(), 1);
        QCOMPARE(toString(s.c.tunnel.state), QStringLiteral("starting"));
        wait(s.c.restartWeb());
        *listed = true;
    } else {
        // Provisioning is held open, the restart is requested during it, and only then is the gate
        // opened.
        s.launcher->runGateOpen = std::make_shared<bool>(false);
        *listed = true;
        auto starting = s.c.startAll();
        QTRY_COMPARE(s.launcher->runs.size(), qsizetype(1)); // the provisioning client runs
        auto restarting = s.c.restartWeb();
        *s.launcher->runGateOpen = true;
        wait(std::move(restarting));
        wait(std::move(starting));
    }

    QTRY_COMPARE(toString(s.c.tunnel.state), QStringLiteral("running"));
    QCOMPARE(s.c.publicUrl, QStringLiteral("https://quan.ngrok-free.dev"));
    QCOMPARE(toString(s.c.db.state), QStringLiteral("running"));
    QCOMPARE(toString(s.c.web.state), QStringLiteral("running"));
    // The agent was launched only once, so the web restart did not restart the tunnel.
    QCOMPARE(agentStarts(), 1);
    QVERIFY(s.c.web.process && !s.c.web.process->hasExited());
}

// stopAll ends in stopped even for a failed service and for one marked running with no process.
void TestStackController::stopAllWithNothingRunning() {
    Stack s;
    s.c.db.markFailed(QStringLiteral("x"));
    s.c.tunnel.state = ServiceState::running;
    wait(s.c.stopAll());
    for (ManagedService* svc : {&s.c.db, &s.c.web, &s.c.tunnel}) {
        QCOMPARE(toString(svc->state), QStringLiteral("stopped"));
    }
}

void TestStackController::waitFor_data() {
    QTest::addColumn<int>("yesOnAttempt"); // 0: never
    QTest::addColumn<int>("probeMs");      // how long each probe takes
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("attempts"); // -1: at least two
    QTest::newRow("yes at once") << 1 << 0 << 1000 << true << 1;
    QTest::newRow("yes at the third attempt") << 3 << 0 << 5000 << true << 3;
    QTest::newRow("never") << 0 << 0 << 100 << false << -1;
    // A zero deadline has passed before the first probe, so no probe runs.
    QTest::newRow("no time at all: no probe") << 1 << 0 << 0 << false << 0;
    // The deadline is tested only before a probe: a slow probe runs once, then it is over.
    QTest::newRow("slow probe outlasts the deadline") << 0 << 150 << 50 << false << 1;
}

// Runs _waitFor directly with a probe whose answers and duration come from the row. It checks the
// result and how many times the probe was called.
void TestStackController::waitFor() {
    QFETCH(int, yesOnAttempt);
    QFETCH(int, probeMs);
    QFETCH(int, timeoutMs);
    QFETCH(bool, result);
    QFETCH(int, attempts);
    Stack s;
    s.c.pollInterval = 10ms;
    int calls = 0;
    // Counts attempts. With yesOnAttempt at 3, the answers are no, no, yes, so three calls 10 ms
    // apart.
    const auto probe = [&calls, yesOnAttempt, probeMs]() -> QCoro::Task<bool> {
        ++calls;
        if (probeMs > 0) {
            return slowNo(std::chrono::milliseconds(probeMs));
        }
        return answer(yesOnAttempt > 0 && calls >= yesOnAttempt);
    };
    const bool answered = wait(s.c._waitFor(probe, std::chrono::milliseconds(timeoutMs)));
    QCOMPARE(answered, result);
    if (attempts >= 0) {
        QCOMPARE(calls, attempts);
    } else {
        QVERIFY(calls >= 2);
    }
}

// An open loopback port answers yes. Once it is closed, the refused connection gives no well
// within 10 s. Port 0 gives no.
void TestStackController::realTcpProbe() {
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const int open = server.serverPort();
    QVERIFY(wait(marlune::realTcpProbe(QStringLiteral("127.0.0.1"), open)));
    server.close();
    QElapsedTimer t;
    t.start();
    QVERIFY(!wait(marlune::realTcpProbe(QStringLiteral("127.0.0.1"), open)));
    QVERIFY2(t.elapsed() < 10'000, "a refused connection answers at once");
    QVERIFY(!wait(marlune::realTcpProbe(QStringLiteral("127.0.0.1"), 0)));
}

void TestStackController::logKeepsTheLast1000InMemoryAndAllInTheFile() {
    Stack s;
    QSignalSpy events(&s.c, &StackController::logEvent);
    for (int i = 1; i <= 1001; ++i) {
        s.c._log(QStringLiteral("[web] dòng %1").arg(i));
    }
    QCOMPARE(s.c.logLines.size(), std::size_t(1000));
    QCOMPARE(s.c.logLines.front(), QStringLiteral("[web] dòng 2"));
    QCOMPARE(s.c.logLines.back(), QStringLiteral("[web] dòng 1001"));
    QCOMPARE(events.size(), 1001);
    QCOMPARE(events.first().at(0).toString(), QStringLiteral("[web] dòng 1"));

    const QStringList lines = s.fileLines();
    QCOMPARE(lines.size(), 1001);
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = kFileLine.match(lines[i]);
        QVERIFY2(m.hasMatch(), qPrintable(lines[i]));
        QCOMPARE(m.captured(3), QStringLiteral("[web] dòng %1").arg(i + 1));
        if (i == 0) {
            // Local time, not UTC (the test runs in UTC+7).
            const QDateTime stamp =
                QDateTime::fromString(m.captured(1).left(23), QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
            QVERIFY2(std::abs(stamp.secsTo(now)) < 60, qPrintable(m.captured(1)));
        }
    }
}

void TestStackController::logIsWrittenOncePerTurn() {
    Stack s;
    s.c._log(QStringLiteral("một"));
    s.c._log(QStringLiteral("hai"));
    // Nothing is written while the current turn of the event loop goes on...
    QVERIFY(!QFile::exists(s.paths.managerLog()));
    // ...and everything right after it.
    QTRY_VERIFY(QFile::exists(s.paths.managerLog()));
    QFile f(s.paths.managerLog());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].endsWith(QStringLiteral(" một")));
    QVERIFY(lines[1].endsWith(QStringLiteral(" hai")));
    // Appended, never rewritten.
    s.c._log(QStringLiteral("ba"));
    QCOMPARE(s.fileLines().size(), 3);
}

// A line a child prints reaches memory at once under the service's prefix, and reaches the file
// after a flush.
void TestStackController::childOutputReachesTheLog() {
    Stack s;
    wait(s.c.web.start(s.starterFor("/rt/node")));
    s.launcher->children[0]->say(QStringLiteral("xin chào"));
    QCOMPARE(s.c.logLines.back(), QStringLiteral("[web] xin chào"));
    QVERIFY(s.fileLines().last().endsWith(QStringLiteral(" [web] xin chào")));
}

void TestStackController::unwritableLogsFolder() {
    Stack s;
    // A file where the logs folder should be: neither the folder nor the log can be made,
    // whoever runs the test.
    QVERIFY(QDir().mkpath(s.paths.dataDir()));
    QFile blocker(s.paths.logsDir());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QSignalSpy events(&s.c, &StackController::logEvent);
    s.c._log(QStringLiteral("[mariadb] vẫn hiện"));
    // The flush must not fail without a writable folder. The line stays in memory and its event is
    // still sent.
    s.c.flushLog();
    QCOMPARE(s.c.logLines.back(), QStringLiteral("[mariadb] vẫn hiện"));
    QCOMPARE(events.size(), 1);
    QVERIFY(!QFile::exists(s.paths.managerLog()));
}

// A line logged just before the controller is destroyed, with no event-loop turn in between, is in
// the file with its final newline.
void TestStackController::destructorFlushes() {
    QTemporaryDir dir;
    const InstallPaths paths(OsKind::Linux, dir.filePath("i"), dir.filePath("d"));
    AppConfig config = testSettings();
    ConfigStore store(paths);
    {
        StackController c(config, paths, store);
        c._log(QStringLiteral("cuối cùng"));
    }
    QFile f(paths.managerLog());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(f.readAll()).endsWith(QStringLiteral(" cuối cùng\n")));
}

void TestStackController::timestampFormat_data() {
    QTest::addColumn<qint64>("micros"); // after 2025-03-01T01:15:02Z, 08:15:02 in UTC+7
    QTest::addColumn<QString>("stamp");
    // Trailing zeros decide the width: whole milliseconds show three digits, and anything finer
    // shows six.
    QTest::newRow("microseconds") << qint64(118245) << "2025-03-01T08:15:02.118245";
    QTest::newRow("whole milliseconds") << qint64(118000) << "2025-03-01T08:15:02.118";
    QTest::newRow("whole second") << qint64(0) << "2025-03-01T08:15:02.000";
    QTest::newRow("a few microseconds") << qint64(7) << "2025-03-01T08:15:02.000007";
    QTest::newRow("last microsecond") << qint64(999999) << "2025-03-01T08:15:02.999999";
    // 1 000 010 µs carries into the next second, leaving .000010.
    QTest::newRow("next second") << qint64(1'000'010) << "2025-03-01T08:15:03.000010";
    // 61 200 000 000 µs is 17 h, so 08:15:02 becomes 01:15:02 on the next local day.
    QTest::newRow("next day in local time") << qint64(61'200'000'000) << "2025-03-02T01:15:02.000";
}

void TestStackController::timestampFormat() {
    QFETCH(qint64, micros);
    QFETCH(QString, stamp);
    const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1740791702));
    QCOMPARE(managerLogTimestamp(base + std::chrono::microseconds(micros)), stamp);
}

QTEST_GUILESS_MAIN(TestStackController)
#include "tst_stack_controller.moc"
