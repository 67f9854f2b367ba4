// The tunnel start against the agent stand-in, run as a real child on the agent's fixed
// local port 4041 (these tests hold the port4041 lock).
#include "core/supervisor/real_launcher.h"
#include "tunnel_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;

namespace {

// Stores the address and the PUBLIC_BASE_URL it was given in data/public-url.json and
// ends with SET_URL_EXIT (default 0), as the web application's script is relied on to.
const char kSetPublicUrlScript[] = R"(
const fs = require('fs');
const path = require('path');
const out = path.join(process.env.MARLUNE_TEST_DATA, 'public-url.json');
const seen = fs.existsSync(out) ? JSON.parse(fs.readFileSync(out, 'utf8')) : [];
seen.push({ arg: process.argv[2], env: process.env.PUBLIC_BASE_URL, cwd: process.cwd() });
fs.writeFileSync(out, JSON.stringify(seen));
const code = Number(process.env.SET_URL_EXIT || 0);
if (code) console.error('không ghi được cài đặt');
process.exit(code);
)";

// Sets up an install where the agent is a symbolic link to the MARLUNE_STANDIN_NGROK program and
// node is the host's own node, so the tunnel start runs real children. With withAgent false the
// ngrok path stays absent and launching it fails. The destructor stops the tunnel and clears the
// variables the agent and the script read, so the next test function starts without them.
struct AgentSetup : TunnelFixture {
    AgentSetup(bool withAgent = true) {
        const QString ngrokDir = QFileInfo(paths.ngrok()).absolutePath();
        const QString nodeDir = QFileInfo(paths.node()).absolutePath();
        // The links and the script need their folders: QFile::link and QFile::open do not create
        // missing parent folders.
        QDir().mkpath(ngrokDir);
        QDir().mkpath(nodeDir);
        QDir().mkpath(paths.serverDir() + "/scripts");
        if (withAgent) {
            QFile::link(QStringLiteral(MARLUNE_STANDIN_NGROK), paths.ngrok());
        }
        // The script runs under the host's node, linked where the install expects its own.
        QFile::link(QStandardPaths::findExecutable("node"), paths.node());
        QFile script(paths.setPublicUrlScript());
        script.open(QIODevice::WriteOnly);
        script.write(kSetPublicUrlScript);
        script.close();
        // The script keeps its record of runs under this folder, where scriptRuns reads it back.
        qputenv("MARLUNE_TEST_DATA", paths.dataDir().toUtf8());
        // agentArgs reads the first JSON line of this file as the agent's command line.
        qputenv("NGROK_STANDIN_ARGS_FILE", dir.filePath("agent-args.jsonl").toUtf8());
        // A 20 s address deadline leaves real children ample time, far above the 200 and 400 ms
        // delays the tests set.
        c().limits.tunnelAddress = 20s;
    }
    ~AgentSetup() {
        // Ends the child before the variables are cleared and before the base fixture's temporary
        // folder is removed.
        QCoro::waitFor(stopTunnel(controller.get()));
        for (const char* name : {"NGROK_STANDIN_MODE", "NGROK_STANDIN_DELAY_MS", "NGROK_STANDIN_URL",
                                 "NGROK_STANDIN_EXIT_ON_ERROR", "NGROK_STANDIN_ARGS_FILE", "SET_URL_EXIT"}) {
            qunsetenv(name);
        }
    }
    // true when an address was found, false for a failed start, nullopt when startTunnel threw.
    std::optional<bool> start() { return QCoro::waitFor(startTunnelSafely(controller.get())); }

    // One element per script run, in run order, since the script appends to the array it reads
    // back. Empty when the script never ran.
    QJsonArray scriptRuns() const {
        QFile f(paths.dataDir() + "/public-url.json");
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
    }
    // Only the first line is read, so only the first launch's arguments are seen. If the file is
    // absent, the list is empty.
    QStringList agentArgs() const {
        QFile f(dir.filePath("agent-args.jsonl"));
        if (!f.open(QIODevice::ReadOnly)) {
            return {};
        }
        QStringList args;
        for (const QJsonValue v : QJsonDocument::fromJson(f.readLine()).array()) {
            args << v.toString();
        }
        return args;
    }
};

} // namespace

class TestTunnelAgent : public QObject {
    Q_OBJECT
private slots:
    void comesUpThroughNilChatter();
    void agentErrors_data();
    void agentErrors();
    void neverComesUp();
    void exitsAtOnce();
    void cannotBeLaunched();
};

// The agent answers after 400 ms and logs routine records, some with an err of <nil>, and none may
// end the wait as an error. The web service is marked running so that the adopted address is
// handed to the script.
void TestTunnelAgent::comesUpThroughNilChatter() {
    AgentSetup s;
    qputenv("NGROK_STANDIN_DELAY_MS", "400");
    s.config.ngrok.domain = "quan-x.ngrok-free.dev";
    s.c().web.state = ServiceState::running;

    QCOMPARE(s.start(), std::optional<bool>(true));
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::running));
    QCOMPARE(s.c().publicUrl, QStringLiteral("https://quan-x.ngrok-free.dev"));
    QVERIFY(!s.c().tunnelNote);
    // The agent took its authtoken from its environment: it is on no command line.
    QCOMPARE(s.agentArgs(), ngrokArgs(s.paths.ngrokConfig(), "quan-x.ngrok-free.dev", s.config.serverPort));

    // The agent's ordinary records, <nil> errors and a failed update check among them,
    // went through the log without failing anything.
    QVERIFY(s.logMentions(R"([ngrok] {"err":"\u003cnil\u003e","lvl":"info","msg":"open config file")"));
    QVERIFY(s.logMentions(R"("lvl":"warn","msg":"failed to check for update")"));
    QVERIFY(s.logMentions(R"("msg":"started tunnel")"));
    // The fixture's authtoken must not be copied into the log by any agent record.
    QVERIFY(!s.logMentions("2tok3nSECRET"));

    // The web application got the address once, with its environment.
    const QJsonArray runs = s.scriptRuns();
    // One run: the script got the address both as its argument and as PUBLIC_BASE_URL, and ran in
    // the server folder. Canonical paths compare equal even through symbolic links in the
    // temporary path.
    QCOMPARE(runs.size(), 1);
    QCOMPARE(runs[0]["arg"].toString(), s.c().publicUrl);
    QCOMPARE(runs[0]["env"].toString(), s.c().publicUrl);
    QCOMPARE(QFileInfo(runs[0]["cwd"].toString()).canonicalFilePath(),
             QFileInfo(s.paths.serverDir()).canonicalFilePath());
    QVERIFY(s.logHas("[ngrok] địa chỉ công khai: https://quan-x.ngrok-free.dev"));
}

void TestTunnelAgent::agentErrors_data() {
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("message");
    QTest::newRow("105") << QByteArray("error105") << "ngrok từ chối authtoken (sai hoặc đã bị thu hồi).";
    QTest::newRow("334")
        << QByteArray("error334")
        << "Tên miền này đang được dùng bởi một tunnel khác (tắt tunnel cũ trên máy khác hoặc trong "
           "dashboard ngrok).";
    QTest::newRow("319")
        << QByteArray("error319")
        << "Tên miền chưa thuộc tài khoản ngrok này (đặt trước ở dashboard ngrok > Domains).";
}

// Each mode makes the agent report one ngrok error code, and the row's text is what the note and
// lastError must hold. Against the 15 s deadline, finishing under 10 s shows that the error line
// ended the wait.
void TestTunnelAgent::agentErrors() {
    QFETCH(QByteArray, mode);
    QFETCH(QString, message);
    AgentSetup s;
    qputenv("NGROK_STANDIN_MODE", mode);
    qputenv("NGROK_STANDIN_DELAY_MS", "200");
    s.config.ngrok.domain = "quan-x.ngrok-free.dev";
    s.c().limits.tunnelAddress = 15s; // only the agent's error can end the wait early

    QElapsedTimer waited;
    waited.start();
    QCOMPARE(s.start(), std::optional<bool>(false));
    QVERIFY2(waited.elapsed() < 10'000, "the wait was not ended by the agent's error");
    QCOMPARE(s.c().tunnelNote.value_or(QString()), message);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QCOMPARE(s.c().tunnel.lastError.value_or(QString()), message);
    QVERIFY(s.c().tunnel.process); // left running under supervision
    // mid(5) drops the "error" prefix: "error334" gives "334", so the raw ERR_NGROK_334 record
    // must still be in the log.
    QVERIFY(s.logMentions("ERR_NGROK_" + mode.mid(5)));
    // The agent repeats a rejected authtoken; the manager log does not.
    QVERIFY(!s.logMentions("2tok3nSECRET"));
    QVERIFY(!s.managerLogFile().contains("2tok3nSECRET"));
}

// In mode never, the agent runs but lists no address. After 1.5 s the start fails with the generic
// note, the child is kept, and no address is taken.
void TestTunnelAgent::neverComesUp() {
    AgentSetup s;
    qputenv("NGROK_STANDIN_MODE", "never");
    s.c().limits.tunnelAddress = 1500ms;
    QCOMPARE(s.start(), std::optional<bool>(false));
    QCOMPARE(s.c().tunnelNote.value_or(QString()), kNoTunnelMessage);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QVERIFY(s.c().tunnel.process);
    QVERIFY(s.c().publicUrl.isEmpty());
}

// In mode exit, the agent ends right after starting. The supervisor relaunches it while the 3 s
// wait goes on, and the wait still ends without an address.
void TestTunnelAgent::exitsAtOnce() {
    AgentSetup s;
    qputenv("NGROK_STANDIN_MODE", "exit");
    s.c().limits.tunnelAddress = 3s;
    QCOMPARE(s.start(), std::optional<bool>(false));
    QCOMPARE(s.c().tunnelNote.value_or(QString()), kNoTunnelMessage);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QCOMPARE(s.c().tunnel.lastError.value_or(QString()), kNoTunnelMessage);
    // The supervisor restarted it within its budget; the agent's own words are in the log.
    QVERIFY(s.logHas("[ngrok] khởi động lại…"));
    QVERIFY(s.logMentions("[ngrok] ERROR:  failed to start the agent"));
}

// Without the link the launch itself fails, so no process is attached. The note and lastError
// still carry the same generic text as when an agent runs without an address.
void TestTunnelAgent::cannotBeLaunched() {
    AgentSetup s(false);
    s.c().limits.tunnelAddress = 1s;
    QCOMPARE(s.start(), std::optional<bool>(false));
    QCOMPARE(s.c().tunnelNote.value_or(QString()), kNoTunnelMessage);
    QCOMPARE(toString(s.c().tunnel.state), toString(ServiceState::failed));
    QCOMPARE(s.c().tunnel.lastError.value_or(QString()), kNoTunnelMessage);
    QVERIFY(!s.c().tunnel.process);
}

QTEST_GUILESS_MAIN(TestTunnelAgent)
#include "tst_tunnel_agent.moc"
