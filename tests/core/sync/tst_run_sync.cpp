/*
 * Tests StackController::runSync and syncStatus in a temporary install folder. There,
 * runtime/node/node links to the machine's node and the cloud sync script is a short JavaScript
 * written by each test. attempt turns the coroutine into a SyncResult: an outcome on normal
 * return, or the message of any std::exception. Fixture::run waits for it synchronously. The
 * checks cover: incomplete cloud settings refusing without launching; arguments, environment,
 * working directory and output trimming; the exit code deciding ok; a script ended at its time
 * limit; a missing node as an error; and parsing of the status file.
 */
#include "core/stack/stack_controller.h"
#include "support/test_wait.h"

#include <csignal>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace std::chrono_literals;

namespace {

// Exactly one side is meaningful: outcome when runSync returned, error when it threw.
struct SyncResult {
    std::optional<SyncOutcome> outcome;
    QString error;
};

QCoro::Task<SyncResult> attempt(StackController* c, QString mode, bool dryRun, bool full) {
    try {
        // The co_await sits inside try, so exceptions raised after a suspension still reach the
        // catch.
        co_return SyncResult{co_await c->runSync(mode, dryRun, full), {}};
    } catch (const std::exception& e) {
        co_return SyncResult{std::nullopt, QString::fromUtf8(e.what())};
    }
}

// An install folder whose runtime/node/node is the machine's node and whose
// server/scripts/cloud-sync.js is a stand-in that reports what it was given.
struct Fixture {
    // Declared before paths, because members are initialised in declaration order and paths is
    // built from these two directories.
    QTemporaryDir install;
    QTemporaryDir data;
    AppConfig config = AppConfig::fresh();
    InstallPaths paths{hostOs(), install.path(), data.path()};
    ConfigStore store{paths};
    std::unique_ptr<StackController> controller;

    explicit Fixture(const QByteArray& script) {
        QDir().mkpath(install.path() + "/runtime/node");
        QDir().mkpath(install.path() + "/server/scripts");
        // A symlink to the node found on PATH, placed where paths.node() expects it.
        QFile::link(QStandardPaths::findExecutable(QStringLiteral("node")), paths.node());
        QFile f(paths.cloudSyncScript());
        f.open(QIODevice::WriteOnly);
        f.write(script);
        f.close();
        // Port 0 and a password with surrounding spaces are chosen so the tests can check that
        // both are passed through untouched.
        config.cloud = CloudConfig{false,
                                   QStringLiteral("cloud.example"),
                                   0,
                                   QStringLiteral("shopdb"),
                                   QStringLiteral("u"),
                                   QStringLiteral("  mật khẩu  "),
                                   5};
        // The controller is built last, after config.cloud has been filled in.
        controller = std::make_unique<StackController>(config, paths, store);
    }

    SyncResult run(const QString& mode, bool dryRun = false, bool full = false) {
        return test::wait(attempt(controller.get(), mode, dryRun, full));
    }
};

// Prints its arguments, its working directory and the cloud variables as JSON.
const QByteArray kReporter = R"(
const keys = ['CLOUD_DB_HOST','CLOUD_DB_PORT','CLOUD_DB_NAME','CLOUD_DB_USER','CLOUD_DB_PASSWORD',
              'CLOUD_SYNC_ENABLED','CLOUD_SYNC_STATUS_FILE','DB_PASSWORD','PORT','INSTALL_ID'];
const env = {};
for (const k of keys) env[k] = process.env[k] ?? null;
process.stdout.write('\n  ' + JSON.stringify({args: process.argv.slice(2), cwd: process.cwd(), env}) + '  \n\n');
)";

} // namespace

class TestRunSync : public QObject {
    Q_OBJECT
private slots:
    void incompleteSettingsStartNothing_data();
    void incompleteSettingsStartNothing();
    void argumentsEnvironmentAndOutput_data();
    void argumentsEnvironmentAndOutput();
    void exitCodeDecides();
    void scriptPastItsLimitIsEnded();
    void missingNodeIsAnError();
    void status_data();
    void status();
};

void TestRunSync::incompleteSettingsStartNothing_data() {
    QTest::addColumn<QString>("empty");
    QTest::newRow("host") << "host";
    QTest::newRow("name") << "name";
    QTest::newRow("user") << "user";
    QTest::newRow("password") << "password";
}

void TestRunSync::incompleteSettingsStartNothing() {
    QFETCH(QString, empty);
    // The stand-in would leave a mark if it ran.
    Fixture fx("require('fs').writeFileSync(process.argv[1] + '.ran', 'x');");
    fx.config.cloud.enabled = true; // the switch plays no part
    if (empty == "host")
        fx.config.cloud.host.clear();
    if (empty == "name")
        fx.config.cloud.name.clear();
    if (empty == "user")
        fx.config.cloud.user.clear();
    if (empty == "password")
        fx.config.cloud.password.clear();
    // Any single empty field yields ok false with a fixed message as output, not an exception.
    const SyncResult r = fx.run(QStringLiteral("push"));
    QVERIFY(r.outcome);
    QVERIFY(!r.outcome->ok);
    QCOMPARE(r.outcome->output, QStringLiteral("Chưa nhập đủ thông tin CSDL Hostinger."));
    // The script never ran, and nothing was logged.
    QVERIFY(!QFile::exists(fx.paths.cloudSyncScript() + ".ran"));
    QVERIFY(fx.controller->logLines.empty());
}

void TestRunSync::argumentsEnvironmentAndOutput_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("dryRun");
    QTest::addColumn<bool>("full");
    QTest::addColumn<QStringList>("args");
    // Mode comes first, then --dry-run, then --full, each added only when its flag is set.
    QTest::newRow("push") << "push" << false << false << QStringList{"push"};
    QTest::newRow("push dry run") << "push" << true << false << QStringList{"push", "--dry-run"};
    QTest::newRow("pull full") << "pull" << false << true << QStringList{"pull", "--full"};
    QTest::newRow("both flags in order")
        << "push" << true << true << QStringList{"push", "--dry-run", "--full"};
    // The mode reaches the script as one argument, unchanged and not split.
    QTest::newRow("mode passed as it is") << "Push; rm" << false << false << QStringList{"Push; rm"};
}

void TestRunSync::argumentsEnvironmentAndOutput() {
    QFETCH(QString, mode);
    QFETCH(bool, dryRun);
    QFETCH(bool, full);
    QFETCH(QStringList, args);
    Fixture fx(kReporter);
    qputenv("PORT", "1"); // the manager's own variable is overridden by the settings
    const SyncResult r = fx.run(mode, dryRun, full);
    // Unset right after the run so later rows start without it.
    qunsetenv("PORT");
    QVERIFY2(r.outcome, qPrintable(r.error));
    QVERIFY(r.outcome->ok);
    // Output trimmed at both ends.
    QVERIFY(r.outcome->output.startsWith('{') && r.outcome->output.endsWith('}'));
    const QJsonObject o = QJsonDocument::fromJson(r.outcome->output.toUtf8()).object();
    QStringList got;
    for (const auto& v : o["args"].toArray()) {
        got << v.toString();
    }
    QCOMPARE(got, args);
    // Both sides are canonicalised, so symlinked temporary paths still compare equal.
    QCOMPARE(QDir(o["cwd"].toString()).canonicalPath(), QDir(fx.paths.serverDir()).canonicalPath());
    const QJsonObject env = o["env"].toObject();
    QCOMPARE(env["CLOUD_DB_HOST"].toString(), QStringLiteral("cloud.example"));
    QCOMPARE(env["CLOUD_DB_PORT"].toString(), QStringLiteral("0")); // port 0 still counts as complete
    QCOMPARE(env["CLOUD_DB_NAME"].toString(), QStringLiteral("shopdb"));
    QCOMPARE(env["CLOUD_DB_USER"].toString(), QStringLiteral("u"));
    QCOMPARE(env["CLOUD_DB_PASSWORD"].toString(), QStringLiteral("  mật khẩu  "));
    // The web server's environment underneath: background sync off here, status file always.
    QVERIFY(env["CLOUD_SYNC_ENABLED"].isNull());
    // Set even though background sync is off.
    QCOMPARE(env["CLOUD_SYNC_STATUS_FILE"].toString(), fx.paths.syncStatusFile());
    QCOMPARE(env["DB_PASSWORD"].toString(), fx.config.dbPassword);
    QCOMPARE(env["PORT"].toString(), QStringLiteral("3000"));
    // The installation's identity, which the cloud records as its writer.
    QCOMPARE(env["INSTALL_ID"].toString(), installIdOf(fx.config));
}

void TestRunSync::exitCodeDecides() {
    // Exit 0 with no output is success with an empty output.
    Fixture silent("process.exit(0);");
    const SyncResult ok = silent.run(QStringLiteral("push"));
    QVERIFY(ok.outcome && ok.outcome->ok);
    QCOMPARE(ok.outcome->output, QString());

    // With exit 1, stdout and stderr come back joined by a newline and ok is false.
    Fixture failing("console.log('Đã chép 3 dòng'); console.error('Không kết nối được CSDL Hostinger'); "
                    "process.exit(1);");
    const SyncResult bad = failing.run(QStringLiteral("push"));
    QVERIFY(bad.outcome);
    QVERIFY(!bad.outcome->ok);
    QCOMPARE(bad.outcome->output, QStringLiteral("Đã chép 3 dòng\nKhông kết nối được CSDL Hostinger"));
}

void TestRunSync::scriptPastItsLimitIsEnded() {
    // The stand-in writes its pid and then never ends.
    Fixture fx("require('fs').writeFileSync(process.argv[1] + '.pid', String(process.pid)); setInterval(() "
               "=> {}, 1000);");
    // The script never ends, so the 1500 ms limit has to stop it.
    fx.controller->limits.sync = 1500ms;
    const SyncResult r = fx.run(QStringLiteral("push"));
    // Running past the limit is an exception carrying "did not finish", not an outcome with ok
    // false.
    QVERIFY(!r.outcome);
    QVERIFY2(r.error.contains("did not finish"), qPrintable(r.error));
    QFile pidFile(fx.paths.cloudSyncScript() + ".pid");
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const int pid = pidFile.readAll().toInt();
    QVERIFY(pid > 0);
    // Gone, not left behind holding the sync lock (::kill with 0 only asks whether it exists).
    QVERIFY(::kill(pid, 0) != 0);
}

void TestRunSync::missingNodeIsAnError() {
    Fixture fx(kReporter);
    // Removing the link makes the launch fail, which surfaces as an exception.
    QFile::remove(fx.paths.node());
    const SyncResult r = fx.run(QStringLiteral("push"));
    QVERIFY(!r.outcome);
    QVERIFY(!r.error.isEmpty());
}

void TestRunSync::status_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("state");
    // Extra keys are kept and the object counts as present.
    QTest::newRow("object") << QByteArray(
                                   R"({"state":"ok","lastOkAt":"2026-12-15T08:00:00Z","error":null,"x":1})")
                            << true << "ok";
    // An empty object is still present, with an empty state.
    QTest::newRow("empty object") << QByteArray("{}") << true << "";
    // Anything that is not a JSON object, including an empty or truncated file, gives nullopt.
    QTest::newRow("array") << QByteArray("[1]") << false << "";
    QTest::newRow("number") << QByteArray("5") << false << "";
    QTest::newRow("empty file") << QByteArray() << false << "";
    QTest::newRow("not json") << QByteArray("{\"state\":") << false << "";
    QTest::newRow("no file") << QByteArray("<none>") << false << "";
}

void TestRunSync::status() {
    QFETCH(QByteArray, content);
    QFETCH(bool, present);
    QFETCH(QString, state);
    // Empty script: syncStatus only reads the status file and never runs the script.
    Fixture fx("");
    if (content != "<none>") {
        QFile f(fx.paths.syncStatusFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The QFile is closed when the if block ends, so the content is on disk before syncStatus
        // reads it.
        f.write(content);
    }
    const std::optional<QJsonObject> s = fx.controller->syncStatus();
    QCOMPARE(s.has_value(), present);
    if (present) {
        QCOMPARE(s->value("state").toString(), state);
    }
    // Reading the status logs nothing, even for unusable content.
    QVERIFY(fx.controller->logLines.empty());
}

QTEST_GUILESS_MAIN(TestRunSync)
#include "tst_run_sync.moc"
