// The manager as a user runs it: the real executable, headless, with the real MariaDB
// (through the install folder's runtime wrappers) and the reference web server, on free
// loopback ports, from an empty data folder.

#include "manager_run.h"
#include "process_table.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <set>
#include <signal.h>
#include <unistd.h>

using namespace marlune::test;

namespace {

const QString kFirstRunLine = QStringLiteral("[mariadb] tạo cơ sở dữ liệu lần đầu…");
const QString kDbRunning = QStringLiteral("[trạng thái] mariadb: Đang chạy");
const QString kWebRunning = QStringLiteral("[trạng thái] web: Đang chạy");
const QString kWebState = QStringLiteral("[trạng thái] web:");

struct Settings {
    int serverPort = 0;
    int dbPort = 0;
    QString dbUser = QStringLiteral("pos_app");
    QString dbPassword = QStringLiteral("app-pass-1");
    QString dbRootPassword = QStringLiteral("root-pass-1");
};

// A settings file as the manager would find it (secrets in plain text load as they are).
void writeSettings(const QString& dataDir, const Settings& s) {
    QDir().mkpath(dataDir);
    QJsonObject ngrok{{"enabled", false}};
    QJsonObject root{
        {"shopName", QStringLiteral("Quán thử nghiệm")},
        {"serverPort", s.serverPort},
        {"dbPort", s.dbPort},
        {"dbName", "pos"},
        {"dbUser", s.dbUser},
        {"dbPassword", s.dbPassword},
        {"dbRootPassword", s.dbRootPassword},
        {"ngrok", ngrok},
        {"autoStartServices", false}, // headless starts the stack regardless
        {"installToken", "token-123"},
    };
    QFile f(dataDir + "/config.json");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QJsonDocument(root).toJson());
}

} // namespace

class TestE2eStack : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void firstStartBringsUpTheWholeStack();
    void secondStartSkipsInitialisationAndWebGivesUpAfterSixDeaths();
    void killedManagerTakesItsChildrenAlong();
    void wrongRootPasswordFailsProvisioning();
    void serverThatExitsAtOnceLeavesDbFailed();
    void settingsThatCannotBeStoredEndStartUp();
    void stopDuringFirstRunInitialisationThenCleanStart();

private:
    int health();
    // Every process that carries this test's data folder in its environment, ended by pid.
    QList<ProcessInfo> leftovers(const QString& dataDir);
    bool waitNoLeftovers(const QString& dataDir, const std::set<pid_t>& children);

    QTemporaryDir tmp_;
    QString installDir_;
    QString dataDir_; // shared by the tests that follow the first start
    Settings settings_;
    QNetworkAccessManager nam_;
};

void TestE2eStack::initTestCase() {
    installDir_ = qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR");
    QVERIFY2(!installDir_.isEmpty(), "MARLUNE_TEST_INSTALL_DIR is not set");
    QVERIFY2(QFileInfo::exists(installDir_ + "/runtime/mariadb/bin/mariadbd"),
             qPrintable("no runtime in " + installDir_ + " (scripts/prepare-tests.sh BUILD_DIR)"));
    QVERIFY2(QFileInfo::exists(installDir_ + "/server/app.js"), "no web server in the test install folder");
    QVERIFY(tmp_.isValid());
    // Vietnamese letters in the data folder. (No space: Debian's mariadb-install-db cannot
    // create the database files in a path that holds one.)
    dataDir_ = tmp_.filePath(QStringLiteral("dữ_liệu_quán"));
    settings_.dbPort = freePort({});
    settings_.serverPort = freePort({settings_.dbPort});
}

void TestE2eStack::cleanup() {
    // Nothing of a test may outlive it, whatever the test's outcome.
    for (const QString& dir : {dataDir_, tmp_.filePath("unusable"), tmp_.filePath("first-run-stop")}) {
        for (const ProcessInfo& p : processesWithEnv("MARLUNE_DATA_DIR", dir)) {
            ::kill(p.pid, SIGKILL);
        }
    }
}

int TestE2eStack::health() {
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(settings_.serverPort)));
    QNetworkReply* reply = nam_.get(request);
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10'000)) {
        reply->abort();
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

QList<ProcessInfo> TestE2eStack::leftovers(const QString& dataDir) {
    return processesWithEnv("MARLUNE_DATA_DIR", dataDir);
}

bool TestE2eStack::waitNoLeftovers(const QString& dataDir, const std::set<pid_t>& children) {
    return QTest::qWaitFor(
        [&] {
            if (!leftovers(dataDir).isEmpty()) {
                return false;
            }
            return std::none_of(children.begin(), children.end(), [](pid_t p) { return isAlive(p); });
        },
        15'000);
}

void TestE2eStack::firstStartBringsUpTheWholeStack() {
    writeSettings(dataDir_, settings_);
    ManagerRun run(installDir_, dataDir_, QStringLiteral("webHealth=60000"));
    QVERIFY(run.started());

    QVERIFY2(run.waitForLine(kWebRunning, 90'000), qPrintable(run.transcript()));
    const QStringList& lines = run.lines();
    const qsizetype firstRun = lines.indexOf(kFirstRunLine);
    const qsizetype dbRunning = lines.indexOf(kDbRunning);
    const qsizetype webRunning = lines.indexOf(kWebRunning);
    QVERIFY2(firstRun >= 0, qPrintable(run.transcript()));
    QVERIFY(firstRun < dbRunning && dbRunning < webRunning);
    // The database's own output reaches the log behind its prefix, and so does the web server's.
    QVERIFY(run.hasLineStartingWith("[mariadb] "));
    QVERIFY(run.hasLineStartingWith("[web] "));
    // The web server answers only when it can query the database as the provisioned account.
    QCOMPARE(health(), 200);

    // The root password never reaches the log.
    for (const QString& l : lines) {
        QVERIFY2(!l.contains(settings_.dbRootPassword), qPrintable(l));
    }

    const pid_t mariadbd = run.child("--datadir=");
    const pid_t node = run.child("app.js");
    QVERIFY(mariadbd > 0 && node > 0);
    // A Ctrl-C in the manager's terminal reaches the manager only, not its children: they
    // are stopped in order by the manager.
    for (const ProcessInfo& p : childrenOf(run.pid())) {
        QVERIFY2(p.pgid != ::getpgid(run.pid()), qPrintable(p.commandLine));
    }

    QCOMPARE(run.endWith(SIGTERM, 40'000), 0);
    QVERIFY(run.hasLine("[trạng thái] mariadb: Đã dừng"));
    QVERIFY(run.hasLine("[trạng thái] web: Đã dừng"));
    // Asked, not killed: the web server heard SIGTERM, the database root's SHUTDOWN.
    QVERIFY2(run.hasLine("[web] dừng (SIGTERM)"), qPrintable(run.transcript()));
    QVERIFY2(std::any_of(run.lines().begin(), run.lines().end(),
                         [](const QString& l) {
                             return l.startsWith("[mariadb] ") && l.contains("initiated by: root") &&
                                    l.contains("Normal shutdown");
                         }),
             qPrintable(run.transcript()));
    QVERIFY2(waitNoLeftovers(dataDir_, run.seenChildren()), qPrintable(run.transcript()));

    QFile log(dataDir_ + "/logs/manager.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString logText = QString::fromUtf8(log.readAll());
    QVERIFY(logText.contains(" " + kFirstRunLine + "\n"));
    QVERIFY(!logText.contains(settings_.dbRootPassword));
}

void TestE2eStack::secondStartSkipsInitialisationAndWebGivesUpAfterSixDeaths() {
    ManagerRun run(installDir_, dataDir_, QStringLiteral("webHealth=60000"));
    QVERIFY(run.started());
    QVERIFY2(run.waitForLine(kWebRunning, 60'000), qPrintable(run.transcript()));
    QVERIFY(!run.hasLine(kFirstRunLine));
    QVERIFY(run.hasLine(kDbRunning));
    QCOMPARE(health(), 200);

    // Five deaths are restarted; the sixth inside the budget's window is final.
    pid_t last = 0;
    for (int i = 0; i < 6; ++i) {
        pid_t node = 0;
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         node = run.child("app.js");
                         return node > 0 && node != last;
                     },
                     20'000),
                 qPrintable(QStringLiteral("no new web server after kill %1\n").arg(i) + run.transcript()));
        QCOMPARE(::kill(node, SIGKILL), 0);
        last = node;
    }
    QVERIFY2(run.waitForLineStartingWith("[trạng thái] web: Lỗi", 20'000), qPrintable(run.transcript()));
    const QString failed = run.lineStartingWith("[trạng thái] web: Lỗi");
    static const QRegularExpression abnormal(
        QStringLiteral("^\\[trạng thái\\] web: Lỗi — Dừng bất thường \\(mã -?\\d+\\)$"));
    QVERIFY2(abnormal.match(failed).hasMatch(), qPrintable(failed));
    QCOMPARE(run.lines().filter("[web] khởi động lại…").size(), 5);
    QCOMPARE(run.child("app.js"), 0);
    // The database is not touched by the web server's troubles.
    QVERIFY(run.child("--datadir=") > 0);

    QCOMPARE(run.endWith(SIGTERM, 40'000), 0);
    QVERIFY2(waitNoLeftovers(dataDir_, run.seenChildren()), qPrintable(run.transcript()));
}

void TestE2eStack::killedManagerTakesItsChildrenAlong() {
    std::set<pid_t> children;
    {
        ManagerRun run(installDir_, dataDir_, QStringLiteral("webHealth=60000"));
        QVERIFY(run.started());
        QVERIFY2(run.waitForLine(kWebRunning, 60'000), qPrintable(run.transcript()));
        const pid_t mariadbd = run.child("--datadir=");
        const pid_t node = run.child("app.js");
        QVERIFY(mariadbd > 0 && node > 0);
        children = run.seenChildren();

        QCOMPARE(run.endWith(SIGKILL, 10'000), -1000 - SIGKILL);
    }
    // No stop sequence ran: the kernel ended the children with their parent.
    QVERIFY2(waitNoLeftovers(dataDir_, children), "a child outlived the killed manager");

    // The ports are free again: a new start brings the whole stack up.
    ManagerRun again(installDir_, dataDir_, QStringLiteral("webHealth=60000"));
    QVERIFY(again.started());
    QVERIFY2(again.waitForLine(kWebRunning, 60'000), qPrintable(again.transcript()));
    QCOMPARE(health(), 200);
    QCOMPARE(again.endWith(SIGTERM, 40'000), 0);
    QVERIFY(waitNoLeftovers(dataDir_, again.seenChildren()));
}

void TestE2eStack::wrongRootPasswordFailsProvisioning() {
    Settings wrong = settings_;
    wrong.dbRootPassword = QStringLiteral("not-the-root-password");
    writeSettings(dataDir_, wrong);

    ManagerRun run(installDir_, dataDir_, QStringLiteral("webHealth=60000"));
    QVERIFY(run.started());
    const QString expected =
        QStringLiteral("[trạng thái] mariadb: Lỗi — Không tạo được tài khoản CSDL cho ứng dụng: "
                       "ERROR 1045 (28000): Access denied for user 'root'@'127.0.0.1' "
                       "(using password: YES)");
    QVERIFY2(run.waitForLineStartingWith("[trạng thái] mariadb: Lỗi", 60'000), qPrintable(run.transcript()));
    QCOMPARE(run.lineStartingWith("[trạng thái] mariadb: Lỗi"), expected);
    // The server keeps running; the web server is never started.
    QVERIFY(run.child("--datadir=") > 0);
    QCOMPARE(run.child("app.js"), 0);
    QVERIFY(!run.hasLineStartingWith(kWebState));
    QVERIFY(!run.transcript().contains(wrong.dbRootPassword));

    QCOMPARE(run.endWith(SIGTERM, 40'000), 0);
    QVERIFY(waitNoLeftovers(dataDir_, run.seenChildren()));
    writeSettings(dataDir_, settings_);
}

void TestE2eStack::serverThatExitsAtOnceLeavesDbFailed() {
    // A data folder the server cannot use: mariadb-data is a file. Not a first run (the
    // path exists), and the server gives up at once.
    const QString dataDir = tmp_.filePath("unusable");
    writeSettings(dataDir, settings_);
    QFile blocker(dataDir + "/mariadb-data");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    ManagerRun run(installDir_, dataDir, QStringLiteral("databasePort=3000"));
    QVERIFY(run.started());
    const QString portMessage = QStringLiteral("[trạng thái] mariadb: Lỗi — MariaDB không mở cổng %1 "
                                               "(cổng đang bị chương trình khác dùng?).")
                                    .arg(settings_.dbPort);
    QVERIFY2(run.waitForLine(portMessage, 30'000, false), qPrintable(run.transcript()));
    // First the server's own death, then, at the deadline, the port message replaces it.
    const qsizetype died = run.lines().indexOf("[trạng thái] mariadb: Lỗi — Dừng bất thường (mã 1)");
    QVERIFY2(died >= 0, qPrintable(run.transcript()));
    QVERIFY(died < run.lines().indexOf(portMessage));
    QVERIFY(!run.hasLine(kFirstRunLine));
    QVERIFY(!run.hasLineStartingWith(kWebState));
    QCOMPARE(run.child("app.js"), 0);

    QCOMPARE(run.endWith(SIGTERM, 40'000), 0);
    QVERIFY(waitNoLeftovers(dataDir, run.seenChildren()));
}

void TestE2eStack::settingsThatCannotBeStoredEndStartUp() {
    // The data folder would have to be made inside a file.
    const QString file = tmp_.filePath("a-file");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MARLUNE_INSTALL_DIR", installDir_);
    env.insert("MARLUNE_DATA_DIR", file + "/data");
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MANAGER_EXE), {QStringLiteral("--headless")});
    QVERIFY(p.waitForFinished(10'000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(QString::fromUtf8(p.readAllStandardError()).startsWith("Không đọc hay ghi được cài đặt"));
    QVERIFY(p.readAllStandardOutput().isEmpty()); // nothing was started
}

void TestE2eStack::stopDuringFirstRunInitialisationThenCleanStart() {
    const QString dataDir = tmp_.filePath("first-run-stop");
    writeSettings(dataDir, settings_);
    // A setting protected on another machine: the settings are reset once, with one line.
    {
        QFile f(dataDir + "/config.json");
        QVERIFY(f.open(QIODevice::ReadWrite));
        QJsonObject root = QJsonDocument::fromJson(f.readAll()).object();
        root.insert("installToken", "SBOX1:" + QString::fromLatin1(QByteArray(48, '\0').toBase64()));
        f.resize(0);
        f.write(QJsonDocument(root).toJson());
    }
    // The wrapper's private files go to a folder of this test's own.
    const QString tmpDir = tmp_.filePath("first-run-tmp");
    QVERIFY(QDir().mkpath(tmpDir));
    const QString resetLine = QStringLiteral("[cài đặt] không mở được các mật khẩu đã lưu");

    std::set<pid_t> seen;
    {
        ManagerRun run(installDir_, dataDir, QStringLiteral("webHealth=60000"), {{"TMPDIR", tmpDir}});
        QVERIFY(run.started());
        QVERIFY2(run.waitForLine(kFirstRunLine, 30'000), qPrintable(run.transcript()));
        QVERIFY2(run.hasLineStartingWith(resetLine), qPrintable(run.transcript()));
        // Stopped while the bootstrap server is at work, below Debian's install tool.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         const QList<ProcessInfo> mine = leftovers(dataDir);
                         return std::any_of(mine.begin(), mine.end(), [](const ProcessInfo& p) {
                             return p.commandLine.contains("--bootstrap");
                         });
                     },
                     30'000),
                 qPrintable(run.transcript()));
        for (const ProcessInfo& p : leftovers(dataDir)) {
            seen.insert(p.pid);
        }
        QCOMPARE(run.endWith(SIGTERM, 40'000), 0);
        QVERIFY(!run.hasLineStartingWith("[trạng thái] mariadb: Lỗi"));
    }
    QVERIFY2(waitNoLeftovers(dataDir, seen), "the initialisation outlived the manager");
    // Nothing half-made, and nothing with the root password, stays behind.
    QVERIFY(!QFileInfo::exists(dataDir + "/mariadb-data"));
    QVERIFY(!QFileInfo::exists(dataDir + "/mariadb-data.new"));
    QDirIterator files(tmpDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY2(!f.readAll().contains(settings_.dbRootPassword.toUtf8()), qPrintable(f.fileName()));
    }
    QVERIFY2(QDir(tmpDir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             qPrintable(
                 QDir(tmpDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).join(", ")));

    // The next start creates the database again and brings the stack up; the settings
    // were stored at the reset, so they open now.
    ManagerRun again(installDir_, dataDir, QStringLiteral("webHealth=60000"), {{"TMPDIR", tmpDir}});
    QVERIFY(again.started());
    QVERIFY2(again.waitForLine(kWebRunning, 90'000), qPrintable(again.transcript()));
    QVERIFY(again.hasLine(kFirstRunLine));
    QVERIFY(!again.hasLineStartingWith(resetLine));
    QCOMPARE(QDir(dataDir).entryList({"config.json.broken-*"}, QDir::Files).size(), 1);
    QCOMPARE(health(), 200);
    QCOMPARE(again.endWith(SIGTERM, 40'000), 0);
    QVERIFY(waitNoLeftovers(dataDir, again.seenChildren()));
}

QTEST_GUILESS_MAIN(TestE2eStack)
#include "tst_e2e_stack.moc"
