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
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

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

QTEST_GUILESS_MAIN(TestDatabaseMariadb)
#include "tst_database_mariadb.moc"
