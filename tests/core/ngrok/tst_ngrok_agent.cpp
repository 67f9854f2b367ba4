/*
 * Checks the pure helpers around the ngrok agent process: the command line it is launched with,
 * the config file written for it, how the public https address is picked from the agent's
 * tunnel-list JSON, how one JSON log line becomes an operator message or nothing, and how a secret
 * is masked in text. Each data-driven test pairs an _data function that adds rows with a body that
 * fetches one row and compares the helper's result. An empty string in a row stands for "no
 * value". No test starts the agent or opens a socket; every input is a literal string.
 */
#include "core/ngrok/ngrok_agent.h"

#include <QtTest>

using namespace marlune;

namespace {

// These are the messages logMapping expects for the authtoken family, the already-online endpoint
// family and the unowned-domain family. Rows compare against these constants, so each expected
// wording is written only once.
const QString kAuthMessage = QStringLiteral("ngrok từ chối authtoken (sai hoặc đã bị thu hồi).");
const QString kOnlineMessage =
    QStringLiteral("Tên miền này đang được dùng bởi một tunnel khác (tắt tunnel cũ trên "
                   "máy khác hoặc trong dashboard ngrok).");
const QString kDomainMessage =
    QStringLiteral("Tên miền chưa thuộc tài khoản ngrok này (đặt trước ở dashboard ngrok > Domains).");

} // namespace

class TestNgrokAgent : public QObject {
    Q_OBJECT
private slots:
    void arguments_data();
    void arguments();
    void configFileIs47Bytes();
    void tunnelList_data();
    void tunnelList();
    void logMapping_data();
    void logMapping();
    void longErrorIsCutAt200CodeUnits();
    void realAgentStartYieldsNoMessage();
    void maskSecret();
};

void TestNgrokAgent::arguments_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QStringList>("expected");
    const QString cfg = QStringLiteral("D:\\data\\ngrok.yml");
    // The authtoken is never among them: the agent reads it from NGROK_AUTHTOKEN.
    QTest::newRow("no domain") << ""
                               << QStringList{"http", "3000", "--config=" + cfg, "--log=stdout",
                                              "--log-format=json"};
    QTest::newRow("domain as typed") << "Quan-X.ngrok-free.app"
                                     << QStringList{"http",
                                                    "3000",
                                                    "--config=" + cfg,
                                                    "--url=https://Quan-X.ngrok-free.app",
                                                    "--log=stdout",
                                                    "--log-format=json"};
}

void TestNgrokAgent::arguments() {
    QFETCH(QString, domain);
    QFETCH(QStringList, expected);
    // The path and port must match the ones the rows were built with, and the whole list is
    // compared, so argument order counts.
    QCOMPARE(ngrokArgs(QStringLiteral("D:\\data\\ngrok.yml"), domain, 3000), expected);
}

void TestNgrokAgent::configFileIs47Bytes() {
    const QByteArray content(kNgrokYml);
    QCOMPARE(content.size(), 47);
    QCOMPARE(content, QByteArray("version: \"3\"\nagent:\n  web_addr: 127.0.0.1:4041\n"));
}

void TestNgrokAgent::tunnelList_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected"); // "" for none
    QTest::newRow("real agent answer")
        << R"({"tunnels":[{"name":"command_line","ID":"7f3c","uri":"/api/tunnels/command_line",)"
           R"("public_url":"https://quan-x.ngrok-free.app","proto":"https","config":{"addr":"http://localhost:3000",)"
           R"("inspect":true},"metrics":{"conns":{"count":0}}}],"uri":"/api/tunnels"})"
        << "https://quan-x.ngrok-free.app";
    QTest::newRow("http first, https second")
        << R"({"tunnels":[{"public_url":"http://a.example"},{"public_url":"https://b.example"}]})"
        << "https://b.example";
    QTest::newRow("only http") << R"({"tunnels":[{"public_url":"http://a.example"}]})"
                               << "";
    QTest::newRow("case-sensitive scheme") << R"({"tunnels":[{"public_url":"HTTPS://a.example"}]})"
                                           << "";
    QTest::newRow("null and absent urls skipped")
        << R"({"tunnels":[{"public_url":null},{},{"public_url":"https://c.example"}]})"
        << "https://c.example";
    QTest::newRow("non-text url") << R"({"tunnels":[{"public_url":42}]})"
                                  << "";
    QTest::newRow("tunnels absent") << R"({"uri":"/api/tunnels"})"
                                    << "";
    QTest::newRow("empty list") << R"({"tunnels":[]})"
                                << "";
    QTest::newRow("tunnels not a list") << R"({"tunnels":{"public_url":"https://a.example"}})"
                                        << "";
    QTest::newRow("entry not an object before a good one")
        << R"({"tunnels":["https://x.example",{"public_url":"https://a.example"}]})"
        << "";
    QTest::newRow("not an object") << R"([{"public_url":"https://a.example"}])"
                                   << "";
    QTest::newRow("not JSON") << "502 Bad Gateway"
                              << "";
    QTest::newRow("empty") << ""
                           << "";
}

void TestNgrokAgent::tunnelList() {
    QFETCH(QString, body);
    QFETCH(QString, expected);
    // value_or maps an empty optional to "", so a helper that returned an empty string would look
    // the same as no url here.
    QCOMPARE(publicUrlFromTunnels(body).value_or(QString()), expected);
}

// The level alone does not decide the outcome. A known code or wording is reported even on an info
// record. In these rows, unknown error text is dropped on warn and info records but returned on
// eror, crit, or when lvl is absent. These err values count as no error: null, an absent field,
// "", the text "null", "nil" and "<nil>".
void TestNgrokAgent::logMapping_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected"); // "" for none

    // No error.
    QTest::newRow("err null") << R"({"err":null,"lvl":"eror","msg":"x"})"
                              << "";
    QTest::newRow("err absent") << R"({"lvl":"eror","msg":"x"})"
                                << "";
    QTest::newRow("err empty") << R"({"err":"","lvl":"eror"})"
                               << "";
    QTest::newRow("err text null") << R"({"err":"null","lvl":"eror"})"
                                   << "";
    QTest::newRow("err <nil> escaped") << R"({"err":"\u003cnil\u003e","lvl":"eror","msg":"session closing"})"
                                       << "";
    QTest::newRow("err <nil> plain") << R"({"err":"<nil>"})"
                                     << "";
    QTest::newRow("err nil") << R"({"err":"nil"})"
                             << "";
    QTest::newRow("not JSON") << "ERROR:  authentication failed: ERR_NGROK_105"
                              << "";
    QTest::newRow("JSON but not an object") << R"(["ERR_NGROK_105"])"
                                            << "";
    QTest::newRow("terminal echo") << "^C"
                                   << "";

    // Ordinary records do not fail the tunnel.
    QTest::newRow("warn: failed update check")
        << R"({"err":"Get \"https://update.example/check\": dial tcp: i/o timeout","lvl":"warn",)"
           R"("msg":"failed to check for update","obj":"updater","t":"2025-03-01T08:15:02.118245123+07:00"})"
        << "";
    QTest::newRow("info with a transport error")
        << R"({"err":"read tcp 10.0.0.2:50212-\u003e3.20.27.198:443: i/o timeout","lvl":"info","msg":"session closing"})"
        << "";
    // A recognised code inside the error text is enough to report, whatever the lvl says.
    QTest::newRow("info record with a code still reports")
        << R"({"lvl":"info","msg":"session closing","err":"authentication failed: bad\r\n\r\nERR_NGROK_105\r\n"})"
        << kAuthMessage;

    // Real failures, matched by code first, then by wording.
    QTest::newRow("105 on eror")
        << R"({"err":"authentication failed: The authtoken you specified does not look like a proper ngrok tunnel )"
           R"(authtoken.\nYour authtoken: abc\r\n\r\nERR_NGROK_105\r\n","lvl":"eror","msg":"failed to auth",)"
           R"("obj":"tunnels.session","t":"2025-03-01T08:15:02.1+07:00"})"
        << kAuthMessage;
    QTest::newRow("auth wording without code")
        << R"({"lvl":"crit","err":"authentication failed: nope"})" << kAuthMessage;
    QTest::newRow("334, keys in another order")
        << R"({"t":"x","msg":"failed to start tunnel","lvl":"eror","err":"failed to start tunnel: The endpoint )"
           R"('https://a.ngrok-free.app' is already online.\r\n\r\nERR_NGROK_334\r\n"})"
        << kOnlineMessage;
    QTest::newRow("already online wording") << R"({"err":"endpoint already online"})" << kOnlineMessage;
    QTest::newRow("320") << R"({"lvl":"eror","err":"reserved for another account\r\n\r\nERR_NGROK_320\r\n"})"
                         << kDomainMessage;
    QTest::newRow("314") << R"({"lvl":"eror","err":"paid plan only ERR_NGROK_314"})" << kDomainMessage;
    QTest::newRow("319")
        << R"({"lvl":"eror","err":"you must reserve the domain first\r\n\r\nERR_NGROK_319\r\n"})"
        << kDomainMessage;
    QTest::newRow("not reserved among other words")
        << R"({"err":"the domain a.example is not reserved on this account"})" << kDomainMessage;
    // ERR_NGROK_334 comes first in the text, yet the authtoken message wins. This shows the helper
    // checks its own table in order and does not go by position in the text.
    QTest::newRow("first row wins") << R"({"err":"ERR_NGROK_334 and ERR_NGROK_105"})" << kAuthMessage;
    // The lower-case code matches no table entry, so on an eror record the raw text comes back
    // unchanged.
    QTest::newRow("matching is case-sensitive") << R"({"lvl":"eror","err":"err_ngrok_105"})"
                                                << "err_ngrok_105";
    QTest::newRow("unknown error as it is")
        << R"({"lvl":"eror","err":"failed to reconnect session: dial tcp: i/o timeout"})"
        << "failed to reconnect session: dial tcp: i/o timeout";
    QTest::newRow("escaped signs decoded") << R"({"lvl":"crit","err":"a \u003c b \u0026 c \u003e d"})"
                                           << "a < b & c > d";
    // An err that is not a string is returned as its compact JSON text.
    QTest::newRow("non-text err in text form") << R"({"lvl":"eror","err":{"code":7}})"
                                               << R"({"code":7})";
}

void TestNgrokAgent::logMapping() {
    QFETCH(QString, line);
    QFETCH(QString, expected);
    QCOMPARE(ngrokErrorFromLog(line).value_or(QString()), expected);
}

// Worked numbers: 250 emoji are 500 UTF-16 code units. The message keeps the first 200 units and
// adds U+2026, giving 201 units in total. Each emoji is two units, so 200 units is exactly 100
// whole emoji.
void TestNgrokAgent::longErrorIsCutAt200CodeUnits() {
    // 250 signs outside the basic plane: 500 UTF-16 code units.
    QString err;
    for (int i = 0; i < 250; ++i) {
        err += QString::fromUcs4(U"😀", 1);
    }
    QCOMPARE(err.size(), 500);
    const QString line = QStringLiteral("{\"lvl\":\"eror\",\"err\":\"%1\"}").arg(err);
    const auto message = ngrokErrorFromLog(line);
    QVERIFY(message);
    QCOMPARE(message->size(), 201);
    QCOMPARE(message->left(200), err.left(200));
    QCOMPARE(message->back(), QChar(0x2026));

    // A message of exactly 200 units comes back uncut with no ellipsis, so the limit is inclusive.
    // This record has no lvl and is still reported.
    const QString exactly200 = QString(200, u'x');
    QCOMPARE(ngrokErrorFromLog(QStringLiteral("{\"err\":\"%1\"}").arg(exactly200)), exactly200);
}

// Every line of a normal run must give no message, including the warn record about the update
// check and the <nil> errors. QVERIFY2 prints the line that failed.
void TestNgrokAgent::realAgentStartYieldsNoMessage() {
    // A normal start of the agent as it prints it, <nil> errors included.
    const QStringList lines{
        R"({"err":"\u003cnil\u003e","lvl":"info","msg":"open config file","path":"/data/ngrok.yml","t":"2025-03-01T08:15:02.118245123+07:00"})",
        R"({"addr":"127.0.0.1:4041","allow_hosts":[],"lvl":"info","msg":"starting web service","obj":"web","t":"2025-03-01T08:15:02.119+07:00"})",
        R"({"err":"Get \"https://update.example/check\": context deadline exceeded","lvl":"warn","msg":"failed to check for update","obj":"updater","t":"2025-03-01T08:15:03+07:00"})",
        R"({"lvl":"info","msg":"client session established","obj":"tunnels.session","t":"2025-03-01T08:15:03.2+07:00"})",
        R"({"addr":"http://localhost:3000","lvl":"info","msg":"started tunnel","name":"command_line","obj":"tunnels","t":"2025-03-01T08:15:03.3+07:00","url":"https://quan-x.ngrok-free.app"})",
        R"({"err":"\u003cnil\u003e","lvl":"info","msg":"session closing","obj":"tunnels.session","t":"2025-03-01T09:00:00+07:00"})",
    };
    for (const QString& line : lines) {
        QVERIFY2(!ngrokErrorFromLog(line), qPrintable(line));
    }
}

// Every occurrence becomes eight asterisks: the secret here has 7 characters, which shows the mask
// length does not follow the secret. An empty secret leaves the text unchanged.
void TestNgrokAgent::maskSecret() {
    QCOMPARE(marlune::maskSecret("Your authtoken: 2abcXYZ\nmore 2abcXYZ", "2abcXYZ"),
             QStringLiteral("Your authtoken: ********\nmore ********"));
    QCOMPARE(marlune::maskSecret("nothing here", "2abcXYZ"), QStringLiteral("nothing here"));
    QCOMPARE(marlune::maskSecret("text", ""), QStringLiteral("text"));
}

// QTEST_GUILESS_MAIN builds main on a QCoreApplication. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestNgrokAgent)
#include "tst_ngrok_agent.moc"
