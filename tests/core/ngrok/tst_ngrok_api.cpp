/*
 * Exercises the ngrok REST API client, the domain picking built on it, the slug and random-sign
 * helpers, the domain-claim request and the install id. HTTP goes through realHttpExchange to a
 * loopback TestHttpServer whose handler scripts each answer. Every coroutine result passes through
 * wait, which runs capture to turn either the value or a thrown exception into an Outcome. Tests
 * then compare the value, the NgrokException message or any other error text. RestApiStandIn
 * serves a domain list and echoes reservations, and its recorded requests let tests count POSTs
 * and inspect the headers and bodies the client sent.
 */
#include "core/ngrok/ngrok_api.h"
#include "support/test_http_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;

namespace {

// Both 401 and 403 map to this message, for listing and for reserve alike.
const QString kKeyMessage = QStringLiteral("ngrok từ chối API key (sai, hết hạn hoặc không đủ quyền).");

// The outcome of a task that may throw: QCoro::waitFor hangs on a throwing task, so the
// exception is caught inside and described.
template <typename T> struct Outcome {
    // Set only when the task finishes without throwing. checkOutcomes relies on has_value being
    // true exactly when no message is expected.
    std::optional<T> value;
    QString ngrokMessage; // from an NgrokException
    // A non-empty value marks a failure that is not an operator message; listingOfAnotherKind
    // checks for this on malformed accepted answers.
    QString otherError;   // from any other exception
};

// Handlers are tried in order, so an NgrokException is taken by the first catch before the general
// std::exception case can see it.
template <typename T> QCoro::Task<Outcome<T>> capture(QCoro::Task<T> task) {
    Outcome<T> out;
    try {
        out.value = co_await std::move(task);
    } catch (const NgrokException& e) {
        out.ngrokMessage = e.message();
    } catch (const std::exception& e) {
        out.otherError = QString::fromUtf8(e.what());
    }
    co_return out;
}

template <typename T> Outcome<T> wait(QCoro::Task<T> task) {
    // waitFor runs an event loop until the task completes. capture never lets an exception out, so
    // this call always returns an Outcome.
    return QCoro::waitFor(capture(std::move(task)));
}

// Every answer is labelled as JSON even when the body is HTML or empty, so the non-JSON rows test
// how the client reads the body, not how it reads the header.
ScriptedResponse answer(int status, QByteArray body) {
    ScriptedResponse r;
    r.status = status;
    r.reason = status < 400 ? "OK" : "Error";
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

// A stand-in for ngrok's REST API: GET lists `domains`, POST reserves and echoes the name
// (or omits it when `echoName` is false).
struct RestApiStandIn {
    QStringList domains;
    bool echoName = true;
    // The handler lambda captures this and reads domains and echoName at request time, so tests
    // can set them after construction. The object must stay where it was built.
    TestHttpServer server{[this](const ReceivedRequest& req) { return handle(req); }};

    // Any target other than /reserved_domains gets a 404 in the API's error shape. GET returns the
    // list, and every other method is handled as a reservation.
    ScriptedResponse handle(const ReceivedRequest& req) {
        if (req.target != "/reserved_domains") {
            return answer(404, R"({"status_code":404,"msg":"Resource not found","details":{}})");
        }
        if (req.method == "GET") {
            QByteArray list;
            for (const QString& d : domains) {
                // The comma goes only before items after the first. For domains {a, b} this gives
                // {…"domain":"a"…},{…"domain":"b"…}, keeping the order of the domains list.
                list += (list.isEmpty() ? "" : ",") +
                        QByteArray(R"({"id":"rd_1","uri":"https://api.example/rd_1",)") +
                        R"("created_at":"2025-01-01T00:00:00Z","domain":")" + d.toUtf8() +
                        R"(","region":"","cname_target":null})";
            }
            return answer(200, R"({"reserved_domains":[)" + list + R"(],"uri":"x","next_page_uri":null})");
        }
        const QJsonObject sent = QJsonDocument::fromJson(req.body).object();
        // The description is always echoed back. The domain is echoed only when echoName is true,
        // which lets reserveAnswerWithoutDomain check that the client falls back to the name it
        // asked for.
        QJsonObject created{{"id", "rd_2"}, {"description", sent.value("description")}};
        if (echoName) {
            created.insert("domain", sent.value("domain"));
        }
        return answer(201, QJsonDocument(created).toJson(QJsonDocument::Compact));
    }

    // The key key-123 is what the listing and pick tests expect to see after Bearer in the
    // authorization header.
    NgrokApi api() const { return NgrokApi(QStringLiteral("key-123"), realHttpExchange(), server.baseUrl()); }
    // Counts POSTs among all recorded requests: the pickExisting rows expect 0 and
    // pickReservesNewName expects 1.
    qsizetype posts() const {
        return std::count_if(server.requests().begin(), server.requests().end(),
                             [](const ReceivedRequest& r) { return r.method == "POST"; });
    }
};

} // namespace

class TestNgrokApi : public QObject {
    Q_OBJECT
private slots:
    void checkOutcomes_data();
    void checkOutcomes();
    void addressRule_data();
    void addressRule();
    void listingSendsHeadersAndReadsNames();
    void listingOfAnotherKind_data();
    void listingOfAnotherKind();
    void errorStatusReachesCallerThroughRealHttp();
    void pickExisting_data();
    void pickExisting();
    void pickReservesNewName();
    void reserveAnswerWithoutDomain();
    void failedListingReservesNothing();
    void randomSignsUseTheAlphabet();
    void slugs_data();
    void slugs();
    void foldingTable();
    void claim_data();
    void claim();
    void claimUnreachable();
    void installIdIsStableAndOneWay();
};

// Only 200 and 201 are accepted. 401 and 403 give the key message and 429 gives the rate-limit
// message. Any other status gives "ngrok trả lỗi" with the number, followed by ": msg" only when
// msg is non-empty and not null. A numeric msg is shown as its digits, and a list body gives the
// bare form.
void TestNgrokApi::checkOutcomes_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected"); // "" when accepted
    QTest::newRow("200") << 200 << "{}"
                         << "";
    QTest::newRow("201") << 201 << "{}"
                         << "";
    QTest::newRow("401") << 401 << R"({"msg":"x"})" << kKeyMessage;
    QTest::newRow("403") << 403 << R"({"error_code":"ERR_NGROK_202","msg":"bad key"})" << kKeyMessage;
    QTest::newRow("429") << 429 << R"({"error_code":"ERR_NGROK_226","status_code":429,"msg":"slow down"})"
                         << "ngrok đang giới hạn tốc độ, thử lại sau ít phút.";
    QTest::newRow("404 with msg") << 404 << R"({"status_code":404,"msg":"Resource not found","details":{}})"
                                  << "ngrok trả lỗi 404: Resource not found";
    QTest::newRow("500 not JSON") << 500 << "<html>Internal Server Error</html>"
                                  << "ngrok trả lỗi 500";
    QTest::newRow("400 empty msg") << 400 << R"({"msg":""})"
                                   << "ngrok trả lỗi 400";
    QTest::newRow("400 null msg") << 400 << R"({"msg":null})"
                                  << "ngrok trả lỗi 400";
    QTest::newRow("400 missing version")
        << 400
        << R"({"error_code":"ERR_NGROK_218","status_code":400,"msg":"Ngrok-Version header is required."})"
        << "ngrok trả lỗi 400: Ngrok-Version header is required.";
    QTest::newRow("402 numeric msg") << 402 << R"({"msg":17})"
                                     << "ngrok trả lỗi 402: 17";
    QTest::newRow("407") << 407 << R"({"msg":"proxy"})"
                         << "ngrok trả lỗi 407: proxy";
    QTest::newRow("409 body a list") << 409 << R"([{"msg":"x"}])"
                                     << "ngrok trả lỗi 409";
    QTest::newRow("418") << 418 << R"({"msg":"teapot"})"
                         << "ngrok trả lỗi 418: teapot";
}

// Through the whole exchange: the API's answer comes from a real loopback server through
// realHttp, so whatever Qt makes of a status on the way shows here.
void TestNgrokApi::checkOutcomes() {
    QFETCH(int, status);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    // The handler captures status and body by reference, which holds because the server lives only
    // inside this function.
    TestHttpServer server([&](const ReceivedRequest&) { return answer(status, body.toUtf8()); });
    const auto out = wait(NgrokApi("k", realHttpExchange(), server.baseUrl()).reservedDomains());
    QCOMPARE(out.otherError, QString());
    QCOMPARE(out.ngrokMessage, expected);
    // A value must be present exactly when the row expects no message.
    QCOMPARE(out.value.has_value(), expected.isEmpty());
}

void TestNgrokApi::addressRule_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("asked");
    QTest::newRow("loopback ip") << "{base}" << true;
    QTest::newRow("localhost") << "{localhost}" << true;
    QTest::newRow("plain http elsewhere") << "http://example.com" << false;
    QTest::newRow("user part before another host") << "http://127.0.0.1@example.com" << false;
}

// The API client keeps the same rule as the claim and the updater.
void TestNgrokApi::addressRule() {
    QFETCH(QString, base);
    QFETCH(bool, asked);
    RestApiStandIn rest;
    base.replace("{base}", rest.server.baseUrl());
    base.replace("{localhost}", QStringLiteral("http://localhost:%1").arg(rest.server.port()));
    const auto out = wait(NgrokApi("k", realHttpExchange(), base).reservedDomains());
    if (asked) {
        // localhost may reach the IPv6 loopback first, where nobody listens: asked, maybe unanswered.
        QVERIFY(out.ngrokMessage != QStringLiteral("Địa chỉ ngrok API phải bắt đầu bằng https://"));
    } else {
        // The refusal happens before any connection, so the server records no request.
        QCOMPARE(out.ngrokMessage, QStringLiteral("Địa chỉ ngrok API phải bắt đầu bằng https://"));
        QVERIFY(rest.server.requests().isEmpty());
    }
}

void TestNgrokApi::listingSendsHeadersAndReadsNames() {
    RestApiStandIn rest;
    rest.domains = {"b.ngrok-free.dev", "a.ngrok-free.app"};
    const auto out = wait(rest.api().reservedDomains());
    QVERIFY2(out.value, qPrintable(out.ngrokMessage + out.otherError));
    // Names come back in server order (b before a), not sorted.
    QCOMPARE(*out.value, (QStringList{"b.ngrok-free.dev", "a.ngrok-free.app"}));
    QCOMPARE(rest.server.requests().size(), 1);
    const ReceivedRequest& req = rest.server.requests().first();
    QCOMPARE(req.method, QByteArray("GET"));
    QCOMPARE(req.target, QByteArray("/reserved_domains"));
    // Headers are looked up by lower-case name. The request must carry the bearer key,
    // Ngrok-Version 2 and a JSON accept header, with an empty body.
    QCOMPARE(req.headers.value("authorization"), QByteArray("Bearer key-123"));
    QCOMPARE(req.headers.value("ngrok-version"), QByteArray("2"));
    QCOMPARE(req.headers.value("accept"), QByteArray("application/json"));
    QVERIFY(req.body.isEmpty());
}

// A null or absent list gives no names, and a non-text domain is turned into its text ("5"). A
// wrong shape (non-JSON, a non-object root, a non-list list, a non-object entry) throws something
// other than NgrokException.
void TestNgrokApi::listingOfAnotherKind_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("list null") << QByteArray(R"({"reserved_domains":null})") << false << QStringList{};
    QTest::newRow("list absent") << QByteArray(R"({"uri":"x"})") << false << QStringList{};
    QTest::newRow("domain not text") << QByteArray(R"({"reserved_domains":[{"domain":5}]})") << false
                                     << QStringList{"5"};
    QTest::newRow("not JSON") << QByteArray("<html>") << true << QStringList{};
    QTest::newRow("not an object") << QByteArray("[]") << true << QStringList{};
    QTest::newRow("list not a list") << QByteArray(R"({"reserved_domains":"a"})") << true << QStringList{};
    QTest::newRow("entry not an object")
        << QByteArray(R"({"reserved_domains":["a"]})") << true << QStringList{};
}

void TestNgrokApi::listingOfAnotherKind() {
    QFETCH(QByteArray, body);
    QFETCH(bool, fails);
    QFETCH(QStringList, names);
    TestHttpServer server([&](const ReceivedRequest&) { return answer(200, body); });
    const auto out = wait(NgrokApi("k", realHttpExchange(), server.baseUrl()).reservedDomains());
    // A malformed accepted answer is not an operator message: the caller words it.
    QVERIFY(out.ngrokMessage.isEmpty());
    QCOMPARE(!out.otherError.isEmpty(), fails);
    if (!fails) {
        // The "?" default keeps a missing value from passing as an expected empty list.
        QCOMPARE(out.value.value_or(QStringList{"?"}), names);
    }
}

void TestNgrokApi::errorStatusReachesCallerThroughRealHttp() {
    TestHttpServer server([](const ReceivedRequest&) { return answer(403, R"({"msg":"forbidden"})"); });
    // reserve gets the same 403 mapping as listing, through the same real HTTP path.
    const auto out = wait(NgrokApi("k", realHttpExchange(), server.baseUrl()).reserve("x.ngrok-free.dev"));
    QCOMPARE(out.ngrokMessage, kKeyMessage);
}

// A current domain is kept when the list holds it in any letter case, and it comes back as typed
// ("b.EXAMPLE"). Otherwise the first listed domain is taken, and the same happens when there is no
// current domain.
void TestNgrokApi::pickExisting_data() {
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("expected");
    QTest::newRow("current held") << "B.example"
                                  << "B.example";
    QTest::newRow("current not held") << "C.example"
                                      << "A.example";
    QTest::newRow("no current") << ""
                                << "A.example";
    QTest::newRow("case differs") << "b.EXAMPLE"
                                  << "b.EXAMPLE";
}

void TestNgrokApi::pickExisting() {
    QFETCH(QString, current);
    QFETCH(QString, expected);
    RestApiStandIn rest;
    rest.domains = {"A.example", "B.example"};
    const auto out = wait(pickDomain(rest.api(), current, QStringLiteral("Quán của tôi")));
    QCOMPARE(out.value.value_or(QString()), expected);
    // Each row has a listed domain to fall back on, so none of them reserves anything.
    QCOMPARE(rest.posts(), 0);
}

void TestNgrokApi::pickReservesNewName() {
    RestApiStandIn rest;
    // With an empty list the pick reserves a new name: slug, hyphen, four random signs and
    // kFreeDomainSuffix. For example, "Quán của tôi" gives quan-cua-toi-xxxx followed by the
    // suffix.
    const auto out = wait(pickDomain(rest.api(), QString(), QStringLiteral("Quán của tôi")));
    QVERIFY2(out.value, qPrintable(out.ngrokMessage + out.otherError));
    const QRegularExpression shape(QRegularExpression::anchoredPattern(
        QStringLiteral("quan-cua-toi-[abcdefghijkmnpqrstuvwxyz23456789]{4}") +
        QRegularExpression::escape(kFreeDomainSuffix)));
    QVERIFY2(shape.match(*out.value).hasMatch(), qPrintable(*out.value));
    QCOMPARE(rest.posts(), 1);
    const ReceivedRequest& post = rest.server.requests().last();
    QCOMPARE(post.target, QByteArray("/reserved_domains"));
    QCOMPARE(post.headers.value("authorization"), QByteArray("Bearer key-123"));
    QVERIFY(post.headers.value("content-type").startsWith("application/json"));
    const QJsonObject sent = QJsonDocument::fromJson(post.body).object();
    QCOMPARE(sent.value("domain").toString(), *out.value);
    // The description sent is the fixed text "POS Marlune", not the shop name.
    QCOMPARE(sent.value("description").toString(), QStringLiteral("POS Marlune"));

    // A name of no Latin letters gives the label "pos".
    const auto other = wait(pickDomain(rest.api(), QString(), QStringLiteral("咖啡 !!")));
    // The name has no Latin letters, so its slug is empty and the label falls back to "pos".
    QVERIFY(other.value && other.value->startsWith("pos-"));
}

void TestNgrokApi::reserveAnswerWithoutDomain() {
    RestApiStandIn rest;
    rest.echoName = false;
    const auto out = wait(rest.api().reserve("shop-abcd.ngrok-free.dev"));
    QCOMPARE(out.value.value_or(QString()), QStringLiteral("shop-abcd.ngrok-free.dev"));
}

// When listing fails with 429, the pick stops there: exactly one request is sent and no POST
// follows.
void TestNgrokApi::failedListingReservesNothing() {
    TestHttpServer server([](const ReceivedRequest&) { return answer(429, R"({"msg":"x"})"); });
    const auto out = wait(pickDomain(NgrokApi("k", realHttpExchange(), server.baseUrl()), QString(), "Quán"));
    QCOMPARE(out.ngrokMessage, QStringLiteral("ngrok đang giới hạn tốc độ, thử lại sau ít phút."));
    QCOMPARE(server.requests().size(), 1);
}

void TestNgrokApi::randomSignsUseTheAlphabet() {
    // The alphabet is a–z without l and o (24 letters) plus 2–9 (8 digits), 32 signs in all.
    const QString alphabet = QStringLiteral("abcdefghijkmnpqrstuvwxyz23456789");
    const QString signs = randomSigns(4000);
    QCOMPARE(signs.size(), 4000);
    QSet<QChar> seen;
    for (QChar c : signs) {
        QVERIFY2(alphabet.contains(c), qPrintable(QString(c)));
        seen.insert(c);
    }
    // The chance that a given sign never appears in 4000 draws is (31/32)^4000, about e^-127, so
    // this count is in practice always 32.
    QCOMPARE(seen.size(), 32); // every sign turns up in 4000 draws
}

// Vietnamese letters fold to their base letter after lower-casing. Each run of other characters
// becomes one hyphen, ends are trimmed, and the result is cut to 30 characters before a trailing
// hyphen is dropped. Worked: quan-com-tam-sai-gon-phuc-loc-tho is 33 characters. Cutting at 30
// leaves quan-com-tam-sai-gon-phuc-loc-, and dropping the hyphen leaves 29.
void TestNgrokApi::slugs_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("slug");
    QTest::newRow("Cà Phê Sữa Đá") << "Cà Phê Sữa Đá"
                                   << "ca-phe-sua-da";
    QTest::newRow("ĐẶNG GIA") << "ĐẶNG GIA"
                              << "dang-gia";
    QTest::newRow("Quán của tôi") << "Quán của tôi"
                                  << "quan-cua-toi";
    QTest::newRow("cut then trailing hyphen removed") << "Quán cơm tấm Sài Gòn Phúc Lộc Thọ"
                                                      << "quan-com-tam-sai-gon-phuc-loc";
    QTest::newRow("exactly 30") << "abcdefghij abcdefghij abcdefgh"
                                << "abcdefghij-abcdefghij-abcdefgh";
    QTest::newRow("non-Latin only") << "咖啡店"
                                    << "";
    QTest::newRow("punctuation only") << "--!!  ??"
                                      << "";
    QTest::newRow("runs and ends") << "  ++Bún__bò  Huế!! 24h "
                                   << "bun-bo-hue-24h";
    QTest::newRow("upper-case letters fold after lower-casing") << "ỲÝỶỸỴ ƠỚ ƯỪ"
                                                                << "yyyyy-oo-uu";
    // The combining grave and circumflex are not Latin letters, so each starts a run. The first
    // merges with the following space, and the last is trimmed at the end.
    QTest::newRow("combining accent becomes a hyphen")
        << QString::fromUtf8("Ca\xCC\x80 phe\xCC\x82") << "ca-phe";
    QTest::newRow("digits kept") << "Quán 79"
                                 << "quan-79";
    QTest::newRow("emoji is one run") << "Trà 🍵 Sữa"
                                      << "tra-sua";
    // Full lower-casing turns İ into i followed by a combining dot, and that dot splits the word
    // like any other non-letter.
    QTest::newRow("full lower-casing of dotted I") << "İNOX"
                                                   << "i-nox";
}

void TestNgrokApi::slugs() {
    QFETCH(QString, name);
    QFETCH(QString, slug);
    QCOMPARE(slugOf(name), slug);
}

void TestNgrokApi::foldingTable() {
    const QString letters =
        QStringLiteral("àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ");
    const QString bases =
        QStringLiteral("aaaaaaaaaaaaaaaaaeeeeeeeeeeeiiiiiooooooooooooooooouuuuuuuuuuuyyyyyd");
    // The count guards the two strings against a dropped letter, which would shift every later
    // pair out of line.
    QCOMPARE(letters.size(), 67);
    for (qsizetype i = 0; i < letters.size(); ++i) {
        // Each letter alone and in upper case folds to its base letter.
        QCOMPARE(slugOf(letters.mid(i, 1)), bases.mid(i, 1));
        QCOMPARE(slugOf(letters.mid(i, 1).toUpper()), bases.mid(i, 1));
    }
}

void TestNgrokApi::claim_data() {
    // `base` holds {base} for the stand-in's http://127.0.0.1:<port>.
    QTest::addColumn<QString>("base");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("domain");  // expected on success
    QTest::addColumn<QString>("message"); // expected NgrokException

    const QByteArray good = R"({"domain":"quan-x.ngrok-free.dev","authtoken":"tok_1"})";
    const QString badData = QStringLiteral("Máy chủ cấp tên miền trả dữ liệu không hợp lệ.");
    const QString https = QStringLiteral("Địa chỉ máy chủ cấp tên miền phải là https://");

    QTest::newRow("granted") << "{base}" << 200 << good << true << "quan-x.ngrok-free.dev"
                             << "";
    QTest::newRow("trailing slashes and blanks")
        << "  {base}///  " << 200 << good << true << "quan-x.ngrok-free.dev"
        << "";
    QTest::newRow("http to another host") << "http://example.com" << 200 << good << false << "" << https;
    QTest::newRow("http host that begins with 127.0.0.1")
        << "http://127.0.0.1.example.com:1" << 200 << good << false << "" << https;
    // localhost passes the address rule, so this fails on connecting to port 1. No request reaches
    // the test server.
    QTest::newRow("http to localhost: this machine, asked (nobody listens on port 1)")
        << "http://localhost:1" << 200 << good << false << ""
        << "Không kết nối được máy chủ cấp tên miền. Kiểm tra mạng.";
    QTest::newRow("http with a user part")
        << "http://127.0.0.1@example.com" << 200 << good << false << "" << https;
    QTest::newRow("upper-case scheme") << "HTTPS://example.com" << 200 << good << false << "" << https;
    QTest::newRow("ftp") << "ftp://example.com" << 200 << good << false << "" << https;
    QTest::newRow("upper-case domain")
        << "{base}" << 200 << QByteArray(R"({"domain":"Quan.example","authtoken":"t"})") << true << ""
        << badData;
    QTest::newRow("domain ends with a dot")
        << "{base}" << 200 << QByteArray(R"({"domain":"quan.example.","authtoken":"t"})") << true << ""
        << badData;
    QTest::newRow("domain with a line feed")
        << "{base}" << 200 << QByteArray(R"({"domain":"quan.example\n","authtoken":"t"})") << true << ""
        << badData;
    QTest::newRow("single-sign domain")
        << "{base}" << 200 << QByteArray(R"({"domain":"q","authtoken":"t"})") << true << "q"
        << "";
    QTest::newRow("empty authtoken") << "{base}" << 200
                                     << QByteArray(R"({"domain":"quan.example","authtoken":""})") << true
                                     << "" << badData;
    QTest::newRow("200 not JSON") << "{base}" << 200 << QByteArray("ok") << true << "" << badData;
    QTest::newRow("403 with a message")
        << "{base}" << 403
        << QByteArray(R"({"error":{"code":"quota","message":"Cửa hàng đã nhận tên miền rồi."}})") << true
        << ""
        << "Cửa hàng đã nhận tên miền rồi.";
    QTest::newRow("400 with a message, not the network's fault")
        << "{base}" << 400 << QByteArray(R"({"error":{"message":"Tên cửa hàng không hợp lệ."}})") << true
        << ""
        << "Tên cửa hàng không hợp lệ.";
    QTest::newRow("403 error not an object")
        << "{base}" << 403 << QByteArray(R"({"error":"nope"})") << true << ""
        << "Máy chủ cấp tên miền trả lỗi 403.";
    QTest::newRow("429 empty message")
        << "{base}" << 429 << QByteArray(R"({"error":{"message":""}})") << true << ""
        << "Máy chủ cấp tên miền trả lỗi 429.";
    QTest::newRow("502 empty body") << "{base}" << 502 << QByteArray() << true << ""
                                    << "Máy chủ cấp tên miền trả lỗi 502.";
    QTest::newRow("201 is not 200") << "{base}" << 201 << good << true << ""
                                    << "Máy chủ cấp tên miền trả lỗi 201.";
}

void TestNgrokApi::claim() {
    QFETCH(QString, base);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, sent);
    QFETCH(QString, domain);
    QFETCH(QString, message);

    TestHttpServer server([&](const ReceivedRequest&) { return answer(status, body); });
    base.replace("{base}", server.baseUrl());
    const auto out =
        wait(claimBrokerDomain("0123456789abcdef0123456789abcdef", base, "Quán của tôi", realHttpExchange()));
    QCOMPARE(out.otherError, QString());
    QCOMPARE(out.ngrokMessage, message);
    if (message.isEmpty()) {
        QVERIFY(out.value);
        QCOMPARE(out.value->domain, domain);
        // The token is only checked to be non-empty; its value is not compared.
        QVERIFY(!out.value->authToken.isEmpty());
    }
    // Rows marked sent must produce exactly one request, and the others none at all.
    QCOMPARE(server.requests().size(), sent ? 1 : 0);
    if (sent) {
        const ReceivedRequest& req = server.requests().first();
        QCOMPARE(req.method, QByteArray("POST"));
        QCOMPARE(req.target, QByteArray("/api/ngrok/claim"));
        QCOMPARE(req.headers.value("accept"), QByteArray("application/json"));
        const QJsonObject json = QJsonDocument::fromJson(req.body).object();
        QCOMPARE(json.value("shopName").toString(), QStringLiteral("Quán của tôi"));
        QCOMPARE(json.value("installId").toString(), QStringLiteral("0123456789abcdef0123456789abcdef"));
    }
}

void TestNgrokApi::claimUnreachable() {
    // The listener is closed at the end of the block, so nothing listens on the port it got and
    // the connection should be refused.
    quint16 port = 0;
    {
        QTcpServer s;
        QVERIFY(s.listen(QHostAddress::LocalHost));
        port = s.serverPort();
    }
    const QString noConnection = QStringLiteral("Không kết nối được máy chủ cấp tên miền. Kiểm tra mạng.");
    auto out = wait(
        claimBrokerDomain("id", QStringLiteral("http://127.0.0.1:%1").arg(port), "Quán", realHttpExchange()));
    QCOMPARE(out.ngrokMessage, noConnection);
    // A space in the host gives the no-connection message, not the https-rule message.
    out = wait(claimBrokerDomain("id", "https://exa mple.com", "Quán", realHttpExchange()));
    QCOMPARE(out.ngrokMessage, noConnection);
}

// The id is 32 lower-case hex characters and stays the same for the same config. Changing the shop
// name or the authtoken does not change it. Two fresh configs give different ids, and the id does
// not contain dbRootPassword.
void TestNgrokApi::installIdIsStableAndOneWay() {
    AppConfig a = AppConfig::fresh();
    AppConfig b = AppConfig::fresh();
    const QString id = installIdOf(a);
    QCOMPARE(id.size(), 32);
    QVERIFY(QRegularExpression(QRegularExpression::anchoredPattern("[0-9a-f]{32}")).match(id).hasMatch());
    QCOMPARE(installIdOf(a), id);
    a.shopName = "Tên khác";
    a.ngrok.authToken = "t";
    QCOMPARE(installIdOf(a), id); // only the installation's own secret counts
    QVERIFY(installIdOf(b) != id);
    QVERIFY(!id.contains(a.dbRootPassword));
}

// As in the agent test, the .moc include supplies the meta-object code for the Q_OBJECT class
// declared in this file.
QTEST_GUILESS_MAIN(TestNgrokApi)
#include "tst_ngrok_api.moc"
