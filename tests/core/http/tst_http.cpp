/*
 * Tests realHttp against a local TestHttpServer that scripts each response and records each
 * request it receives. Any HTTP status with a valid body is expected as an HttpAnswer, while a
 * refused connection, a missing answer within the limit, a body that is not UTF-8 or a body cut
 * short is expected as an HttpError whose message some tests check. attempt and exchange turn the
 * coroutine into a blocking call returning an Outcome that holds either the answer or the error
 * text. The server's record of requests shows which headers, target and body realHttp actually
 * sent.
 */
#include "core/http/http.h"
#include "support/test_http_server.h"

#include <qcoro/qcorotask.h>
#include <QTcpServer>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;

namespace {

// Either answer is set, or it is empty and error holds the HttpError message.
struct Outcome {
    std::optional<HttpAnswer> answer;
    QString error;
};

// QCoro::waitFor hangs on a task that throws: catch inside.
QCoro::Task<Outcome> attempt(HttpRequest request, HttpLimits limits) {
    try {
        co_return Outcome{co_await realHttp(std::move(request), limits), {}};
    } catch (const HttpError& e) {
        co_return Outcome{std::nullopt, QString::fromUtf8(e.what())};
    }
}

// waitFor runs an event loop until the task finishes; a default-constructed HttpLimits is used
// unless a test gives its own.
Outcome exchange(HttpRequest request, HttpLimits limits = {}) {
    return QCoro::waitFor(attempt(std::move(request), limits));
}

// No headers and no body (nullopt), which is distinct from the empty-string body used in
// bodyAndContentType.
HttpRequest get(const QString& url) {
    return HttpRequest{QStringLiteral("GET"), QUrl(url), {}, std::nullopt};
}

} // namespace

class TestHttp : public QObject {
    Q_OBJECT
private slots:
    void everyStatusIsAnAnswer_data();
    void everyStatusIsAnAnswer();
    void closedPortFailsAtOnce();
    void silentServerHitsAnswerLimit();
    void invalidUtf8BodyFails();
    void bodyAndContentType();
    void headersAreSent();
    void connectionDroppedInBodyFails();
};

void TestHttp::everyStatusIsAnAnswer_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("200") << 200 << QByteArray("xin chào");
    QTest::newRow("404") << 404 << QByteArray("{\"msg\":\"không có\"}");
    QTest::newRow("500 with body") << 500 << QByteArray("lỗi máy chủ");
    QTest::newRow("503 empty") << 503 << QByteArray();
    // Statuses that Qt reports as errors of its own kinds are answers all the same.
    QTest::newRow("400") << 400 << QByteArray(R"({"error_code":"ERR_NGROK_218","msg":"thiếu"})");
    QTest::newRow("401") << 401 << QByteArray("cần đăng nhập");
    QTest::newRow("403") << 403 << QByteArray("cấm");
    QTest::newRow("407") << 407 << QByteArray("proxy?");
    QTest::newRow("409") << 409 << QByteArray("trùng");
    QTest::newRow("418") << 418 << QByteArray("ấm trà");
    QTest::newRow("429") << 429 << QByteArray("chậm lại");
    QTest::newRow("502") << 502 << QByteArray("cổng hỏng");
}

void TestHttp::everyStatusIsAnAnswer() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // The handler captures the row's status and body by reference and gives them to every request.
    TestHttpServer server([&](const ReceivedRequest&) {
        ScriptedResponse r;
        r.status = status;
        r.body = body;
        return r;
    });
    const Outcome o = exchange(get(server.baseUrl() + "/x"));
    QVERIFY2(o.answer, qPrintable(o.error));
    QCOMPARE(o.answer->status, status);
    // The body is compared after UTF-8 decoding; the empty 503 body must come back as an empty
    // string.
    QCOMPARE(o.answer->body, QString::fromUtf8(body));
}

void TestHttp::closedPortFailsAtOnce() {
    // Listening and then closing the server at the end of the inner scope yields a local port with
    // no listener, so connecting is refused.
    quint16 port = 0;
    {
        QTcpServer s;
        QVERIFY(s.listen(QHostAddress::LocalHost));
        port = s.serverPort();
    }
    QElapsedTimer t;
    t.start();
    // Generous limits: a refused connection must not wait for any of them.
    const Outcome o = exchange(get(QStringLiteral("http://127.0.0.1:%1/").arg(port)), HttpLimits{60s, 60s});
    QVERIFY(!o.answer);
    QVERIFY2(o.error.contains("refused", Qt::CaseInsensitive), qPrintable(o.error));
    // 30 seconds is half of either 60 s limit, so passing shows the failure did not come from
    // waiting out a limit.
    QVERIFY(t.elapsed() < 30'000);
}

void TestHttp::silentServerHitsAnswerLimit() {
    TestHttpServer server([](const ReceivedRequest&) {
        ScriptedResponse r;
        r.mode = ScriptedResponse::Mode::NeverAnswer;
        return r;
    });
    // Only the 300 ms limit is short enough to expire during the test, and the expected message
    // names a missing answer.
    const Outcome o = exchange(get(server.baseUrl()), HttpLimits{10s, 300ms});
    QVERIFY(!o.answer);
    QVERIFY2(o.error.contains("no answer in time"), qPrintable(o.error));
    // The request reached the server exactly once: the failure came while waiting for the answer,
    // and no retry was made.
    QCOMPARE(server.requests().size(), 1);
}

void TestHttp::invalidUtf8BodyFails() {
    TestHttpServer server([](const ReceivedRequest&) {
        ScriptedResponse r;
        // The bytes 0xFF and 0xFE are never valid in UTF-8, so decoding must fail instead of
        // substituting replacement characters.
        r.body = QByteArray("ok \xff\xfe then");
        return r;
    });
    const Outcome o = exchange(get(server.baseUrl()));
    QVERIFY(!o.answer);
    QVERIFY2(o.error.contains("UTF-8"), qPrintable(o.error));
}

void TestHttp::bodyAndContentType() {
    // A default ScriptedResponse is accepted as an answer, so these three exchanges only test what
    // is sent.
    TestHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{}; });

    // No body: neither a content type nor a body.
    QVERIFY(exchange(get(server.baseUrl())).answer);
    // An empty body still goes out as JSON.
    HttpRequest empty{QStringLiteral("POST"), QUrl(server.baseUrl()), {}, QString()};
    QVERIFY(exchange(empty).answer);
    // A content type in the headers is replaced by the JSON one.
    HttpRequest withBody{QStringLiteral("POST"),
                         QUrl(server.baseUrl()),
                         {{QStringLiteral("content-type"), QStringLiteral("text/plain")}},
                         QStringLiteral(R"({"tên":"Quán"})")};
    QVERIFY(exchange(withBody).answer);

    // Requests are recorded in arrival order, so indexes 0 to 2 match the three exchanges above.
    const auto& reqs = server.requests();
    QCOMPARE(reqs.size(), 3);
    // Header names are looked up in lowercase, as headersAreSent shows by sending "Authorization"
    // and reading "authorization".
    QVERIFY(!reqs[0].headers.contains("content-type"));
    QVERIFY(reqs[0].body.isEmpty());
    QCOMPARE(reqs[1].method, QByteArray("POST"));
    QCOMPARE(reqs[1].headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
    // An empty-string body still goes out with a length of 0, unlike the nullopt body of a GET.
    QCOMPARE(reqs[1].headers.value("content-length"), QByteArray("0"));
    QCOMPARE(reqs[2].headers.value("content-type"), QByteArray("application/json; charset=utf-8"));
    // The body travels as UTF-8 bytes of the given text.
    QCOMPARE(reqs[2].body, QStringLiteral(R"({"tên":"Quán"})").toUtf8());
}

void TestHttp::headersAreSent() {
    TestHttpServer server([](const ReceivedRequest&) { return ScriptedResponse{}; });
    HttpRequest r = get(server.baseUrl() + "/api?a=1");
    r.headers = {{QStringLiteral("Authorization"), QStringLiteral("Bearer k")},
                 {QStringLiteral("Ngrok-Version"), QStringLiteral("2")}};
    QVERIFY(exchange(r).answer);
    const ReceivedRequest& got = server.requests().first();
    // The path and query string are sent as the request target unchanged.
    QCOMPARE(got.target, QByteArray("/api?a=1"));
    QCOMPARE(got.headers.value("authorization"), QByteArray("Bearer k"));
    QCOMPARE(got.headers.value("ngrok-version"), QByteArray("2"));
}

void TestHttp::connectionDroppedInBodyFails() {
    TestHttpServer server([](const ReceivedRequest&) {
        ScriptedResponse r;
        r.mode = ScriptedResponse::Mode::ResetAfterBody;
        r.body = "half";
        // The declared length is 100, but only the 4 bytes "half" are sent before the reset, so
        // the body ends short.
        r.contentLength = 100;
        return r;
    });
    const Outcome o = exchange(get(server.baseUrl()));
    QVERIFY2(!o.answer, "a body cut short is no answer");
}

QTEST_GUILESS_MAIN(TestHttp)
#include "tst_http.moc"
