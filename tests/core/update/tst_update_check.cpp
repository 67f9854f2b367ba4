/*
 * Tests WindowsUpdater::check from start to finish: the rule on the server address, the answer to
 * each HTTP status, the checks on the manifest, the release fields, and the version comparison
 * behind "newer". Most tests swap updater.http for a FakeExchange, which records every request and
 * gives back one fixed answer, so no network is used. The status and loopback tests go through the
 * real transport to a StandInUpdateServer instead. Every check goes through runCheck, which drives
 * attemptCheck to the end with QCoro::waitFor and turns any exception into CheckOutcome flags, so
 * the asserts read failures as plain data.
 */
#include "core/update/windows_updater.h"
#include "update_server.h"

#include <qcoro/qcorotask.h>
#include <QTcpServer>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;

namespace {

// A 64-digit lowercase hex value that every manifestWith manifest uses as its sha256, so the only
// rows that test the digest rule are the ones that replace it.
const QString kSha = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");

// threwUpdate marks an UpdateException, which carries the operator's message; threwOther marks any
// other std::exception. release is empty both on an error and on "nothing newer", so tests read
// the flags before release.
struct CheckOutcome {
    bool threwUpdate = false;
    bool threwOther = false;
    QString message;
    std::optional<WindowsRelease> release;
};

// QCoro::waitFor hangs on a task that throws: catch inside.
QCoro::Task<CheckOutcome> attemptCheck(WindowsUpdater* updater, QString current) {
    CheckOutcome o;
    try {
        // If check throws, o.release stays empty and one of the catches below sets the flag and
        // the message.
        o.release = co_await updater->check(current);
    } catch (const UpdateException& e) {
        o.threwUpdate = true;
        o.message = e.message();
    } catch (const std::exception& e) {
        o.threwOther = true;
        o.message = QString::fromUtf8(e.what());
    }
    co_return o;
}

// The default installed version is 1.2.0, below the 1.3.0 that manifestWith writes, so a valid
// default manifest yields a release.
CheckOutcome runCheck(WindowsUpdater& updater, const QString& current = QStringLiteral("1.2.0")) {
    return QCoro::waitFor(attemptCheck(&updater, current));
}

// An exchange that records what it was asked and answers as told.
struct FakeExchange {
    // Each request is recorded before fail is looked at, so a failed exchange still counts as one
    // request.
    QList<HttpRequest> requests;
    // The default is a 404 with no body, which check treats as "no release". addressRule depends
    // on this to get through an accepted address without an error.
    HttpAnswer answer{404, {}};
    bool fail = false;

    // The lambda captures this, so the FakeExchange must outlive every use of the updater's http.
    // Each test keeps both in the same scope to make sure of that.
    HttpExchange fn() {
        return [this](HttpRequest r) -> QCoro::Task<HttpAnswer> {
            requests.append(r);
            if (fail) {
                // The throw happens inside the coroutine, so HttpError comes out at the co_await
                // in check and not when fn is called.
                throw HttpError("connection refused");
            }
            co_return answer;
        };
    }
};

// Builds the four-key manifest from its defaults and puts the raw JSON text in place of one value,
// so a row can put a string, a number, null or broken text there. For example,
// manifestWith("size", "-5") gives ..."size":-5,... with the other three values left as they are.
QByteArray manifestWith(const char* key, const char* rawJsonValue) {
    QByteArray version = "\"1.3.0\"", file = "\"POS-Marlune-Server-Setup-1.3.0.exe\"", size = "1048576",
               sha = "\"" + kSha.toLatin1() + "\"";
    const QByteArray k(key);
    (k == "version_name" ? version : k == "file" ? file : k == "size" ? size : sha) = rawJsonValue;
    // The key order is fixed and the text ends with the brace, which the extra-keys and truncated
    // rows rely on when they chop the last byte.
    return "{\"version_name\":" + version + ",\"file\":" + file + ",\"size\":" + size + ",\"sha256\":" + sha +
           "}";
}

} // namespace

class TestUpdateCheck : public QObject {
    Q_OBJECT
private slots:
    void addressRule_data();
    void addressRule();
    void statuses_data();
    void statuses();
    void manifests_data();
    void manifests();
    void releaseFields();
    void versionIsNewer_data();
    void versionIsNewer();
    void againstLoopbackServer();
    void unreachableServer_data();
    void unreachableServer();
};

void TestUpdateCheck::addressRule_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("manifestUrl"); // empty: refused before any request

    const QString m = QStringLiteral("/download/windows/manifest.json");
    QTest::newRow("https") << "https://update.marlune.vn"
                           << "https://update.marlune.vn" + m;
    QTest::newRow("spaces and slashes") << "  https://update.marlune.vn/pos///  \n"
                                        << "https://update.marlune.vn/pos" + m;
    QTest::newRow("loopback ip with port") << "http://127.0.0.1:8080"
                                           << "http://127.0.0.1:8080" + m;
    QTest::newRow("loopback ip") << "http://127.0.0.1/"
                                 << "http://127.0.0.1" + m;
    QTest::newRow("localhost with port") << "http://localhost:5173"
                                         << "http://localhost:5173" + m;
    QTest::newRow("localhost") << "http://localhost"
                               << "http://localhost" + m;
    // The scheme is matched by case, so an uppercase scheme is refused even for the loopback
    // address.
    QTest::newRow("capital scheme") << "HTTPS://update.marlune.vn" << QString();
    QTest::newRow("capital http loopback") << "HTTP://127.0.0.1:8080" << QString();
    QTest::newRow("empty") << "" << QString();
    // Trimming leaves "//" and stripping the slashes leaves nothing, so this is refused just like
    // the empty address.
    QTest::newRow("only spaces and slashes") << "  // " << QString();
    QTest::newRow("other scheme") << "ftp://update.marlune.vn" << QString();
    QTest::newRow("no scheme") << "update.marlune.vn" << QString();
    QTest::newRow("plain http elsewhere") << "http://update.marlune.vn" << QString();
    // The host must equal the loopback name as a whole: a longer host that merely begins with it
    // is plain http to some other machine.
    QTest::newRow("longer host after localhost") << "http://localhost.marlune.vn" << QString();
    QTest::newRow("longer host after ip") << "http://127.0.0.1.nip.io:8080" << QString();
    // Here the part before @ is user-info, so the real host is evil.example, and the address is
    // refused.
    QTest::newRow("localhost as user-info") << "http://localhost:80@evil.example" << QString();
    QTest::newRow("capital LOCALHOST") << "http://LOCALHOST:8080" << QString();
    QTest::newRow("ipv6 loopback") << "http://[::1]:8080" << QString();
}

// A refused address must fail before any request is made, so requests stays at 0. An accepted one
// makes exactly one GET with the Accept header as its only header and no body.
void TestUpdateCheck::addressRule() {
    QFETCH(QString, address);
    QFETCH(QString, manifestUrl);
    FakeExchange fake;
    WindowsUpdater updater(address);
    updater.http = fake.fn();

    const CheckOutcome o = runCheck(updater);
    if (manifestUrl.isEmpty()) {
        QVERIFY(o.threwUpdate);
        QCOMPARE(o.message, QStringLiteral("Địa chỉ máy chủ cập nhật phải bắt đầu bằng https://"));
        QCOMPARE(fake.requests.size(), 0);
        return;
    }
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));
    QVERIFY(!o.release); // the fake answers 404: no release, no error
    QCOMPARE(fake.requests.size(), 1);
    const HttpRequest& r = fake.requests.first();
    QCOMPARE(r.method, QStringLiteral("GET"));
    QCOMPARE(r.url.toString(), manifestUrl);
    QCOMPARE(r.headers.size(), 1);
    QCOMPARE(r.headers.value(QStringLiteral("Accept")), QStringLiteral("application/json"));
    QVERIFY(!r.body);
}

// Only 404 means "no release". Every other status that is not a success, and even 204, turns into
// an UpdateException naming that number. An exchange that fails outright gets the network message
// instead.
void TestUpdateCheck::statuses_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("exchangeFails");
    QTest::addColumn<QString>("message"); // empty: no release, no error

    QTest::newRow("404 is no release") << 404 << false << QString();
    QTest::newRow("500") << 500 << false << QStringLiteral("Máy chủ cập nhật trả lỗi 500.");
    QTest::newRow("403") << 403 << false << QStringLiteral("Máy chủ cập nhật trả lỗi 403.");
    QTest::newRow("400") << 400 << false << QStringLiteral("Máy chủ cập nhật trả lỗi 400.");
    QTest::newRow("407") << 407 << false << QStringLiteral("Máy chủ cập nhật trả lỗi 407.");
    QTest::newRow("418") << 418 << false << QStringLiteral("Máy chủ cập nhật trả lỗi 418.");
    QTest::newRow("204") << 204 << false << QStringLiteral("Máy chủ cập nhật trả lỗi 204.");
    // The status 0 is never served: this row points the updater at a closed port.
    QTest::newRow("exchange fails") << 0 << true
                                    << QStringLiteral("Không kết nối được máy chủ cập nhật. Kiểm tra mạng.");
}

// Through the whole exchange: a real loopback server answers and realHttp carries it, so
// whatever Qt makes of a status on the way shows here.
void TestUpdateCheck::statuses() {
    QFETCH(int, status);
    QFETCH(bool, exchangeFails);
    QFETCH(QString, message);
    // This server would offer 9.9.9 on a 200, but every row sets another status or bypasses the
    // server.
    StandInUpdateServer server(QByteArray("installer"), QStringLiteral("9.9.9"),
                               QStringLiteral("POS-Marlune-Server-Setup-9.9.9.exe"));
    server.manifestStatus = status;
    QString base = server.baseUrl();
    // The QTcpServer stops listening when this block ends, so the port it had is expected to
    // refuse the connection by the time check runs.
    if (exchangeFails) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    }
    WindowsUpdater updater(base);

    const CheckOutcome o = runCheck(updater);
    QVERIFY2(!o.threwOther, qPrintable(o.message));
    QVERIFY(!o.release);
    // An UpdateException is expected exactly when the row gives a message.
    QCOMPARE(o.threwUpdate, !message.isEmpty());
    QCOMPARE(o.message, message);
}

// Rows marked "invalid" must be rejected whole. Going by them: size is a positive JSON integer
// that fits in 64 bits; sha256 is exactly 64 lowercase hex digits; version_name is a string of at
// least two dot-separated digit groups and nothing else; file is the exact release prefix, then
// such a version, then a lowercase .exe, with no folder part.
void TestUpdateCheck::manifests_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expect"); // "release", "none" or "invalid"

    QTest::newRow("valid") << manifestWith("size", "1048576") << "release";
    QTest::newRow("four-number version") << manifestWith("version_name", "\"1.3.0.7\"") << "release";
    // Equal or older valid manifests give no release and no error; "1.2" counts as equal to the
    // installed 1.2.0.
    QTest::newRow("equal version") << manifestWith("version_name", "\"1.2.0\"") << "none";
    QTest::newRow("equal with shorter form") << manifestWith("version_name", "\"1.2\"") << "none";
    QTest::newRow("older version") << manifestWith("version_name", "\"1.1.9\"") << "none";
    // The closing brace is chopped and two unknown keys are appended; parsing ignores them.
    QTest::newRow("extra keys ignored")
        << QByteArray(manifestWith("size", "5").chopped(1) + ",\"notes\":[1,2],\"size_text\":\"5\"}")
        << "release";

    QTest::newRow("size 0") << manifestWith("size", "0") << "invalid";
    QTest::newRow("size negative") << manifestWith("size", "-5") << "invalid";
    QTest::newRow("size as string") << manifestWith("size", "\"1048576\"") << "invalid";
    QTest::newRow("size with fraction") << manifestWith("size", "5.0") << "invalid";
    QTest::newRow("size with exponent") << manifestWith("size", "5e2") << "invalid";
    QTest::newRow("size null") << manifestWith("size", "null") << "invalid";
    QTest::newRow("size beyond 64 bits") << manifestWith("size", "18446744073709551616") << "invalid";
    QTest::newRow("sha256 uppercase")
        << manifestWith("sha256", "\"9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\"")
        << "invalid";
    QTest::newRow("sha256 63 digits")
        << manifestWith("sha256", "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a0\"")
        << "invalid";
    QTest::newRow("sha256 trailing line break")
        << manifestWith("sha256", "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\\n\"")
        << "invalid";
    QTest::newRow("version single number") << manifestWith("version_name", "\"2\"") << "invalid";
    QTest::newRow("version with suffix") << manifestWith("version_name", "\"1.3.0-beta\"") << "invalid";
    QTest::newRow("version with prefix") << manifestWith("version_name", "\"v1.3.0\"") << "invalid";
    QTest::newRow("version trailing line break") << manifestWith("version_name", "\"1.3.0\\n\"") << "invalid";
    QTest::newRow("version other-script digits")
        << manifestWith("version_name", "\"\xd9\xa1.\xd9\xa3\"") << "invalid"; // Arabic-Indic 1.3
    QTest::newRow("version as number") << manifestWith("version_name", "1.3") << "invalid";
    QTest::newRow("file other prefix") << manifestWith("file", "\"POS-Server-Setup-1.3.0.exe\"") << "invalid";
    QTest::newRow("file directory part")
        << manifestWith("file", "\"../POS-Marlune-Server-Setup-1.3.0.exe\"") << "invalid";
    QTest::newRow("file windows directory part")
        << manifestWith("file", "\"C:\\\\x\\\\POS-Marlune-Server-Setup-1.3.0.exe\"") << "invalid";
    QTest::newRow("file capital extension")
        << manifestWith("file", "\"POS-Marlune-Server-Setup-1.3.0.EXE\"") << "invalid";
    QTest::newRow("file lower-case prefix")
        << manifestWith("file", "\"pos-marlune-server-setup-1.3.0.exe\"") << "invalid";
    QTest::newRow("file single-number version")
        << manifestWith("file", "\"POS-Marlune-Server-Setup-1.exe\"") << "invalid";
    QTest::newRow("file trailing text")
        << manifestWith("file", "\"POS-Marlune-Server-Setup-1.3.0.exe.bat\"") << "invalid";
    QTest::newRow("missing key") << QByteArray("{\"version_name\":\"1.3.0\",\"size\":5,\"sha256\":\"" +
                                               kSha.toLatin1() + "\"}")
                                 << "invalid";
    QTest::newRow("array manifest") << QByteArray("[" + manifestWith("size", "5") + "]") << "invalid";
    QTest::newRow("not JSON") << QByteArray("<html>Bảo trì</html>") << "invalid";
    QTest::newRow("truncated JSON") << manifestWith("size", "5").chopped(1) << "invalid";
    QTest::newRow("empty body") << QByteArray() << "invalid";
    QTest::newRow("JSON string") << QByteArray("\"1.3.0\"") << "invalid";
}

// Each row serves its body as a 200. An invalid one must give the one generic message, and
// tryParse must reject the same text too. Parsing with exceptions off turns non-JSON into a
// discarded value, which tryParse has to refuse.
void TestUpdateCheck::manifests() {
    QFETCH(QByteArray, body);
    QFETCH(QString, expect);
    FakeExchange fake;
    fake.answer = HttpAnswer{200, QString::fromUtf8(body)};
    WindowsUpdater updater(QStringLiteral("https://update.marlune.vn"));
    updater.http = fake.fn();

    const CheckOutcome o = runCheck(updater, QStringLiteral("1.2.0"));
    QVERIFY(!o.threwOther);
    if (expect == QLatin1String("invalid")) {
        QVERIFY(o.threwUpdate);
        QCOMPARE(o.message, QStringLiteral("Thông tin bản cập nhật không hợp lệ."));
        // The same value handed straight to the parser.
        QVERIFY(!WindowsRelease::tryParse(nlohmann::json::parse(body.toStdString(), nullptr, false)));
        return;
    }
    QVERIFY2(!o.threwUpdate, qPrintable(o.message));
    QCOMPARE(o.release.has_value(), expect == QLatin1String("release"));
}

// The accessors return the manifest values as written, 1.10.2 included. The file name may carry a
// different version from version_name.
void TestUpdateCheck::releaseFields() {
    const auto r = WindowsRelease::tryParse(
        nlohmann::json::parse(manifestWith("version_name", "\"1.10.2\"").toStdString()));
    QVERIFY(r);
    QCOMPARE(r->versionName(), QStringLiteral("1.10.2"));
    QCOMPARE(r->file(),
             QStringLiteral("POS-Marlune-Server-Setup-1.3.0.exe")); // not compared with the version
    QCOMPARE(r->size(), qint64(1048576));
    QCOMPARE(r->sha256(), kSha);
}

// The rows show the comparison: piece by piece as numbers, a missing piece counts as 0, and each
// piece is read from its leading digits. For example, "1.3rc1" reads as 1.3, which beats 1.2;
// "1.x" reads as 1.0 and ties with 1.0; an empty current reads as 0, so 1.3 is newer.
void TestUpdateCheck::versionIsNewer_data() {
    QTest::addColumn<QString>("candidate");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("newer");

    QTest::newRow("patch") << "1.2.1"
                           << "1.2.0" << true;
    QTest::newRow("numeric, not text") << "1.10"
                                       << "1.9" << true;
    QTest::newRow("major") << "2.0"
                           << "1.9.9" << true;
    QTest::newRow("missing piece is 0") << "1.2"
                                        << "1.2.0" << false;
    QTest::newRow("suffix reads as number") << "1.2.0"
                                            << "1.2.0-beta" << false;
    QTest::newRow("empty current") << "1.3"
                                   << "" << true;
    QTest::newRow("older") << "1.2.0"
                           << "1.2.1" << false;
    QTest::newRow("equal") << "1.3.0"
                           << "1.3.0" << false;
    QTest::newRow("longer and newer") << "1.2.0.1"
                                      << "1.2" << true;
    QTest::newRow("leading zeros") << "1.02"
                                   << "1.1" << true;
    QTest::newRow("suffix dropped in candidate") << "1.3rc1"
                                                 << "1.2" << true;
    QTest::newRow("non-digit piece is 0") << "1.x"
                                          << "1.0" << false;
}

// versionIsNewer is looser than the manifest check: text the parser would refuse still compares
// here.
void TestUpdateCheck::versionIsNewer() {
    QFETCH(QString, candidate);
    QFETCH(QString, current);
    QFETCH(bool, newer);
    QCOMPARE(marlune::versionIsNewer(candidate, current), newer);
}

// Runs four checks in a row against one real loopback server. The added "//" tests slash stripping
// through the real transport. The checks cover a newer version, the same version, then a 404 and a
// 500 set on the server between calls.
void TestUpdateCheck::againstLoopbackServer() {
    StandInUpdateServer server(QByteArray(1000, 'x'), QStringLiteral("1.3.0"));
    WindowsUpdater updater(server.baseUrl() + "//");

    CheckOutcome o = runCheck(updater, QStringLiteral("1.2.0"));
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));
    QVERIFY(o.release);
    QCOMPARE(o.release->versionName(), QStringLiteral("1.3.0"));
    // The size and digest come from the 1000-byte installer the server holds, not from fixed
    // values.
    QCOMPARE(o.release->size(), qint64(1000));
    QCOMPARE(o.release->sha256(), server.installerSha256());
    // The first check made exactly one request, for the manifest path alone.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.requests().first().target, QByteArray("/download/windows/manifest.json"));
    QCOMPARE(server.requests().first().headers.value("accept"), QByteArray("application/json"));

    o = runCheck(updater, QStringLiteral("1.3.0"));
    QVERIFY(!o.threwUpdate && !o.threwOther && !o.release);

    server.manifestStatus = 404;
    o = runCheck(updater, QStringLiteral("1.2.0"));
    QVERIFY(!o.threwUpdate && !o.threwOther && !o.release);

    server.manifestStatus = 500;
    o = runCheck(updater, QStringLiteral("1.2.0"));
    QCOMPARE(o.message, QStringLiteral("Máy chủ cập nhật trả lỗi 500."));
}

// "latin1" serves a manifest with a byte that is not valid UTF-8. Like a closed port, it is
// reported as a connection problem, not as an invalid manifest.
void TestUpdateCheck::unreachableServer_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("closed port") << "closed";
    QTest::newRow("reply not UTF-8") << "latin1";
}

void TestUpdateCheck::unreachableServer() {
    QFETCH(QString, how);
    // An optional, so the server exists only in the "latin1" row and lives until the check has
    // finished.
    std::optional<StandInUpdateServer> server;
    QString address;
    if (how == QLatin1String("closed")) {
        // s stops listening at the end of this block, leaving the address pointing at a port
        // nothing is serving.
        QTcpServer s;
        QVERIFY(s.listen(QHostAddress::LocalHost));
        address = QStringLiteral("http://127.0.0.1:%1").arg(s.serverPort());
    } else {
        server.emplace(QByteArray("x"));
        // manifestOverride replaces the manifest body the server would otherwise build.
        server->manifestOverride = QByteArray("{\"version_name\":\"1.3.0\xff\"}");
        address = server->baseUrl();
    }
    WindowsUpdater updater(address);
    const CheckOutcome o = runCheck(updater);
    QVERIFY(o.threwUpdate);
    QCOMPARE(o.message, QStringLiteral("Không kết nối được máy chủ cập nhật. Kiểm tra mạng."));
}

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "tst_update_check.moc"
