// The database start with a scripted launcher: what is run, with which arguments and
// environment, and what the operator reads when a step fails.

#include "core/env/env_builder.h"
#include "core/stack/stack_controller.h"
#include "core/supervisor/one_shot.h"
#include "support/fake_launcher.h"

#include <functional>
#include <qcoro/qcorotask.h>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;

// Everything test-local has internal linkage: coroutine templates instantiated for it then
// stay in this file (clang 14 cannot compile vague-linkage coroutines under the sanitizers).
namespace {

// How one scripted program run ends.
struct Step {
    // Exit yields a RunResult; each other kind makes play throw the matching exception the runner
    // would raise.
    enum Kind { Exit, LaunchFails, TimesOut, NotUtf8 } kind = Exit;
    int code = 0;
    // For Exit this is the program's output; for the other kinds it becomes the exception's
    // message.
    QString text; // the output, or the error's text
};

Step exitWith(int code, const QString& output = {}) {
    return {Step::Exit, code, output};
}
Step throws(Step::Kind kind, const QString& text) {
    return {kind, 0, text};
}

// Used inside FakeLauncher::onRun, so a scripted step either returns an exit code with output or
// throws from the run itself.
RunResult play(const Step& s) {
    switch (s.kind) {
    case Step::Exit:
        return RunResult{s.code, s.text};
    case Step::LaunchFails:
        throw LaunchError(s.text.toStdString());
    case Step::TimesOut:
        throw RunTimeout(s.text.toStdString());
    case Step::NotUtf8:
        throw OutputNotUtf8(s.text.toStdString());
    }
    // Reached only for a kind outside the enum; it keeps every path returning a value.
    return {};
}

// Wraps a bool in an already finished task, the form tcpProbe must return.
QCoro::Task<bool> answer(bool value) {
    co_return value;
}

struct Outcome {
    int value; // 1 or 0 for the answer, -1 when something escaped
};

// Any exception is caught and becomes -1, so waitFor never rethrows and a throw shows up as a
// plain QCOMPARE mismatch.
QCoro::Task<Outcome> startDatabaseTask(StackController& c) {
    try {
        const bool ok = co_await c.startDatabase();
        co_return Outcome{ok ? 1 : 0};
    } catch (...) {
        co_return Outcome{-1};
    }
}

// startAll's own result is not looked at: 1 means only that it finished without throwing.
QCoro::Task<Outcome> startAllTask(StackController& c) {
    try {
        co_await c.startAll();
        co_return Outcome{1};
    } catch (...) {
        co_return Outcome{-1};
    }
}

QCoro::Task<Outcome> stopTask(ManagedService& s) {
    co_await s.stop();
    co_return Outcome{1};
}

int startDatabaseSafely(StackController& c) {
    return QCoro::waitFor(startDatabaseTask(c)).value;
}
int startAllSafely(StackController& c) {
    return QCoro::waitFor(startAllTask(c)).value;
}

// Holds a quote and a backslash, and the checks below search arguments and logs for it verbatim.
const QString kRoot = QStringLiteral("r00t'pa\\ss");
// A MariaDB 1045 refusal: it names no table, and the code treats it as final, not as a reason to
// retry.
const QString kAccessDenied =
    QStringLiteral("ERROR 1045 (28000): Access denied for user 'root'@'127.0.0.1' (using password: YES)");

} // namespace

// Lets Step be a QTest column type and travel through QFETCH.
Q_DECLARE_METATYPE(Step)

class TestStackDatabase : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void firstRunTest_data();
    void firstRunTest();
    void launchesWithExactArgumentsAndKeepsRootPasswordOutOfSight();
    void failures_data();
    void failures();
    void clientThatCannotConnectYetIsAskedAgain();
    void serverThatExitsAtOnceGetsThePortMessageAtTheDeadline();
    void serverGoneWhileSomethingElseHoldsThePort();
    void startAllEndsQuietlyWhenTheInitToolCannotRun();
    void serverEndingOverDamagedSystemTablesIsHealedOnce_data();
    void serverEndingOverDamagedSystemTablesIsHealedOnce();
    void provisioningRepairsANamedTableOnce_data();
    void provisioningRepairsANamedTableOnce();

private:
    // Members are built in declaration order, and each one uses those above it: paths uses tmp,
    // store uses paths, and the controller uses config, paths and store.
    struct Fixture {
        QTemporaryDir tmp;
        InstallPaths paths{OsKind::Linux, tmp.filePath("install"), tmp.filePath("data")};
        ConfigStore store{paths};
        AppConfig config{QStringLiteral("app-pass"), kRoot, QStringLiteral("token")};
        StackController controller{config, paths, store};
        std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
        // What the default tcpProbe answers for every host and port.
        bool portOpen = true;
        // Counts the calls to the default tcpProbe.
        int probes = 0;
    };
    std::unique_ptr<Fixture> f;
};

// A new Fixture for each test function, so the launcher's runs, starts and children begin empty.
void TestStackDatabase::init() {
    f = std::make_unique<Fixture>();
    QVERIFY(f->tmp.isValid());
    f->config.dbPort = 3417;
    f->controller.launcher = f->launcher;
    f->controller.pollInterval = std::chrono::milliseconds(10);
    // With a 10 ms poll and a 200 ms port limit, the failure paths that wait on the port end
    // quickly.
    f->controller.limits.databasePort = std::chrono::milliseconds(200);
    // Replaces the real TCP check, so whether the port is open comes from portOpen alone.
    f->controller.tcpProbe = [fx = f.get()](QString, int) {
        ++fx->probes;
        return answer(fx->portOpen);
    };
}

// Ends leftover children and waits until each one reports it has exited, before f.reset destroys
// the controller that watches them.
void TestStackDatabase::cleanup() {
    // Children still running end, and their ends reach every watcher before the fixture goes.
    for (const auto& child : f->launcher->children) {
        child->finish(0);
    }
    QTRY_VERIFY(std::all_of(f->launcher->children.begin(), f->launcher->children.end(),
                            [](const auto& child) { return child->hasExited(); }));
    f.reset();
}

// Layout entries are comma-separated. Each entry's first three characters, "dir", stand for
// dbDataDir, and "=x" makes a file instead of a folder.
void TestStackDatabase::firstRunTest_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("firstRun");
    // Only a missing or empty folder counts as a first run; a hidden file or an empty subfolder is
    // enough content to skip creation.
    QTest::newRow("missing folder") << "" << true;
    QTest::newRow("empty folder") << "dir" << true;
    QTest::newRow("only an empty subfolder") << "dir,dir/sub" << false;
    QTest::newRow("only a hidden file") << "dir,dir/.hidden=x" << false;
    QTest::newRow("files of an earlier run") << "dir,dir/ibdata1=x,dir/mysql" << false;
}

void TestStackDatabase::firstRunTest() {
    QFETCH(QString, layout);
    QFETCH(bool, firstRun);
    const QString dataDir = f->paths.dbDataDir();
    for (const QString& entry : layout.split(u',', Qt::SkipEmptyParts)) {
        // For "dir/.hidden=x", section gives "dir/.hidden" and mid(3) gives "/.hidden"; for "dir"
        // it gives "", which is the data folder itself.
        const QString path = dataDir + entry.section(u'=', 0, 0).mid(3);
        if (entry.contains(u'=')) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("x");
        } else {
            QVERIFY(QDir().mkpath(path));
        }
    }

    QCOMPARE(startDatabaseSafely(f->controller), 1);

    const auto& logLines = f->controller.logLines;
    const bool logged =
        std::find(logLines.begin(), logLines.end(), "[mariadb] tạo cơ sở dữ liệu lần đầu…") != logLines.end();
    QCOMPARE(logged, firstRun);
    // On a first run the install tool and the client both run; otherwise only the client runs.
    QCOMPARE(f->launcher->runs.size(), firstRun ? 2 : 1);
    QCOMPARE(f->launcher->runs.front().program == f->paths.mariadbInstallDb(), firstRun);
    QCOMPARE(f->launcher->runs.back().program, f->paths.mariadbClient()); // provisioning runs every time
    QVERIFY(QFileInfo(dataDir).isDir());
    QCOMPARE(toString(f->controller.db.state), toString(ServiceState::running));
}

void TestStackDatabase::launchesWithExactArgumentsAndKeepsRootPasswordOutOfSight() {
    // The port opens at the third probe; nothing but the initialisation may run before.
    QList<qsizetype> runsAtProbe;
    f->controller.tcpProbe = [fx = f.get(), seen = &runsAtProbe](QString host, int port) {
        *seen << fx->launcher->runs.size();
        return answer(host == "127.0.0.1" && port == 3417 && seen->size() >= 3);
    };

    QCOMPARE(startDatabaseSafely(f->controller), 1);
    QCOMPARE(toString(f->controller.db.state), toString(ServiceState::running));
    // Only the install tool had run at each of the three probes, so the client waits until the
    // port is open.
    QCOMPARE(runsAtProbe, QList<qsizetype>({1, 1, 1}));

    const auto& runs = f->launcher->runs;
    const auto& starts = f->launcher->starts;
    QCOMPARE(runs.size(), 2);
    QCOMPARE(starts.size(), 1);

    const LaunchCall& init = runs[0];
    QCOMPARE(init.program, f->paths.mariadbInstallDb());
    // The install tool gets the aside folder dbInitDir, which must be moved into place as
    // dbDataDir by the end.
    QCOMPARE(init.arguments,
             QStringList({"--datadir=" + f->paths.dbInitDir(), "--password=" + kRoot, "--port=3417"}));
    QVERIFY(!init.env);
    QVERIFY(!init.workingDir);
    // Made aside and put in place when complete.
    QVERIFY(QFileInfo(f->paths.dbDataDir()).isDir());
    QVERIFY(!QFileInfo::exists(f->paths.dbInitDir()));

    const LaunchCall& server = starts[0];
    QCOMPARE(server.program, f->paths.mariadbd());
    // The server gets exactly what mariadbArgs builds, checked separately in tst_database_args.
    QCOMPARE(server.arguments, mariadbArgs(f->config, f->paths));
    QVERIFY(!server.env);
    QVERIFY(!server.workingDir);

    const LaunchCall& client = runs[1];
    QCOMPARE(client.program, f->paths.mariadbClient());
    QCOMPARE(client.arguments, QStringList({"-h", "127.0.0.1", "-P", "3417", "-u", "root",
                                            "--default-character-set=utf8mb4", "--batch"}));
    // The root password reaches the client only through MYSQL_PWD, so the argument check below
    // finds neither password.
    QCOMPARE(client.env, std::optional<Env>(Env{{"MYSQL_PWD", kRoot}}));
    QVERIFY(!client.workingDir);
    // The statements, with the application's password, go to the client's standard input.
    QCOMPARE(client.control.input, std::optional<QString>(provisionSql(f->config)));
    // The application's password travels only in the statements on standard input.
    for (const QString& a : client.arguments) {
        QVERIFY2(!a.contains(kRoot) && !a.contains(f->config.dbPassword), qPrintable(a));
    }

    // Flushes before managerLog is read, so the file holds the lines the checks below expect.
    f->controller.flushLog();
    for (const QString& line : f->controller.logLines) {
        QVERIFY2(!line.contains(kRoot), qPrintable(line));
    }
    QFile log(f->paths.managerLog());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    QVERIFY(text.contains("[mariadb] tạo cơ sở dữ liệu lần đầu…"));
    QVERIFY(!text.contains(kRoot));
}

void TestStackDatabase::failures_data() {
    QTest::addColumn<Step>("init");
    QTest::addColumn<bool>("serverLaunches");
    QTest::addColumn<bool>("portOpens");
    QTest::addColumn<Step>("client");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("serverStarts");
    QTest::addColumn<int>("runs");

    // The last two columns are counted against the launcher's starts (long-running server
    // launches) and runs (programs waited on to the end).
    const Step ok = exitWith(0);
    const QString initFailed = QStringLiteral("Không tạo được cơ sở dữ liệu cục bộ: ");
    const QString provisionFailed = QStringLiteral("Không tạo được tài khoản CSDL cho ứng dụng: ");
    const QString portMessage =
        QStringLiteral("MariaDB không mở cổng 3417 (cổng đang bị chương trình khác dùng?).");

    // The message is the prefix plus the last non-blank line of the output; the trailing blank
    // lines are skipped.
    QTest::newRow("init exits non-zero: its last line")
        << exitWith(2, "Installing MariaDB/MySQL system tables\nmariadb-install-db: data directory 'x' is "
                       "not empty\n\n")
        << true << true << ok << initFailed + "mariadb-install-db: data directory 'x' is not empty" << 0 << 1;
    // With no output the message is the prefix alone.
    QTest::newRow("init exits non-zero without output")
        << exitWith(1) << true << true << ok << initFailed << 0 << 1;
    // Carriage returns are stripped, so the last line is "last one" without its CR.
    QTest::newRow("init output with CR LF")
        << exitWith(1, "first\r\nlast one\r\n") << true << true << ok << initFailed + "last one" << 0 << 1;
    // A thrown launch error supplies the text that follows the prefix.
    QTest::newRow("init tool cannot be run")
        << throws(Step::LaunchFails, "no such program: mariadb-install-db") << true << true << ok
        << initFailed + "no such program: mariadb-install-db" << 0 << 1;
    QTest::newRow("init tool past its limit")
        << throws(Step::TimesOut, "did not finish within 180 s") << true << true << ok
        << initFailed + "did not finish within 180 s" << 0 << 1;
    // The launch error is the whole message, with no prefix; only the install tool had run.
    QTest::newRow("server cannot be launched: the launch error")
        << ok << false << true << ok << "không chạy được mariadbd" << 1 << 1;
    // portOpen is false, so the 200 ms port limit ends the start with the port message.
    QTest::newRow("port never opens") << ok << true << false << ok << portMessage << 1 << 1;
    // The client runs only after init and the server, hence 1 start and 2 runs.
    QTest::newRow("client exits non-zero: its last line")
        << ok << true << true << exitWith(1, kAccessDenied + "\n") << provisionFailed + kAccessDenied << 1
        << 2;
    QTest::newRow("client exits non-zero without output")
        << ok << true << true << exitWith(1, "  \n") << provisionFailed << 1 << 2;
    QTest::newRow("client cannot be run")
        << ok << true << true << throws(Step::LaunchFails, "no such program: mariadb")
        << provisionFailed + "no such program: mariadb" << 1 << 2;
    QTest::newRow("client output not UTF-8")
        << ok << true << true << throws(Step::NotUtf8, "output is not UTF-8")
        << provisionFailed + "output is not UTF-8" << 1 << 2;
}

void TestStackDatabase::failures() {
    QFETCH(Step, init);
    QFETCH(bool, serverLaunches);
    QFETCH(bool, portOpens);
    QFETCH(Step, client);
    QFETCH(QString, message);
    QFETCH(int, serverStarts);
    QFETCH(int, runs);

    f->portOpen = portOpens;
    // The install tool gets the init step, and any other run, which here is only the client, gets
    // the client step.
    f->launcher->onRun = [fx = f.get(), init, client](const LaunchCall& call) {
        return play(call.program == fx->paths.mariadbInstallDb() ? init : client);
    };
    // failFor makes starting the server program fail with the given text.
    if (!serverLaunches) {
        f->launcher->failFor.insert(f->paths.mariadbd(), QStringLiteral("không chạy được mariadbd"));
    }

    QCOMPARE(startDatabaseSafely(f->controller), 0);
    QCOMPARE(toString(f->controller.db.state), toString(ServiceState::failed));
    QCOMPARE(f->controller.db.lastError, std::optional<QString>(message));
    QCOMPARE(f->launcher->starts.size(), serverStarts);
    QCOMPARE(f->launcher->runs.size(), runs);
    // A creation that failed leaves nothing half-made: the next start creates the database again.
    if (message.startsWith(QStringLiteral("Không tạo được cơ sở dữ liệu cục bộ: "))) {
        // On a creation failure neither dbDataDir nor dbInitDir may remain.
        QVERIFY(!QFileInfo::exists(f->paths.dbDataDir()));
        QVERIFY(!QFileInfo::exists(f->paths.dbInitDir()));
    }
    // A server that was started stays attached and running: only stop ends it.
    for (const auto& child : f->launcher->children) {
        // A failed start must neither kill nor lose the server child: it stays as db.process.
        QVERIFY(!child->killed());
        QVERIFY(!child->hasExited());
        QCOMPARE(f->controller.db.process, std::static_pointer_cast<RunningProcess>(child));
    }
}

void TestStackDatabase::clientThatCannotConnectYetIsAskedAgain() {
    const QString refused =
        QStringLiteral("ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)");
    // An existing mysql subfolder marks the data as installed, so every onRun call here is a
    // client run.
    QVERIFY(QDir().mkpath(f->paths.dbDataDir() + "/mysql")); // not a first run: only the client runs

    // The port is open but the server takes connections only at the third try.
    int clientRuns = 0;
    // Runs 1 and 2 get error 2002 and run 3 succeeds, so the client runs exactly three times.
    f->launcher->onRun = [&clientRuns, refused](const LaunchCall&) {
        return ++clientRuns < 3 ? RunResult{1, refused} : RunResult{0, {}};
    };
    QCOMPARE(startDatabaseSafely(f->controller), 1);
    QCOMPARE(toString(f->controller.db.state), toString(ServiceState::running));
    QCOMPARE(clientRuns, 3);
    // Stops the server so the next scenario launches a new one.
    QCOMPARE(QCoro::waitFor(stopTask(f->controller.db)).value, 1);

    // A server that never takes one: failed after a bounded number of tries, with the
    // client's last line.
    clientRuns = 0;
    f->launcher->onRun = [&clientRuns, refused](const LaunchCall&) {
        ++clientRuns;
        return RunResult{1, refused};
    };
    QCOMPARE(startDatabaseSafely(f->controller), 0);
    QCOMPARE(
        f->controller.db.lastError,
        std::optional<QString>(QStringLiteral("Không tạo được tài khoản CSDL cho ứng dụng: ") + refused));
    // Error 2002 is retried ten times in all before the start fails.
    QCOMPARE(clientRuns, 10);
    QCOMPARE(QCoro::waitFor(stopTask(f->controller.db)).value, 1);

    // Any other client error is final at once.
    clientRuns = 0;
    // Error 1045 is not one to retry: a single client run ends the start.
    f->launcher->onRun = [&clientRuns](const LaunchCall&) {
        ++clientRuns;
        return RunResult{1, kAccessDenied};
    };
    QCOMPARE(startDatabaseSafely(f->controller), 0);
    QCOMPARE(clientRuns, 1);
}

void TestStackDatabase::serverThatExitsAtOnceGetsThePortMessageAtTheDeadline() {
    f->portOpen = false;
    // Every server the fake launches exits at once with code 1.
    f->launcher->prepare = [](FakeProcess& p) { p.finish(1); };
    QList<QPair<ServiceState, QString>> seen;
    // Records each state together with the lastError at that moment, to check the order of the
    // messages.
    connect(&f->controller.db, &ManagedService::stateChanged, this,
            [&](ServiceState s) { seen << qMakePair(s, f->controller.db.lastError.value_or(QString())); });

    QCOMPARE(startAllSafely(f->controller), 1);

    const QString abnormal = QStringLiteral("Dừng bất thường (mã 1)");
    const QString port = QStringLiteral("MariaDB không mở cổng 3417 (cổng đang bị chương trình khác dùng?).");
    // The abnormal-exit message must appear, and appear before the last change, which carries the
    // port message after the 200 ms deadline.
    QVERIFY2(seen.contains(qMakePair(ServiceState::failed, abnormal)), "the server's death is shown first");
    QCOMPARE(toString(seen.last().first), toString(ServiceState::failed));
    QCOMPARE(seen.last().second, port);
    QVERIFY(seen.indexOf(qMakePair(ServiceState::failed, abnormal)) < seen.size() - 1);
    // The probing continues after the server's death, up to the deadline.
    QVERIFY2(f->probes > 1, "the probe goes on until the deadline");
    // Only the database server was ever launched: the web server is not started.
    QCOMPARE(f->launcher->starts.size(), 1);
    QCOMPARE(toString(f->controller.web.state), toString(ServiceState::stopped));
}

// The port stays open and the client succeeds, yet the result is a failure, because the server's
// own exit decides the outcome.
void TestStackDatabase::serverGoneWhileSomethingElseHoldsThePort() {
    // A stale server answers on the port and accepts the provisioning, while ours dies.
    QVERIFY(QDir().mkpath(f->paths.dbDataDir() + "/mysql"));
    // Dies while the client talks to the other server.
    f->launcher->prepare = [](FakeProcess& p) { p.finish(1); };

    QCOMPARE(startDatabaseSafely(f->controller), 0);
    QCOMPARE(toString(f->controller.db.state), toString(ServiceState::failed));
    QCOMPARE(f->controller.db.lastError, std::optional<QString>("Dừng bất thường (mã 1)"));

    // startAll tries the database again, fails again, and never reaches the web server.
    QCOMPARE(startAllSafely(f->controller), 1);
    QCOMPARE(f->launcher->starts.size(), 2); // the database server twice, never the web server
    QCOMPARE(f->launcher->starts[1].program, f->paths.mariadbd());
}

void TestStackDatabase::startAllEndsQuietlyWhenTheInitToolCannotRun() {
    // Every run throws, so the install tool cannot run and no server is ever started.
    f->launcher->onRun = [](const LaunchCall&) -> RunResult { throw LaunchError("no such program"); };
    QCOMPARE(startAllSafely(f->controller), 1);
    QCOMPARE(toString(f->controller.db.state), toString(ServiceState::failed));
    QCOMPARE(f->controller.db.lastError,
             std::optional<QString>("Không tạo được cơ sở dữ liệu cục bộ: no such program"));
    // startAll still finishes without an exception and launches nothing.
    QVERIFY(f->launcher->starts.isEmpty());
    QCOMPARE(toString(f->controller.web.state), toString(ServiceState::stopped));
}

namespace {

// The server's log line that sends the start down the healing path.
const QString kAriaFailed = QStringLiteral(
    "2025-03-01  8:15:02 0 [ERROR] mariadbd: Aria recovery failed. Please run aria_chk -r on all "
    "Aria tables (*.MAI) and delete all aria_log.######## files");

// Creates the parent folders and a one-byte file.
void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

} // namespace

// failingStarts counts how many server launches end with the Aria failure line.
void TestStackDatabase::serverEndingOverDamagedSystemTablesIsHealedOnce_data() {
    QTest::addColumn<int>("failingStarts"); // starts whose server ends naming the damage
    QTest::addColumn<int>("ariaChkCode");
    QTest::addColumn<QString>("message"); // "" when it comes up
    const QString tried = QStringLiteral("MariaDB không khởi động được dù đã thử sửa các bảng hệ thống: ");
    // The first server fails, the repair runs, and the second server comes up.
    QTest::newRow("healed: running") << 1 << 0 << "";
    // Both servers fail; the second failure is not healed again and gives the final message with
    // the server's line.
    QTest::newRow("second failure is final") << 2 << 0 << tried + kAriaFailed;
    // aria_chk exits with code 2, so no second server is launched, and its output line is the
    // message.
    QTest::newRow("aria_chk fails") << 1 << 2 << tried + "aria_chk: Aria table is beyond repair";
}

void TestStackDatabase::serverEndingOverDamagedSystemTablesIsHealedOnce() {
    QFETCH(int, failingStarts);
    QFETCH(int, ariaChkCode);
    QFETCH(QString, message);
    const QString data = f->paths.dbDataDir();
    // The three Aria log files must be moved aside, ibdata1 must stay, and only the .MAI files
    // under mysql go to aria_chk.
    for (const QString& name : {"aria_log.00000001", "aria_log.00000002", "aria_log_control", "ibdata1",
                                "mysql/global_priv.MAI", "mysql/global_priv.MAD", "mysql/db.MAI"}) {
        touch(data + "/" + name);
    }
    int starts = 0;
    // For each failing launch, the two lines and the exit are queued with a zero-delay timer, so
    // they arrive after the launch call has returned.
    f->launcher->prepare = [&starts, failingStarts](FakeProcess& p) {
        if (++starts <= failingStarts) {
            QTimer::singleShot(0, &p, [&p] {
                p.say(QStringLiteral("[Note] mariadbd: Aria engine: starting recovery"));
                p.say(kAriaFailed);
                p.finish(1);
            });
        }
    };
    f->portOpen = false; // a server that ended never opens it; the one after the repair does
    // Only a server launched after the failing ones sees the port open.
    f->controller.tcpProbe = [fx = f.get(), &starts, failingStarts](QString, int) {
        ++fx->probes;
        return answer(starts > failingStarts);
    };
    // A 20 s limit keeps the port deadline out of the way, so the failing server's exit is what
    // ends the wait.
    f->controller.limits.databasePort = std::chrono::seconds(20); // only the server's end ends the wait
    // aria_chk fails only when ariaChkCode is non-zero; every other run succeeds with no output.
    f->launcher->onRun = [fx = f.get(), ariaChkCode](const LaunchCall& call) {
        if (call.program == fx->paths.ariaChk() && ariaChkCode != 0) {
            return RunResult{ariaChkCode, QStringLiteral("aria_chk: Aria table is beyond repair\n")};
        }
        return RunResult{};
    };

    // While it heals, the database is still starting: "Lỗi" is published only when the
    // repair has failed, once, with why.
    QList<ServiceState> states;
    // The connection lives only as long as this local object, so it is dropped when the test
    // function ends.
    const QObject listening;
    connect(&f->controller.db, &ManagedService::stateChanged, &listening,
            [&states](ServiceState state) { states << state; });
    QCOMPARE(startDatabaseSafely(f->controller), message.isEmpty() ? 1 : 0);
    QCOMPARE(f->controller.db.lastError.value_or(QString()), message);
    // failed is published at most once, and only when the repair did not help; while healing, the
    // state does not pass through failed.
    QCOMPARE(states.count(ServiceState::failed), message.isEmpty() ? 0 : 1);
    QCOMPARE(toString(states.last()),
             toString(message.isEmpty() ? ServiceState::running : ServiceState::failed));
    // Healed once at most: two servers launched, one aria_chk run over the mysql tables.
    QCOMPARE(f->launcher->starts.size(), ariaChkCode == 0 ? 2 : 1);
    QList<LaunchCall> checks;
    for (const LaunchCall& r : f->launcher->runs) {
        if (r.program == f->paths.ariaChk()) {
            checks << r;
        }
    }
    QCOMPARE(checks.size(), 1);
    // aria_chk gets -r, then the .MAI paths in native separators, db.MAI before global_priv.MAI.
    QCOMPARE(checks[0].arguments, (QStringList{"-r", QDir::toNativeSeparators(data + "/mysql/db.MAI"),
                                               QDir::toNativeSeparators(data + "/mysql/global_priv.MAI")}));
    // The Aria logs went aside, into a dated folder beside the data folder; nothing else moved.
    const QStringList aside =
        QDir(f->paths.dataDir()).entryList({QStringLiteral("mariadb-aria-log-*")}, QDir::Dirs);
    // The move leaves exactly one mariadb-aria-log-* folder beside the data folder.
    QCOMPARE(aside.size(), 1);
    // The moved folder holds only the Aria logs and their control file.
    QCOMPARE(QDir(f->paths.dataDir() + "/" + aside.first()).entryList(QDir::Files),
             (QStringList{"aria_log.00000001", "aria_log.00000002", "aria_log_control"}));
    QVERIFY(QFileInfo::exists(data + "/ibdata1"));
    QVERIFY(std::find(
                f->controller.logLines.begin(), f->controller.logLines.end(),
                QStringLiteral("[mariadb] Bảng hệ thống của MariaDB bị hỏng (thường do mất điện hoặc máy bị "
                               "tắt ngang): đang tự sửa…")) != f->controller.logLines.end());
    if (message.isEmpty()) {
        // The repaired tables are rewritten by the server first, with the provisioning.
        const LaunchCall& provision = f->launcher->runs.back();
        QCOMPARE(provision.program, f->paths.mariadbClient());
        // The repair statement comes first, naming both repaired tables, and the usual
        // provisioning SQL follows it unchanged.
        QVERIFY(provision.control.input->startsWith("REPAIR TABLE mysql.`db`, mysql.`global_priv`;\n"));
        QVERIFY(provision.control.input->endsWith(provisionSql(f->config)));
    }
}

// clientError is the client's output, serverLine is a line the server logs, and repairHelps
// decides whether the client run after the repair succeeds.
void TestStackDatabase::provisioningRepairsANamedTableOnce_data() {
    QTest::addColumn<QString>("clientError");
    QTest::addColumn<QString>("serverLine");
    QTest::addColumn<QString>("table"); // "" when nothing is repaired
    QTest::addColumn<bool>("repairHelps");
    // The client error itself names the table in quotes.
    QTest::newRow("the client names it")
        << "ERROR 1034 (HY000) at line 3: Index for table 'global_priv' is corrupt; try to repair it"
        << ""
        << "global_priv" << true;
    // The client error names no table, so the table is taken from the server's log line, which
    // names mysql/global_priv.MAI.
    QTest::newRow("only the server names it")
        << "ERROR 1396 (HY000) at line 3: Operation ALTER USER failed for 'pos'@'127.0.0.1'"
        << R"(2025-03-01  8:15:02 4 [ERROR] mariadbd: Got error '176 "Read page with wrong checksum"' for './mysql/global_priv.MAI')"
        << "global_priv" << true;
    // The table comes from ./mysql/db; the repair is tried once, and the client's error becomes
    // the message.
    QTest::newRow("marked as crashed, still failing after the repair")
        << "ERROR 145 (HY000) at line 4: Table './mysql/db' is marked as crashed and should be repaired"
        << ""
        << "db" << false;
    // No table is named, so there is no repair and a single client run.
    QTest::newRow("a failure that names no table") << kAccessDenied << ""
                                                   << "" << false;
}

void TestStackDatabase::provisioningRepairsANamedTableOnce() {
    QFETCH(QString, clientError);
    QFETCH(QString, serverLine);
    QFETCH(QString, table);
    QFETCH(bool, repairHelps);
    QVERIFY(QDir().mkpath(f->paths.dbDataDir() + "/mysql")); // installed
    // Lines the fake server writes to its output.
    f->launcher->lines = serverLine.isEmpty() ? QStringList{} : QStringList{serverLine};
    int clientRuns = 0;
    f->launcher->onRun = [&clientRuns, clientError, repairHelps](const LaunchCall&) {
        ++clientRuns;
        // The first client run always fails; later runs fail too unless repairHelps.
        return clientRuns == 1 || !repairHelps ? RunResult{1, clientError + "\n"} : RunResult{0, {}};
    };
    // The server's line comes before the provisioning does.
    f->controller.tcpProbe = [fx = f.get(), needLine = !serverLine.isEmpty()](QString, int) {
        // When a server line is expected, the port opens only after the log holds it, so the line
        // is known before provisioning runs.
        return answer(!needLine || !fx->controller.logLines.empty());
    };

    // The start succeeds only when a table was named and its repair helped.
    const bool up = table.isEmpty() ? false : repairHelps;
    QCOMPARE(startDatabaseSafely(f->controller), up ? 1 : 0);
    QCOMPARE(clientRuns, table.isEmpty() ? 1 : 2);
    if (!table.isEmpty()) {
        // The second client run's input is REPAIR TABLE on the named table, followed by the usual
        // provisioning SQL.
        QCOMPARE(f->launcher->runs.back().control.input,
                 std::optional<QString>("REPAIR TABLE mysql.`" + table + "`;\n" + provisionSql(f->config)));
    }
    if (!up) {
        QCOMPARE(f->controller.db.lastError,
                 std::optional<QString>("Không tạo được tài khoản CSDL cho ứng dụng: " + clientError));
    }
}

// Runs the tests under a QCoreApplication, whose event loop carries the timers and coroutines
// above.
QTEST_GUILESS_MAIN(TestStackDatabase)
#include "tst_stack_database.moc"
