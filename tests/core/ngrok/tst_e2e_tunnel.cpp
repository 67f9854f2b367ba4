// The public address end to end: the real executable, headless, with the real MariaDB,
// the reference web server and the agent stand-in on the agent's port 4041.
#include "e2e/process_table.h"
#include "e2e/stand_in_install.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <signal.h>

using namespace marlune::test;

namespace {

const QString kDomain = QStringLiteral("quan-thu-nghiem.ngrok-free.dev");
const QString kUrl = QStringLiteral("https://") + kDomain;
const QString kAuthToken = QStringLiteral("2e2eTOKENsecret");

} // namespace

class TestE2eTunnel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void publicAddressShownAndStored();

private:
    QString get(const QString& url);

    QTemporaryDir tmp_;
    QString installDir_;
    QString dataDir_;
    QNetworkAccessManager nam_;
};

void TestE2eTunnel::initTestCase() {
    const QString shared = qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR");
    QVERIFY2(QFileInfo::exists(shared + "/runtime/mariadb/bin/mariadbd"),
             qPrintable("no runtime in " + shared + " (scripts/prepare-tests.sh BUILD_DIR)"));
    QVERIFY2(QFileInfo::exists(shared + "/server/scripts/set-public-url.js"),
             "no web server in the test install");
    QVERIFY(tmp_.isValid());

    // An install folder of this test's own: the shared runtime and web server, plus the
    // agent stand-in as runtime/ngrok/ngrok.
    installDir_ = tmp_.filePath("install");
    dataDir_ = tmp_.filePath("dữ-liệu");
    QVERIFY(makeInstallWithAgentStandIn(shared, installDir_, QStringLiteral(MARLUNE_STANDIN_NGROK)));
}

void TestE2eTunnel::cleanup() {
    for (const ProcessInfo& p : processesWithEnv("MARLUNE_DATA_DIR", dataDir_)) {
        ::kill(p.pid, SIGKILL);
    }
}

QString TestE2eTunnel::get(const QString& url) {
    QNetworkReply* reply = nam_.get(QNetworkRequest(QUrl(url)));
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 10'000)) {
        reply->abort();
    }
    const QString body = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    return body;
}

void TestE2eTunnel::publicAddressShownAndStored() {
    const int dbPort = freePort();
    const int serverPort = freePort({dbPort});
    QDir().mkpath(dataDir_);
    const QJsonObject settings{
        {"shopName", QStringLiteral("Quán thử nghiệm")},
        {"serverPort", serverPort},
        {"dbPort", dbPort},
        {"dbPassword", "app-pass-1"},
        {"dbRootPassword", "root-pass-1"},
        {"installToken", "token-123"},
        {"ngrok", QJsonObject{{"enabled", true}, {"authToken", kAuthToken}, {"domain", kDomain}}},
    };
    QFile config(dataDir_ + "/config.json");
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write(QJsonDocument(settings).toJson());
    config.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("MARLUNE_INSTALL_DIR", installDir_);
    env.insert("MARLUNE_DATA_DIR", dataDir_);
    env.insert("MARLUNE_TEST_LIMITS", "webHealth=60000,tunnelAddress=20000");
    env.insert("NGROK_STANDIN_MODE", "up");
    env.insert("NGROK_STANDIN_DELAY_MS", "500");
    env.insert("NGROK_STANDIN_ARGS_FILE", tmp_.filePath("agent-args.jsonl"));
    QProcess manager;
    manager.setProcessEnvironment(env);
    QStringList lines;
    QByteArray pending;
    connect(&manager, &QProcess::readyReadStandardOutput, this, [&] {
        pending += manager.readAllStandardOutput();
        for (qsizetype nl; (nl = pending.indexOf('\n')) >= 0; pending.remove(0, nl + 1)) {
            lines << QString::fromUtf8(pending.left(nl));
        }
    });
    manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    manager.start(QStringLiteral(MANAGER_EXE), {QStringLiteral("--headless")});
    QVERIFY(manager.waitForStarted(10'000));
    // The bytes must outlive the failure message that points into them.
    auto transcript = [&] { return lines.join('\n').toUtf8(); };
    auto seen = [&](const QString& line) {
        // Gives up at once when the manager ends or a service of the stack failed.
        static const QRegularExpression failed(QStringLiteral("^\\[trạng thái\\] [a-z]+: Lỗi"));
        return QTest::qWaitFor(
                   [&] {
                       return lines.contains(line) || manager.state() == QProcess::NotRunning ||
                              !lines.filter(failed).isEmpty();
                   },
                   90'000) &&
               lines.contains(line);
    };

    // The headless program shows the address once the agent lists it...
    QVERIFY2(seen("[địa chỉ công khai] " + kUrl), transcript().constData());
    QVERIFY2(seen("[trạng thái] ngrok: Đang chạy"), transcript().constData());
    // ...and the web application took it: the script ended with 0 (no suffix).
    QVERIFY2(seen("[ngrok] địa chỉ công khai: " + kUrl), transcript().constData());
    QVERIFY(!lines.contains("[đường hầm] ngrok chưa mở được tunnel (xem nhật ký)."));

    // The web server was started before the address existed, so the address its home page
    // shows comes from what the script stored.
    const QString home = get(QStringLiteral("http://127.0.0.1:%1/").arg(serverPort));
    QVERIFY2(home.contains("Địa chỉ công khai: <a href=\"" + kUrl + "\">"), qPrintable(home));

    // The agent got the saved domain on its command line and the authtoken in its
    // environment only (a command line is readable by every local user); the log never
    // shows the token.
    QFile args(tmp_.filePath("agent-args.jsonl"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    const QByteArray agentArgs = args.readLine();
    QVERIFY(agentArgs.contains("\"--url=" + kUrl.toUtf8() + "\""));
    QVERIFY(!agentArgs.contains(kAuthToken.toUtf8()));
    const QList<ProcessInfo> agents = processesWithEnv("NGROK_AUTHTOKEN", kAuthToken);
    QCOMPARE(agents.size(), 1);
    QVERIFY(agents.first().commandLine.contains("ngrok"));
    QVERIFY(!agents.first().commandLine.contains(kAuthToken));
    for (const QString& l : lines) {
        QVERIFY2(!l.contains(kAuthToken), qPrintable(l));
    }
    QVERIFY(lines.filter(R"([ngrok] {"err":"\u003cnil\u003e")").size() >= 1);

    // A stop ends the agent with the rest of the stack.
    ::kill(static_cast<pid_t>(manager.processId()), SIGTERM);
    QVERIFY(manager.waitForFinished(40'000));
    QCOMPARE(manager.exitCode(), 0);
    QVERIFY(lines.contains("[trạng thái] ngrok: Đã dừng"));
    QVERIFY(
        QTest::qWaitFor([&] { return processesWithEnv("MARLUNE_DATA_DIR", dataDir_).isEmpty(); }, 15'000));
    QFile log(dataDir_ + "/logs/manager.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(!log.readAll().contains(kAuthToken.toUtf8()));
}

QTEST_GUILESS_MAIN(TestE2eTunnel)
#include "tst_e2e_tunnel.moc"
