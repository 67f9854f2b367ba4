/*
 * Checks how StackController starts the tunnel. It uses a FakeLauncher that records launches and
 * script runs, and two loopback HTTP servers: AgentApi answers the agent's tunnel list and RestApi
 * answers as ngrok's REST API. Each test adjusts the live config or the controller's fields
 * through Setup, runs start to completion, then checks the tunnel state, tunnelNote, publicUrl,
 * the recorded launches and the log. The controller polls the agent's list every 20 ms until
 * limits.tunnelAddress runs out. Tests that must see the wait end early therefore set a long
 * deadline and count the requests instead.
 */
#include "tunnel_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;

namespace {

// Notes expected for agent errors 105 and 334. They are compared whole against tunnelNote and
// lastError.
const QString kAuthMessage = QStringLiteral("ngrok từ chối authtoken (sai hoặc đã bị thu hồi).");
const QString kOnlineMessage =
    QStringLiteral("Tên miền này đang được dùng bởi một tunnel khác (tắt tunnel cũ trên "
                   "máy khác hoặc trong dashboard ngrok).");

// The agent's local API, served on a free loopback port instead of 4041.
struct AgentApi {
    // The default body is an empty tunnel list, so a start whose test sets no body never finds an
    // address. The handler reads body at each request, so a test can change it between starts.
    QByteArray body = R"({"tunnels":[],"uri":"/api/tunnels"})";
    // Every request, whatever its method or path, gets status 200 and the current body.
    TestHttpServer server{[this](const ReceivedRequest&) { return jsonAnswer(200, body); }};
    // The controller is pointed here through agentTunnelsUrl, in place of the agent's fixed local
    // port.
    QString url() const { return server.baseUrl() + "/api/tunnels"; }
};

// ngrok's REST API: lists `domains`, reserves by echoing the name.
struct RestApi {
    QStringList domains;
    // Any value other than 200 makes every request fail with that status and the body
    // {"msg":"no"}. For example, 500 shows in the note as the 500 text followed by ": no".
    int status = 200;
    TestHttpServer server{[this](const ReceivedRequest& req) {
        if (status != 200) {
            return jsonAnswer(status, R"({"msg":"no"})");
        }
        // A POST is the reservation: the 201 reply echoes the domain named in the request, so
        // whatever name the controller picked counts as reserved.
        if (req.method == "POST") {
            const QJsonObject sent = QJsonDocument::fromJson(req.body).object();
            return jsonAnswer(201, QJsonDocument(QJsonObject{{"domain", sent.value("domain")}}).toJson());
        }
        // Any other request is the listing: each name in domains becomes one entry of
        // reserved_domains.
        QJsonArray list;
        for (const QString& d : domains) {
            list.append(QJsonObject{{"domain", d}});
        }
        return jsonAnswer(200, QJsonDocument(QJsonObject{{"reserved_domains", list}}).toJson());
    }};
};

// Wires the controller to the fake launcher, to real HTTP against the local AgentApi, and to a
// REST base on port 1 where nothing answers. It shortens the address wait to 400 ms so that
// failing starts end quickly.
struct Setup : TunnelFixture {
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    AgentApi agent;

    Setup() {
        c().launcher = launcher;
        // Real HTTP, so the controller's polls travel over loopback and AgentApi's server records
        // each one.
        c().http = realHttpExchange();
        c().agentTunnelsUrl = agent.url();
        c().ngrokApiBase = QStringLiteral("http://127.0.0.1:1"); // no REST API unless a test sets one
        c().limits.tunnelAddress = 400ms;
    }
    // true when an address was found, false for a failed start, nullopt when startTunnel threw.
    std::optional<bool> start() { return QCoro::waitFor(startTunnelSafely(controller.get())); }
    // Stops the agent so that the next start launches it afresh.
    void stop() { QCoro::waitFor(stopTunnel(controller.get())); }
};

} // namespace

class TestTunnelStart : public QObject {
    Q_OBJECT
private slots:
    void switchedOffOrNoAuthtoken_data();
    void switchedOffOrNoAuthtoken();
    void configFileWrittenOnlyWhenMissing();
    void addressFound();
    void agentErrorEndsTheWait_data();
    void agentErrorEndsTheWait();
    void noAddressInTime();
    void agentCannotBeLaunched();
    void domainChosenOnceAndSaved();
    void domainChoiceFails_data();
    void domainChoiceFails();
    void savingTheChosenDomainFails();
    void restartUsesTheLiveSettings();
    void readinessAfterAnAutomaticRestart_data();
    void readinessAfterAnAutomaticRestart();
    void adoptPublicUrl_data();
    void adoptPublicUrl();
};

void TestTunnelStart::switchedOffOrNoAuthtoken_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("note"); // "" for none
    const QString noToken = kNoAuthTokenNote;
    // In both rows with ngrok switched off, the expected note is empty. The earlier run's note
    // must therefore be cleared, not kept.
    QTest::newRow("switched off") << false << "tok"
                                  << "";
    QTest::newRow("switched off, no token") << false << ""
                                            << "";
    QTest::newRow("no authtoken, key and domain set") << true << "" << noToken;
}

// Neither switching off nor a missing authtoken may touch the REST API, launch the agent or write
// the ngrok config. The tunnel stays stopped and start reports false.
void TestTunnelStart::switchedOffOrNoAuthtoken() {
    QFETCH(bool, enabled);
    QFETCH(QString, token);
    QFETCH(QString, note);
    Setup s;
    RestApi rest;
    s.c().ngrokApiBase = rest.server.baseUrl();
    s.config.ngrok.enabled = enabled;
    s.config.ngrok.authToken = token;
    s.config.ngrok.apiKey = "key";
    // An earlier note is set first, so the rows expecting no note show that it gets cleared rather
    // than merely never set.
    s.c().tunnelNote = QStringLiteral("note of an earlier run");
    QCOMPARE(s.start(), std::optional<bool>(false));
    QCOMPARE(s.c().tunnelNote.value_or(QString()), note);
    QVERIFY(s.launcher->starts.isEmpty());
    QVERIFY(rest.server.requests().isEmpty());
    QVERIFY(!QFile::exists(s.paths.ngrokConfig()));
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::stopped));
}

void TestTunnelStart::configFileWrittenOnlyWhenMissing() {
    Setup s;
    QDir(s.paths.dataDir()).removeRecursively(); // the folder is made too
    s.agent.body = tunnelList("https://a.ngrok-free.dev");
    QCOMPARE(s.start(), std::optional<bool>(true));
    QFile file(s.paths.ngrokConfig());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("version: \"3\"\nagent:\n  web_addr: 127.0.0.1:4041\n"));
    file.close();
    QCOMPARE(s.launcher->starts.size(), 1);
    QCOMPARE(s.launcher->starts[0].program, s.paths.ngrok());
    // No domain and no API key: no domain is chosen, and the agent gets ngrokArgs with an empty
    // domain.
    QCOMPARE(s.launcher->starts[0].arguments,
             ngrokArgs(s.paths.ngrokConfig(), QString(), s.config.serverPort));
    // The authtoken goes to the agent in its environment only.
    QCOMPARE(s.launcher->starts[0].env,
             std::optional<Env>(Env{{"NGROK_AUTHTOKEN", s.config.ngrok.authToken}}));
    // The agent is launched without a working folder of its own.
    QVERIFY(!s.launcher->starts[0].workingDir);

    // The operator edits the file: later starts leave it as it is.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The operator's version has different quoting and an extra key. It is compared byte for byte
    // after the next start.
    file.write("version: 3\nagent:\n  web_addr: 127.0.0.1:4041\n  region: ap\n");
    file.close();
    s.stop();
    QCOMPARE(s.start(), std::optional<bool>(true));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("version: 3\nagent:\n  web_addr: 127.0.0.1:4041\n  region: ap\n"));
}

// With the web service running, a found address is adopted: publicUrl is set, the script runs once
// and one address line is logged. A later start that finds the same address changes none of these.
void TestTunnelStart::addressFound() {
    Setup s;
    s.c().web.state = ServiceState::running;
    // A record whose err is <nil> appears on the agent's output and must not count as an error.
    s.launcher->lines = {R"({"err":"\u003cnil\u003e","lvl":"info","msg":"open config file","path":"x"})"};
    s.agent.body = tunnelList("https://quan-x.ngrok-free.dev");
    QCOMPARE(s.start(), std::optional<bool>(true));
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::running));
    QCOMPARE(s.c().publicUrl, QStringLiteral("https://quan-x.ngrok-free.dev"));
    QVERIFY(!s.c().tunnelNote);
    // runs counts script runs; launches are counted in starts.
    QCOMPARE(s.launcher->runs.size(), 1);
    QVERIFY(s.logHas("[ngrok] địa chỉ công khai: https://quan-x.ngrok-free.dev"));

    // The same address on the next start: no script, no second line.
    s.stop();
    QCOMPARE(s.start(), std::optional<bool>(true));
    QCOMPARE(s.launcher->runs.size(), 1);
    QCOMPARE(std::count(s.c().logLines.begin(), s.c().logLines.end(),
                        QStringLiteral("[ngrok] địa chỉ công khai: https://quan-x.ngrok-free.dev")),
             1);
}

void TestTunnelStart::agentErrorEndsTheWait_data() {
    QTest::addColumn<QString>("errorLine");
    QTest::addColumn<QString>("message");
    const QString nilFirst = R"({"err":"\u003cnil\u003e","lvl":"info","msg":"open config file","path":"x"})";
    // The agent's record quotes the authtoken. The note must still be the fixed 105 text, and the
    // token must appear nowhere in the log.
    QTest::newRow("105, token repeated by the agent")
        << R"({"err":"authentication failed: The authtoken you specified is properly formed, but it is invalid.\n)"
           R"(Your authtoken: 2tok3nSECRET\r\n\r\nERR_NGROK_105\r\n","lvl":"eror","msg":"failed to auth"})"
        << kAuthMessage;
    QTest::newRow("334") << R"({"lvl":"eror","msg":"failed to start tunnel","err":"ERR_NGROK_334"})"
                         << kOnlineMessage;
    // An error with no known code: the note is the agent's own err text, with the authtoken shown
    // as ********.
    QTest::newRow("unknown error naming the token")
        << R"({"lvl":"crit","msg":"command failed","err":"bad credential 2tok3nSECRET"})"
        << "bad credential ********";
}

// The agent prints a routine record, a failed update check at warn level, the row's error line,
// and then one more record. Only the error line may end the wait, and it must do so long before
// the 10 s deadline.
void TestTunnelStart::agentErrorEndsTheWait() {
    QFETCH(QString, errorLine);
    QFETCH(QString, message);
    Setup s;
    s.c().limits.tunnelAddress = 10s; // only the error can end the wait early
    s.launcher->lines = {
        R"({"err":"\u003cnil\u003e","lvl":"info","msg":"open config file","path":"x"})",
        R"({"err":"Get \"https://update.example\": i/o timeout","lvl":"warn","msg":"failed to check for update"})",
        errorLine,
        R"({"err":"\u003cnil\u003e","lvl":"info","msg":"session closing"})",
    };
    QCOMPARE(s.start(), std::optional<bool>(false));
    // Polled every 20 ms, a wait to the deadline would have asked the agent ~500 times.
    QVERIFY2(s.agent.server.requests().size() < 10, "the wait ran on after the error");
    QCOMPARE(s.c().tunnelNote.value_or(QString()), message);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QCOMPARE(s.c().tunnel.lastError.value_or(QString()), message);
    QVERIFY(s.c().publicUrl.isEmpty());
    // The agent keeps running under supervision; the secret never reaches the log.
    QVERIFY(s.c().tunnel.process);
    // The agent's JSON records are still logged under the [ngrok] prefix.
    QVERIFY(s.logMentions("[ngrok] {\"err\":"));
    QVERIFY(!s.logMentions("2tok3nSECRET"));
    QVERIFY(!s.managerLogFile().contains("2tok3nSECRET"));
    s.stop();
}

// Only an https public_url counts as an address. With an http one, the controller keeps polling
// until the 400 ms deadline passes, then fails the start and leaves the agent running.
void TestTunnelStart::noAddressInTime() {
    Setup s;
    // Only a plain http address: not a public https one.
    s.agent.body = R"({"tunnels":[{"public_url":"http://quan-x.ngrok-free.dev"}]})";
    QCOMPARE(s.start(), std::optional<bool>(false));
    QCOMPARE(s.c().tunnelNote.value_or(QString()), kNoTunnelMessage);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QCOMPARE(s.c().tunnel.lastError.value_or(QString()), kNoTunnelMessage);
    QVERIFY(s.agent.server.requests().size() > 2); // it kept asking
    QVERIFY(s.c().tunnel.process);                 // not stopped
    s.stop();
}

// Every launch fails and the agent URL answers 502, so the wait sees neither a process nor an
// address. The start fails with the generic no-tunnel note.
void TestTunnelStart::agentCannotBeLaunched() {
    Setup s;
    s.launcher->failAlways = QStringLiteral("không tìm thấy chương trình");
    s.agent.server.setHandler([](const ReceivedRequest&) { return jsonAnswer(502, "no agent"); });
    QCOMPARE(s.start(), std::optional<bool>(false));
    QCOMPARE(s.c().tunnelNote.value_or(QString()), kNoTunnelMessage);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QCOMPARE(s.c().tunnel.lastError.value_or(QString()), kNoTunnelMessage);
}

void TestTunnelStart::domainChosenOnceAndSaved() {
    Setup s;
    RestApi rest;
    s.c().ngrokApiBase = rest.server.baseUrl();
    s.config.ngrok.apiKey = "key-1";
    s.agent.body = tunnelList("https://x");
    QCOMPARE(s.start(), std::optional<bool>(true));

    const QString domain = s.config.ngrok.domain;
    // The name must be quan-cua-toi-, then four characters from the pattern's set, then the
    // free-domain suffix, with nothing before or after.
    QVERIFY2(
        QRegularExpression(QRegularExpression::anchoredPattern("quan-cua-toi-[a-km-np-z2-9]{4}" +
                                                               QRegularExpression::escape(kFreeDomainSuffix)))
            .match(domain)
            .hasMatch(),
        qPrintable(domain));
    QCOMPARE(rest.server.requests().size(), 2); // the listing and the reservation
    QVERIFY(s.logHas("[ngrok] tên miền: " + domain));
    // Read back through a fresh ConfigStore, so the name was written to disk and not only held in
    // the live config.
    QCOMPARE(ConfigStore(s.paths).loadOrCreate().ngrok.domain, domain);
    QVERIFY(s.launcher->starts[0].arguments.contains("--url=https://" + domain));

    // Saved: the next start passes it on and asks the API nothing.
    s.stop();
    QCOMPARE(s.start(), std::optional<bool>(true));
    QCOMPARE(rest.server.requests().size(), 2);
    QVERIFY(s.launcher->starts[1].arguments.contains("--url=https://" + domain));
}

void TestTunnelStart::domainChoiceFails_data() {
    QTest::addColumn<int>("status"); // 0: no REST API at all
    QTest::addColumn<QString>("notePrefix");
    QTest::newRow("key refused") << 403 << "ngrok từ chối API key (sai, hết hạn hoặc không đủ quyền).";
    QTest::newRow("server error") << 500 << "ngrok trả lỗi 500: no";
    // Status 0 leaves RestApi unused, so the connection itself fails and the note is this prefix
    // followed by the error's text.
    QTest::newRow("no connection") << 0 << "Không gọi được ngrok API: ";
}

// A failed domain choice ends the start before the agent is launched and before anything is saved,
// and the domain stays empty.
void TestTunnelStart::domainChoiceFails() {
    QFETCH(int, status);
    QFETCH(QString, notePrefix);
    Setup s;
    RestApi rest;
    rest.status = status;
    if (status != 0) {
        s.c().ngrokApiBase = rest.server.baseUrl();
    } else {
        // Listen on a free port, then close the server when the block ends, so the port number is
        // known and nothing answers on it.
        quint16 port = 0;
        {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost));
            port = closed.serverPort();
        }
        s.c().ngrokApiBase = QStringLiteral("http://127.0.0.1:%1").arg(port);
    }
    s.config.ngrok.apiKey = "key-1";
    QCOMPARE(s.start(), std::optional<bool>(false));
    QVERIFY2(s.c().tunnelNote.value_or(QString()).startsWith(notePrefix),
             qPrintable(s.c().tunnelNote.value_or("-")));
    // For status 0 the note must run past the prefix. For the HTTP rows the prefix is the whole
    // message, so any non-empty note passes.
    QVERIFY(s.c().tunnelNote->size() > (status == 0 ? notePrefix.size() : 0)); // the error's own text follows
    QVERIFY(s.config.ngrok.domain.isEmpty());
    QVERIFY(s.launcher->starts.isEmpty());
    QVERIFY(!QFile::exists(s.paths.configFile())); // nothing saved
}

// The listing returns one reserved domain and it is taken, but saving the settings fails. The
// start fails with a note naming the domain and the save error, and the agent is not launched.
void TestTunnelStart::savingTheChosenDomainFails() {
    Setup s;
    RestApi rest;
    rest.domains = {QStringLiteral("quan.ngrok-free.dev")};
    s.c().ngrokApiBase = rest.server.baseUrl();
    s.config.ngrok.apiKey = "key-1";
    // A folder where the settings' temporary file goes: the save fails.
    QVERIFY(QDir().mkpath(s.paths.configFile() + ".tmp/x"));
    QCOMPARE(s.start(), std::optional<bool>(false));
    const QString note = s.c().tunnelNote.value_or(QString());
    QVERIFY2(note.startsWith("Đã chọn tên miền quan.ngrok-free.dev nhưng không lưu được vào cài đặt: "),
             qPrintable(note));
    // The note reports the save failure, not a failed API call.
    QVERIFY(!note.contains("ngrok API"));
    // The choice stays in the live settings; no agent.
    QCOMPARE(s.config.ngrok.domain, QStringLiteral("quan.ngrok-free.dev"));
    QVERIFY(s.launcher->starts.isEmpty());
    // The line naming the domain is logged only after a successful save, as
    // domainChosenOnceAndSaved shows.
    QVERIFY(!s.logMentions("[ngrok] tên miền:"));
}

// Settings changed after the start reach the agent when the supervisor relaunches it after it
// exits by itself. The second launch carries the new domain and port.
void TestTunnelStart::restartUsesTheLiveSettings() {
    Setup s;
    s.agent.body = tunnelList("https://a.example");
    QCOMPARE(s.start(), std::optional<bool>(true));
    QCOMPARE(s.launcher->starts.size(), 1);

    s.config.ngrok.domain = "moi.example";
    s.config.serverPort = 8080;
    s.launcher->children.last()->finish(1); // the agent dies on its own
    // QTRY_COMPARE keeps running the event loop until the supervisor's relaunch is recorded.
    QTRY_COMPARE(s.launcher->starts.size(), 2);
    QCOMPARE(s.launcher->starts[1].arguments, ngrokArgs(s.paths.ngrokConfig(), "moi.example", 8080));
    s.stop();
}

void TestTunnelStart::readinessAfterAnAutomaticRestart_data() {
    QTest::addColumn<QByteArray>("listAfter"); // the agent's tunnel list after the restart
    QTest::addColumn<QString>("url");          // "" when none comes
    QTest::newRow("a new address, adopted")
        << tunnelList("https://b.ngrok-free.dev") << "https://b.ngrok-free.dev";
    QTest::newRow("no address in time") << QByteArray(R"({"tunnels":[]})") << "";
}

// After an automatic relaunch, the controller waits for an address again. A new address is adopted
// and handed to the web application. If none comes within the deadline, the tunnel fails while the
// earlier address stays.
void TestTunnelStart::readinessAfterAnAutomaticRestart() {
    QFETCH(QByteArray, listAfter);
    QFETCH(QString, url);
    Setup s;
    s.c().web.state = ServiceState::running;
    s.agent.body = tunnelList("https://a.ngrok-free.dev");
    QCOMPARE(s.start(), std::optional<bool>(true));
    QCOMPARE(s.c().publicUrl, QStringLiteral("https://a.ngrok-free.dev"));

    // Set before the exit, so the relaunched agent's first poll already sees the new list.
    s.agent.body = listAfter;
    s.launcher->children.last()->finish(1); // the agent dies on its own and is restarted
    QTRY_COMPARE(s.launcher->starts.size(), 2);
    if (!url.isEmpty()) {
        QTRY_COMPARE(toString(s.c().tunnel.state), toString(ServiceState::running));
        QCOMPARE(s.c().publicUrl, url);
        QVERIFY(!s.c().tunnelNote);
        QTRY_VERIFY(s.logHas("[ngrok] địa chỉ công khai: " + url)); // handed to the web application
    } else {
        QTRY_COMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
        QCOMPARE(s.c().tunnel.lastError.value_or(QString()), kNoTunnelMessage);
        QCOMPARE(s.c().tunnelNote.value_or(QString()), kNoTunnelMessage);
        // The earlier address stays shown.
        QCOMPARE(s.c().publicUrl, QStringLiteral("https://a.ngrok-free.dev"));
        QVERIFY(s.c().tunnel.process); // left running under supervision
    }
    s.stop();
}

void TestTunnelStart::adoptPublicUrl_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<bool>("webRunning");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("cannotRun");
    QTest::addColumn<int>("runs");
    QTest::addColumn<QString>("line"); // "" for none
    const QString url = "https://b.ngrok-free.dev";
    const QString ok = "[ngrok] địa chỉ công khai: " + url;
    QTest::newRow("new address, web running") << "" << true << 0 << "" << false << 1 << ok;
    QTest::newRow("changed address") << "https://a.ngrok-free.dev" << true << 0 << "ok\n" << false << 1 << ok;
    // Same address as before: no script run and no log line.
    QTest::newRow("same address") << url << true << 0 << "" << false << 0 << "";
    // Web not running: the address is taken but not handed to the script, and nothing is logged.
    QTest::newRow("web not running") << "" << false << 0 << "" << false << 0 << "";
    // Exit code 3 with output: the output, trimmed of the spaces and line breaks around it, is
    // added in parentheses after the address line.
    QTest::newRow("script fails") << "" << true << 3 << "\n  Lỗi: không ghi được cài đặt \r\n"
                                  << false << 1
                                  << ok + " (chưa lưu được vào Cài đặt: Lỗi: không ghi được cài đặt)";
    // Exit code 1 with no output: the parentheses are still added, empty.
    QTest::newRow("script fails silently")
        << "" << true << 1 << "" << false << 1 << ok + " (chưa lưu được vào Cài đặt: )";
    // The script cannot be started: one run is recorded, but no line is logged.
    QTest::newRow("script cannot be run") << "" << true << 0 << "" << true << 1 << "";
}

// Calls adoptPublicUrl directly. publicUrl takes the new address in every row, while the script
// runs and the log follow each row's expectations.
void TestTunnelStart::adoptPublicUrl() {
    QFETCH(QString, before);
    QFETCH(bool, webRunning);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(bool, cannotRun);
    QFETCH(int, runs);
    QFETCH(QString, line);
    Setup s;
    s.c().publicUrl = before;
    s.c().web.state = webRunning ? ServiceState::running : ServiceState::stopped;
    // The result the fake reports for the script run, unless runError makes the run fail to start.
    s.launcher->runResult = RunResult{exitCode, output};
    if (cannotRun) {
        s.launcher->runError = QStringLiteral("node: không tìm thấy");
    }
    const QString url = "https://b.ngrok-free.dev";
    const auto linesBefore = s.c().logLines.size();
    QCoro::waitFor(s.c().adoptPublicUrl(url));

    QCOMPARE(s.c().publicUrl, url);
    QCOMPARE(s.launcher->runs.size(), runs);
    if (runs == 1) {
        // The script runs under the install's node, with the script path and the address as
        // arguments, in the server folder and under the default run limit.
        const LaunchCall& call = s.launcher->runs.first();
        QCOMPARE(call.program, s.paths.node());
        QCOMPARE(call.arguments, (QStringList{s.paths.setPublicUrlScript(), url}));
        QCOMPARE(call.workingDir.value_or(QString()), s.paths.serverDir());
        QCOMPARE(call.timeout, ProcessLauncher::kDefaultRunLimit);
        QVERIFY(call.env);
        QCOMPARE(call.env->value("PUBLIC_BASE_URL"), url);
        QCOMPARE(call.env->value("DB_PASSWORD"), s.config.dbPassword);   // the web server's environment
        QCOMPARE(call.env->value("PATH"), qEnvironmentVariable("PATH")); // over the manager's own
    }
    if (line.isEmpty()) {
        // No line expected: the log did not grow at all.
        QCOMPARE(s.c().logLines.size(), linesBefore);
    } else {
        QCOMPARE(s.c().logLines.size(), linesBefore + 1);
        QCOMPARE(s.c().logLines.back(), line);
    }
}

QTEST_GUILESS_MAIN(TestTunnelStart)
#include "tst_tunnel_start.moc"
