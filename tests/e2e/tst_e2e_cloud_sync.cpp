// The cloud synchronisation as the shop runs it: the real executable, headless, with its
// local MariaDB and the reference web server, and a second MariaDB server on loopback as
// the cloud. The manager's cloud settings must reach the web server's background push;
// an order written locally must arrive in the cloud; a manual run through the manager's own
// controller must report in the operator's words, a dry run must write nothing, and a cloud
// that goes away must show as offline both in the status file and in a manual run.

#include "app/application.h"
#include "manager_run.h"
#include "process_table.h"

#include <memory>
#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <set>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace marlune;
using namespace marlune::test;

namespace {

// The background push runs this often (test-only override of the minutes).
constexpr int kIntervalMs = 4000;

const QString kWebRunning = QStringLiteral("[trạng thái] web: Đang chạy");
// The web server's line at the end of every background turn that copied or failed.
const QString kTurnPrefix = QStringLiteral("[web] [đồng bộ nền] ");

const QString kCloudDb = QStringLiteral("pos_cloud");
const QString kCloudUser = QStringLiteral("cloud_user");
// Spaces and Vietnamese letters: it travels to node and on to the cloud server unchanged.
const QString kCloudPassword = QStringLiteral("mật khẩu mây 9");
const QString kCloudRootPassword = QStringLiteral("cloud-root-1");

const QString kDbUser = QStringLiteral("pos_app");
const QString kDbPassword = QStringLiteral("app-pass-1");
const QString kDbRootPassword = QStringLiteral("root-pass-1");

struct Sql {
    int code = -1;
    QString output;
};

// One statement batch through the install folder's client, the password in MYSQL_PWD.
Sql sql(const QString& installDir, int port, const QString& user, const QString& password,
        const QString& database, const QString& statements) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MYSQL_PWD", password);
    p.setProcessEnvironment(env);
    QStringList args{"-h",
                     "127.0.0.1",
                     "-P",
                     QString::number(port),
                     "-u",
                     user,
                     "--default-character-set=utf8mb4",
                     "--batch",
                     "--skip-column-names"};
    if (!database.isEmpty()) {
        args << "-D" << database;
    }
    args << "-e" << statements;
    p.start(installDir + "/runtime/mariadb/bin/mariadb", args);
    if (!p.waitForFinished(30'000)) {
        p.kill();
        p.waitForFinished();
        return {-1, QStringLiteral("(the client did not finish)")};
    }
    const int code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return {code, QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed()};
}

// The status file whole, and what it parses to (empty when it is not a JSON object).
struct StatusFile {
    QByteArray bytes;
    QJsonObject object;
};

StatusFile readStatusFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    StatusFile s{f.readAll(), {}};
    s.object = QJsonDocument::fromJson(s.bytes).object();
    return s;
}

// A manual run's outcome, boxed in a type of this file: the coroutine templates
// instantiated for it keep internal linkage (clang 14 cannot compile vague-linkage
// coroutines under the sanitizers). `error` is set when runSync ended with an error.
struct SyncAnswer {
    bool ok = false;
    QString output;
    QString error;
};

QCoro::Task<SyncAnswer> runSyncTask(StackController& controller, QString mode, bool dryRun) {
    try {
        const SyncOutcome outcome = co_await controller.runSync(mode, dryRun);
        co_return SyncAnswer{outcome.ok, outcome.output, {}};
    } catch (const std::exception& e) {
        co_return SyncAnswer{false, {}, QString::fromUtf8(e.what())};
    } catch (...) {
        co_return SyncAnswer{false, {}, QStringLiteral("unknown error")};
    }
}

const QString kBusy = QStringLiteral("Đang có một lượt đồng bộ khác chạy");

// A manual run; one that met a background turn holding the lock is tried again.
SyncAnswer runSync(StackController& controller, const QString& mode, bool dryRun) {
    SyncAnswer answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
        answer = QCoro::waitFor(runSyncTask(controller, mode, dryRun));
        if (answer.ok || !answer.output.contains(kBusy)) {
            break;
        }
        QTest::qWait(300);
    }
    return answer;
}

// The "cloud": a MariaDB server of its own in a temporary folder, made and started with
// the install folder's runtime wrappers, ended by pid (and by the kernel if the test dies).
class CloudServer {
public:
    ~CloudServer() { stop(); }

    // Answers an empty text on success, else why it failed.
    QString start(const QString& installDir, const QString& dir, int port) {
        port_ = port;
        const QString datadir = dir + "/mariadb-data";
        QDir().mkpath(datadir);
        const QString bin = installDir + "/runtime/mariadb/bin/";
        QProcess init;
        init.setProcessChannelMode(QProcess::MergedChannels);
        init.start(bin + "mariadb-install-db", {"--datadir=" + datadir, "--password=" + kCloudRootPassword,
                                                "--port=" + QString::number(port)});
        if (!init.waitForFinished(60'000) || init.exitStatus() != QProcess::NormalExit ||
            init.exitCode() != 0) {
            return "mariadb-install-db failed: " + QString::fromUtf8(init.readAll());
        }
        server_.setProcessChannelMode(QProcess::MergedChannels);
        server_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        server_.start(bin + "mariadbd",
                      {"--no-defaults", "--datadir=" + datadir, "--port=" + QString::number(port),
                       "--bind-address=127.0.0.1", "--console", "--character-set-server=utf8mb4",
                       "--collation-server=utf8mb4_unicode_ci", "--innodb-buffer-pool-size=64M",
                       "--skip-name-resolve"});
        if (!server_.waitForStarted(10'000)) {
            return "mariadbd did not start: " + server_.errorString();
        }
        pid_ = static_cast<pid_t>(server_.processId());
        QByteArray log;
        const bool ready = QTest::qWaitFor(
            [&] {
                log += server_.readAll();
                return log.contains("ready for connections") || server_.state() == QProcess::NotRunning;
            },
            60'000);
        if (!ready || !log.contains("ready for connections")) {
            return "mariadbd is not ready:\n" + QString::fromUtf8(log);
        }
        const Sql provision = sql(installDir, port, "root", kCloudRootPassword, {},
                                  QStringLiteral("CREATE DATABASE `%1` CHARACTER SET utf8mb4;"
                                                 "CREATE USER '%2'@'127.0.0.1' IDENTIFIED BY '%3';"
                                                 "GRANT ALL PRIVILEGES ON `%1`.* TO '%2'@'127.0.0.1';")
                                      .arg(kCloudDb, kCloudUser, kCloudPassword));
        if (provision.code != 0) {
            return "cloud provisioning failed: " + provision.output;
        }
        return {};
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }

    void stop() {
        if (server_.state() != QProcess::NotRunning) {
            ::kill(pid_, SIGKILL);
            server_.waitForFinished(10'000);
        }
    }

private:
    QProcess server_;
    int port_ = 0;
    pid_t pid_ = 0;
};

} // namespace

class TestE2eCloudSync : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void managerSettingsReachTheBackgroundSync();
    void localOrderArrivesInTheCloud();
    void manualDryRunReportsAndWritesNothing();
    void cloudGoneShowsOfflineEverywhere();

private:
    Sql local(const QString& statements) {
        return sql(installDir_, dbPort_, kDbUser, kDbPassword, QStringLiteral("pos"), statements);
    }
    Sql cloud(const QString& statements) {
        return sql(installDir_, cloud_.port(), kCloudUser, kCloudPassword, kCloudDb, statements);
    }
    QString statusPath() const { return dataDir_ + "/cloud-sync-status.json"; }
    // Waits (bounded) until the status file's state is `state`.
    StatusFile waitForState(const QString& state, int timeoutMs);

    QTemporaryDir tmp_;
    QString installDir_;
    QString dataDir_;
    int dbPort_ = 0;
    int serverPort_ = 0;
    CloudServer cloud_;
    std::unique_ptr<ManagerRun> manager_;
    std::unique_ptr<Application> app_; // the manager's own wiring, in this process
};

void TestE2eCloudSync::initTestCase() {
    installDir_ = qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR");
    QVERIFY2(!installDir_.isEmpty(), "MARLUNE_TEST_INSTALL_DIR is not set");
    QVERIFY2(QFileInfo::exists(installDir_ + "/runtime/mariadb/bin/mariadbd"),
             qPrintable("no runtime in " + installDir_ + " (scripts/prepare-tests.sh BUILD_DIR)"));
    QVERIFY2(QFileInfo::exists(installDir_ + "/server/scripts/cloud-sync.js"),
             "no web server in the test install folder");
    QVERIFY(tmp_.isValid());
    // No space in the folders: Debian's mariadb-install-db cannot work in such a path.
    dataDir_ = tmp_.filePath(QStringLiteral("dữ_liệu_quán"));
    dbPort_ = freePort({});
    serverPort_ = freePort({dbPort_});
    const int cloudPort = freePort({dbPort_, serverPort_});
    const QString cloudProblem = cloud_.start(installDir_, tmp_.filePath("cloud"), cloudPort);
    QVERIFY2(cloudProblem.isEmpty(), qPrintable(cloudProblem));

    // A settings file as the operator leaves it after filling in the sync page (secrets in
    // plain text load as they are).
    QDir().mkpath(dataDir_);
    const QJsonObject cloud{{"enabled", true},  {"host", "127.0.0.1"}, {"port", cloudPort},
                            {"name", kCloudDb}, {"user", kCloudUser},  {"password", kCloudPassword},
                            {"minutes", 1}};
    const QJsonObject root{
        {"shopName", QStringLiteral("Quán thử nghiệm")},
        {"serverPort", serverPort_},
        {"dbPort", dbPort_},
        {"dbName", "pos"},
        {"dbUser", kDbUser},
        {"dbPassword", kDbPassword},
        {"dbRootPassword", kDbRootPassword},
        {"ngrok", QJsonObject{{"enabled", false}}},
        {"cloud", cloud},
        {"installToken", "token-123"},
    };
    QFile f(dataDir_ + "/config.json");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
    f.close();

    // Inherited by node through the web server's environment.
    manager_ = std::make_unique<ManagerRun>(
        installDir_, dataDir_, QStringLiteral("webHealth=60000"),
        QMap<QString, QString>{{QStringLiteral("CLOUD_SYNC_INTERVAL_MS"), QString::number(kIntervalMs)}});
    QVERIFY(manager_->started());
    QVERIFY2(manager_->waitForLine(kWebRunning, 90'000, false), qPrintable(manager_->transcript()));

    // The manager's own wiring over the same folders: settings store, controller, real
    // launcher (the application reads the two folders from the environment).
    qputenv("MARLUNE_INSTALL_DIR", installDir_.toUtf8());
    qputenv("MARLUNE_DATA_DIR", dataDir_.toUtf8());
    app_ = std::make_unique<Application>();
    app_->controller->limits.sync = std::chrono::milliseconds(60'000);
    QCOMPARE(app_->paths.syncStatusFile(), statusPath());
}

void TestE2eCloudSync::cleanupTestCase() {
    app_.reset();
    if (manager_) {
        const std::set<pid_t> children = manager_->seenChildren();
        QCOMPARE(manager_->endWith(SIGTERM, 40'000), 0);
        // The cloud password never reaches the manager's log.
        QVERIFY(!manager_->transcript().contains(kCloudPassword));
        manager_.reset();
        const bool clean = QTest::qWaitFor(
            [&] {
                // (This process carries the folder too, for the in-process controller.)
                const QList<ProcessInfo> left = processesWithEnv("MARLUNE_DATA_DIR", dataDir_);
                const bool none = std::all_of(left.begin(), left.end(),
                                              [](const ProcessInfo& p) { return p.pid == ::getpid(); });
                return none &&
                       std::none_of(children.begin(), children.end(), [](pid_t p) { return isAlive(p); });
            },
            15'000);
        QVERIFY2(clean, "a child of the manager outlived it");
    }
    cloud_.stop();
}

StatusFile TestE2eCloudSync::waitForState(const QString& state, int timeoutMs) {
    StatusFile status;
    static_cast<void>(QTest::qWaitFor(
        [&] {
            status = readStatusFile(statusPath());
            return status.object.value("state").toString() == state || !manager_->running();
        },
        timeoutMs));
    return status;
}

void TestE2eCloudSync::managerSettingsReachTheBackgroundSync() {
    // The web server starts the background push only with the cloud settings in its
    // environment; the first turn comes one interval after its start.
    const StatusFile status = waitForState("ok", 3 * kIntervalMs + 10'000);
    QVERIFY2(status.object.value("state") == "ok",
             qPrintable(QString::fromUtf8(status.bytes) + "\n" + manager_->transcript()));
    QVERIFY2(status.object.value("lastOkAt").isString(), status.bytes.constData());
    QVERIFY(QDateTime::fromString(status.object.value("lastOkAt").toString(), Qt::ISODateWithMs).isValid());
    QVERIFY(status.object.value("error").isNull());
    // The web server writes the file before its log line reaches the manager and then us.
    QVERIFY(manager_->waitForAnother(kTurnPrefix + "Xong", 0, 10'000));

    // The manager reads the same object. The file is rewritten every turn: compare with a
    // reading that did not change around the manager's.
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        const StatusFile before = readStatusFile(statusPath());
        const std::optional<QJsonObject> seen = app_->controller->syncStatus();
        const StatusFile after = readStatusFile(statusPath());
        if (before.bytes != after.bytes) {
            continue;
        }
        QVERIFY(seen.has_value());
        QCOMPARE(*seen, after.object);
        compared = true;
    }
    QVERIFY(compared);

    // The first push created the three tables in the cloud, and the record of its writer:
    // this installation, by the identity the manager handed to the web server.
    const Sql tables = cloud("SHOW TABLES");
    QCOMPARE(tables.code, 0);
    QCOMPARE(tables.output.split(u'\n'), (QStringList{"order_lines", "orders", "products", "sync_writer"}));
    QCOMPARE(cloud("SELECT install_id FROM sync_writer").output, installIdOf(app_->controller->config));
}

void TestE2eCloudSync::localOrderArrivesInTheCloud() {
    const Sql insert = local(QStringLiteral("INSERT INTO orders (code, status, total, note) "
                                            "VALUES ('E2E-1', 'paid', 45000, 'cà phê sữa đá')"));
    QVERIFY2(insert.code == 0, qPrintable(insert.output));
    const QString wanted = QStringLiteral("E2E-1\tpaid\t45000.00\tcà phê sữa đá");
    const QString query = QStringLiteral("SELECT code, status, total, note FROM orders WHERE code = 'E2E-1'");

    Sql found;
    const bool arrived = QTest::qWaitFor(
        [&] {
            found = cloud(query);
            return found.output == wanted;
        },
        3 * kIntervalMs + 5000);
    QVERIFY2(arrived, qPrintable(found.output + "\n" + manager_->transcript()));
    // Byte for byte the local row, times included.
    const QString full =
        QStringLiteral("SELECT id, code, created_at, updated_at FROM orders WHERE code = 'E2E-1'");
    QCOMPARE(cloud(full).output, local(full).output);
    // Sent, so nothing of it is waiting any more.
    QCOMPARE(local("SELECT COUNT(*) FROM sync_outbox").output, QStringLiteral("0"));
}

void TestE2eCloudSync::manualDryRunReportsAndWritesNothing() {
    // Everything below must happen between two background turns, or a turn could copy
    // the new order on its own. The next turn starts one interval after the last one
    // ended (its lastOkAt); an attempt that took too long is made again.
    const QString snapshotLocal = QStringLiteral("SELECT table_name, row_id, op, version FROM sync_outbox "
                                                 "ORDER BY table_name, row_id; SELECT * FROM sync_state");
    const QString snapshotCloud = QStringLiteral("CHECKSUM TABLE products, orders, order_lines");
    bool quiet = false;
    for (int attempt = 1; attempt <= 3 && !quiet; ++attempt) {
        const qsizetype turns = manager_->count(kTurnPrefix);
        QVERIFY2(manager_->waitForAnother(kTurnPrefix, turns, 3 * kIntervalMs),
                 qPrintable(manager_->transcript()));
        const QDateTime lastOk = QDateTime::fromString(
            readStatusFile(statusPath()).object.value("lastOkAt").toString(), Qt::ISODateWithMs);
        QVERIFY(lastOk.isValid());
        const QDateTime nextTurn = lastOk.addMSecs(kIntervalMs - 300);
        const qsizetype turnsNow = manager_->count(kTurnPrefix);

        const QString code = QStringLiteral("E2E-DRY-%1").arg(attempt);
        QCOMPARE(
            local(QStringLiteral("INSERT INTO orders (code, total) VALUES ('%1', 18000)").arg(code)).code, 0);
        const Sql localBefore = local(snapshotLocal);
        const Sql cloudBefore = cloud(snapshotCloud);
        QCOMPARE(localBefore.code, 0);
        QCOMPARE(cloudBefore.code, 0);

        const SyncAnswer answer = runSync(*app_->controller, "push", true);

        const Sql localAfter = local(snapshotLocal);
        const Sql cloudAfter = cloud(snapshotCloud);
        const Sql inCloud = cloud(QStringLiteral("SELECT COUNT(*) FROM orders WHERE code = '%1'").arg(code));
        if (QDateTime::currentDateTimeUtc() >= nextTurn || manager_->count(kTurnPrefix) != turnsNow) {
            qInfo("attempt %d overlapped a background turn; again", attempt);
            continue;
        }
        quiet = true;

        QVERIFY2(answer.error.isEmpty(), qPrintable(answer.error));
        QVERIFY2(answer.ok, qPrintable(answer.output));
        const QString target = QStringLiteral("127.0.0.1:%1/%2").arg(cloud_.port()).arg(kCloudDb);
        // The loopback cloud offers no TLS, and the run says so.
        QCOMPARE(answer.output, QStringLiteral("Chạy thử (không ghi gì): đẩy dữ liệu lên CSDL đám mây %1\n"
                                               "Cảnh báo: kết nối không mã hóa — CSDL đám mây không hỗ trợ "
                                               "TLS, dữ liệu đi qua mạng ở dạng đọc được.\n"
                                               "- products: sẽ gửi 0 dòng, sẽ xoá 0 dòng\n"
                                               "- orders: sẽ gửi 1 dòng, sẽ xoá 0 dòng\n"
                                               "- order_lines: sẽ gửi 0 dòng, sẽ xoá 0 dòng\n"
                                               "Chạy thử xong: sẽ gửi 1 dòng, sẽ xoá 0 dòng.")
                                    .arg(target));
        // Nothing written on either side: the order is still waiting to be sent.
        QCOMPARE(inCloud.output, QStringLiteral("0"));
        QCOMPARE(cloudAfter.output, cloudBefore.output);
        QCOMPARE(localAfter.output, localBefore.output);
        QVERIFY2(localBefore.output.startsWith("orders\t"), qPrintable(localBefore.output));

        // And the next background turn sends it.
        const bool sent = QTest::qWaitFor(
            [&] {
                return cloud(QStringLiteral("SELECT COUNT(*) FROM orders WHERE code = '%1'").arg(code))
                           .output == "1";
            },
            3 * kIntervalMs);
        QVERIFY(sent);
    }
    QVERIFY2(quiet, "every attempt overlapped a background turn");
}

void TestE2eCloudSync::cloudGoneShowsOfflineEverywhere() {
    const StatusFile okStatus = readStatusFile(statusPath());
    QCOMPARE(okStatus.object.value("state").toString(), QStringLiteral("ok"));
    cloud_.stop();

    const StatusFile status = waitForState("offline", 3 * kIntervalMs + 5000);
    QVERIFY2(status.object.value("state") == "offline",
             qPrintable(QString::fromUtf8(status.bytes) + "\n" + manager_->transcript()));
    // The last success is kept through the failure.
    QVERIFY(status.object.value("lastOkAt").isString());
    QVERIFY(status.object.value("lastOkAt").toString() >= okStatus.object.value("lastOkAt").toString());
    const QString reason = status.object.value("error").toString();
    QVERIFY2(
        reason.contains(QStringLiteral("Không kết nối được CSDL đám mây 127.0.0.1:%1").arg(cloud_.port())),
        qPrintable(reason));
    QCOMPARE(app_->controller->syncStatus().value_or(QJsonObject{}).value("state").toString(),
             QStringLiteral("offline"));

    const SyncAnswer answer = runSync(*app_->controller, "push", false);
    QVERIFY2(answer.error.isEmpty(), qPrintable(answer.error));
    QVERIFY(!answer.ok);
    QVERIFY(!answer.output.isEmpty());
    // The script's own words, with the reason.
    const QString expected =
        QStringLiteral("Đồng bộ không thành công: Không kết nối được CSDL đám mây 127.0.0.1:%1")
            .arg(cloud_.port());
    QVERIFY2(answer.output.startsWith(expected), qPrintable(answer.output));
    QVERIFY(!answer.output.contains(kCloudPassword));
}

QTEST_GUILESS_MAIN(TestE2eCloudSync)
#include "tst_e2e_cloud_sync.moc"
