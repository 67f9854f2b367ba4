// The database start against the real MariaDB programs of the test install folder: the
// account the web server will use gets exactly the configured name and password, whatever
// characters they hold, and the settings stay the authority on every start.
//
// CTest runs this under the C locale on purpose: a manager started as a system service has
// no UTF-8 locale, and the client must not fall back to Latin-1 then.

#include "core/stack/stack_controller.h"
#include "core/supervisor/real_launcher.h"
#include "platform/platform.h"
#include "support/free_port.h"

#include <qcoro/qcorotask.h>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <signal.h>

using namespace marlune;
using marlune::test::freePort;

namespace {

// Results boxed in a type of this file: the coroutine templates instantiated for it keep
// internal linkage (clang 14 cannot compile vague-linkage coroutines under the sanitizers).
struct Outcome {
    int value; // 1 or 0 for the answer, -1 when something escaped
};

QCoro::Task<Outcome> startDatabaseTask(StackController& c) {
    try {
        const bool ok = co_await c.startDatabase();
        co_return Outcome{ok ? 1 : 0};
    } catch (...) {
        co_return Outcome{-1};
    }
}

QCoro::Task<Outcome> stopTask(ManagedService& s) {
    try {
        co_await s.stop();
        co_return Outcome{1};
    } catch (...) {
        co_return Outcome{-1};
    }
}

int startDatabaseSafely(StackController& c) {
    return QCoro::waitFor(startDatabaseTask(c)).value;
}
int stopSafely(ManagedService& s) {
    return QCoro::waitFor(stopTask(s)).value;
}

struct Login {
    int code = -1;
    QString output;
};

// Logs in over TCP as `user` with `password` (in the environment, as the web server's
// driver would send it) and asks the server who we are and which database we are in.
Login loginAs(const QString& client, int port, const QString& user, const QString& password,
              const QString& database) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MYSQL_PWD", password);
    p.setProcessEnvironment(env);
    p.start(client, {"-h", "127.0.0.1", "-P", QString::number(port), "-u", user,
                     "--default-character-set=utf8mb4", "--batch", "--skip-column-names", "-D", database,
                     "-e", "SELECT HEX(CURRENT_USER()), HEX(DATABASE())"});
    if (!p.waitForFinished(30'000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed()};
}

QString hexOf(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toHex().toUpper());
}

} // namespace

class TestDatabaseMariadb : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void accountGetsExactlyTheConfiguredText();
    void settingsStayTheAuthorityOnTheNextStart();
    void stopShutsTheServerDownAndHealthyStartsLeaveTheAriaLogs();
    void damagedSystemTableHealsAtTheNextStart_data();
    void damagedSystemTableHealsAtTheNextStart();

private:
    QTemporaryDir tmp_;
    std::unique_ptr<InstallPaths> paths_;
    std::unique_ptr<ConfigStore> store_;
    std::unique_ptr<AppConfig> config_;
    std::unique_ptr<StackController> controller_;
};

void TestDatabaseMariadb::initTestCase() {
    const QString install = qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR");
    QVERIFY2(QFileInfo::exists(install + "/runtime/mariadb/bin/mariadbd"),
             qPrintable("no runtime in '" + install + "' (scripts/prepare-tests.sh BUILD_DIR)"));
    QVERIFY(tmp_.isValid());
    paths_ = std::make_unique<InstallPaths>(OsKind::Linux, install, tmp_.filePath("data"));
    store_ = std::make_unique<ConfigStore>(*paths_);
    // Quote, backslash, backquote and Vietnamese letters in every name that is quoted.
    config_ = std::make_unique<AppConfig>(QStringLiteral("mật'khẩu\\`ổn \\' định"),
                                          QStringLiteral("gốc'\\`root"), QStringLiteral("token"));
    config_->dbUser = QStringLiteral("chủ'quán\\`x");
    config_->dbName = QStringLiteral("po`s_ví");
    config_->dbPort = freePort();
    controller_ = std::make_unique<StackController>(*config_, *paths_, *store_);
    auto launcher = std::make_shared<RealLauncher>();
    launcher->childSetup = &platform::prepareChildProcess; // a crashed test takes mariadbd along
    controller_->launcher = launcher;
    controller_->limits.databasePort = std::chrono::milliseconds(30'000);
}

void TestDatabaseMariadb::cleanupTestCase() {
    if (controller_) {
        QCOMPARE(stopSafely(controller_->db), 1);
    }
}

void TestDatabaseMariadb::accountGetsExactlyTheConfiguredText() {
    QCOMPARE(qgetenv("LC_ALL"), QByteArray("C"));
    const int started = startDatabaseSafely(*controller_);
    QVERIFY2(started == 1, qPrintable(controller_->db.lastError.value_or("(no message)")));
    QCOMPARE(toString(controller_->db.state), toString(ServiceState::running));

    const QString expected = hexOf(config_->dbUser + "@127.0.0.1") + u'\t' + hexOf("pos_ví");
    const Login ok =
        loginAs(paths_->mariadbClient(), config_->dbPort, config_->dbUser, config_->dbPassword, "pos_ví");
    QCOMPARE(ok.code, 0);
    QCOMPARE(ok.output, expected);

    // Checked for real: a near miss of the password is refused.
    const Login wrong = loginAs(paths_->mariadbClient(), config_->dbPort, config_->dbUser,
                                QStringLiteral("mật'khẩu\\\\`ổn \\' định"), "pos_ví");
    QVERIFY(wrong.code != 0);
    QVERIFY2(wrong.output.contains("1045"), qPrintable(wrong.output));
}

void TestDatabaseMariadb::settingsStayTheAuthorityOnTheNextStart() {
    QCOMPARE(stopSafely(controller_->db), 1);
    const QString old = config_->dbPassword;
    config_->dbPassword = QStringLiteral("mới'\\`mật khẩu");
    const std::size_t linesBefore = controller_->logLines.size();

    const int started = startDatabaseSafely(*controller_);
    QVERIFY2(started == 1, qPrintable(controller_->db.lastError.value_or("(no message)")));
    const bool initAgain =
        std::any_of(controller_->logLines.begin() + qsizetype(linesBefore), controller_->logLines.end(),
                    [](const QString& l) { return l == "[mariadb] tạo cơ sở dữ liệu lần đầu…"; });
    QVERIFY(!initAgain);

    QCOMPARE(loginAs(paths_->mariadbClient(), config_->dbPort, config_->dbUser, config_->dbPassword, "pos_ví")
                 .code,
             0);
    QVERIFY(loginAs(paths_->mariadbClient(), config_->dbPort, config_->dbUser, old, "pos_ví").code != 0);
}

namespace {

bool logHas(const StackController& c, const QString& part, std::size_t from = 0) {
    return std::any_of(c.logLines.begin() + qsizetype(from), c.logLines.end(),
                       [&](const QString& l) { return l.contains(part); });
}

QStringList ariaAside(const InstallPaths& paths) {
    return QDir(paths.dataDir()).entryList({QStringLiteral("mariadb-aria-log-*")}, QDir::Dirs);
}

// What a power cut can do to a table's index: a page of it overwritten.
bool damageIndex(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadWrite) || f.size() < 3 * 4096) {
        return false;
    }
    f.seek(8192);
    return f.write(QByteArray(4096, '\xab')) == 4096;
}

// The server's pid, from the pid file it keeps in its data folder.
pid_t serverPid(const InstallPaths& paths) {
    for (const QFileInfo& f : QDir(paths.dbDataDir()).entryInfoList({QStringLiteral("*.pid")}, QDir::Files)) {
        QFile file(f.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly)) {
            return static_cast<pid_t>(file.readAll().trimmed().toInt());
        }
    }
    return 0;
}

QString asRoot(const InstallPaths& paths, const AppConfig& config, const QString& sql) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MYSQL_PWD", config.dbRootPassword);
    p.setProcessEnvironment(env);
    p.start(paths.mariadbClient(),
            {"-h", "127.0.0.1", "-P", QString::number(config.dbPort), "-u", "root",
             "--default-character-set=utf8mb4", "--batch", "--skip-column-names", "-e", sql});
    p.waitForFinished(30'000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

} // namespace

void TestDatabaseMariadb::stopShutsTheServerDownAndHealthyStartsLeaveTheAriaLogs() {
    QCOMPARE(toString(controller_->db.state), toString(ServiceState::running));
    const std::size_t before = controller_->logLines.size();
    QCOMPARE(stopSafely(controller_->db), 1);
    // The server went down on root's SHUTDOWN, not by a kill.
    QVERIFY2(logHas(*controller_, "Normal shutdown", before), "no SHUTDOWN seen in the server's log");
    QVERIFY(logHas(*controller_, "Shutdown complete", before));

    // A healthy start leaves the Aria logs where they are.
    const int started = startDatabaseSafely(*controller_);
    QVERIFY2(started == 1, qPrintable(controller_->db.lastError.value_or("(no message)")));
    QVERIFY(QFileInfo::exists(paths_->dbDataDir() + "/aria_log_control"));
    QVERIFY(ariaAside(*paths_).isEmpty());
    QVERIFY(!logHas(*controller_, "Bảng hệ thống của MariaDB bị hỏng"));
}

void TestDatabaseMariadb::damagedSystemTableHealsAtTheNextStart_data() {
    QTest::addColumn<bool>("killed");
    QTest::newRow("after a kill") << true;
    QTest::newRow("after a clean stop") << false;
}

void TestDatabaseMariadb::damagedSystemTableHealsAtTheNextStart() {
    QFETCH(bool, killed);
    StackController& c = *controller_;
    if (c.db.state != ServiceState::running) {
        QCOMPARE(startDatabaseSafely(c), 1);
    }
    // Every start writes mysql.global_priv: provisioning sets the account's password.
    if (killed) {
        // The power goes while an account is being added: the Aria log holds the change.
        asRoot(*paths_, *config_, "CREATE USER IF NOT EXISTS 'nhan_vien'@'127.0.0.1' IDENTIFIED BY 'x'");
        const pid_t pid = serverPid(*paths_);
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(c.db.state == ServiceState::failed, 10'000);
    }
    QCOMPARE(stopSafely(c.db), 1);
    QVERIFY(damageIndex(paths_->dbDataDir() + "/mysql/global_priv.MAI"));

    const QStringList asideBefore = ariaAside(*paths_);
    const std::size_t before = c.logLines.size();
    const int started = startDatabaseSafely(c);
    QVERIFY2(started == 1, qPrintable(c.db.lastError.value_or("(no message)")));
    QCOMPARE(toString(c.db.state), toString(ServiceState::running));
    // One clear line for the operator, then the steps, then the outcome.
    QVERIFY(logHas(c, "[mariadb] Bảng hệ thống của MariaDB bị hỏng", before));
    QVERIFY(logHas(c, "[mariadb] Đã sửa xong các bảng hệ thống của MariaDB.", before));
    // After the kill the server cannot replay its Aria log and ends at start: aria_chk. After
    // a clean stop it starts, and the damage shows when provisioning writes: REPAIR TABLE.
    const bool ariaRepaired = logHas(c, "[mariadb] aria_chk -r: đã sửa", before);
    QCOMPARE(ariaRepaired, killed);
    if (ariaRepaired) {
        // The logs were moved into a dated folder beside the data folder, never deleted.
        QStringList aside = ariaAside(*paths_);
        for (const QString& old : asideBefore) {
            aside.removeAll(old);
        }
        QCOMPARE(aside.size(), 1);
        QVERIFY(QFileInfo::exists(paths_->dataDir() + "/" + aside.first() + "/aria_log_control"));
    } else {
        QVERIFY(logHas(c, "[mariadb] REPAIR TABLE mysql.global_priv", before));
    }
    // The table is whole again, and the accounts in it work.
    QCOMPARE(asRoot(*paths_, *config_, "CHECK TABLE mysql.global_priv EXTENDED"),
             QStringLiteral("mysql.global_priv\tcheck\tstatus\tOK"));
    QCOMPARE(loginAs(paths_->mariadbClient(), config_->dbPort, config_->dbUser, config_->dbPassword, "pos_ví")
                 .code,
             0);
}

QTEST_GUILESS_MAIN(TestDatabaseMariadb)
#include "tst_database_mariadb.moc"
