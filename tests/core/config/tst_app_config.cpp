/*
 * Checks how AppConfig::fromJson turns parsed JSON into settings and how randomSecret builds
 * passwords. Each test parses a literal with ordered_json::parse, hands it to fromJson, then reads
 * fields back. The data-driven pair fromJsonValues_data/fromJsonValues sets one key per row and
 * compares that field after the local helper field() has rendered it as text. A second data-driven
 * pair expects ConfigError for values of the wrong JSON kind. The last tests check the length,
 * alphabet and spread of generated secrets. No test shares state with another.
 */
#include "core/config/app_config.h"

#include <QRegularExpression>
#include <QtTest>
#include <set>

using namespace marlune;

class TestAppConfig : public QObject {
    Q_OBJECT
private slots:
    void defaults();
    void fresh();
    void fromJsonValues_data();
    void fromJsonValues();
    void wrongKindsBreakTheFile_data();
    void wrongKindsBreakTheFile();
    void missingPasswordsAreGenerated();
    void randomSecretAlphabetAndSpread();
};

// Both passwords are given so that this record shows the plain defaults of every other field; a
// null or absent password would be filled with a generated one instead (see
// missingPasswordsAreGenerated).
void TestAppConfig::defaults() {
    const AppConfig c =
        AppConfig::fromJson(ordered_json::parse(R"({"dbPassword":"a","dbRootPassword":"b"})"));
    QCOMPARE(c.shopName, QStringLiteral("Quán của tôi"));
    QCOMPARE(c.serverPort, 3000);
    QCOMPARE(c.dbPort, 3307);
    QCOMPARE(c.dbName, QStringLiteral("pos"));
    QCOMPARE(c.dbUser, QStringLiteral("pos"));
    QCOMPARE(c.installToken, QString());
    QVERIFY(c.ngrok.enabled);
    QVERIFY(!c.cloud.enabled);
    QCOMPARE(c.cloud.port, 3306);
    QCOMPARE(c.cloud.minutes, 5);
    QVERIFY(c.autoStartServices);
    QVERIFY(c.autoUpdateCheck);
    QVERIFY(c.updateServer.startsWith(QStringLiteral("https://")));
}

// Two fresh records must hold different passwords, and within one record the two database
// passwords must differ, so a fixed or shared value fails here; passwords are 24 characters and
// the install token 12.
void TestAppConfig::fresh() {
    const AppConfig a = AppConfig::fresh();
    const AppConfig b = AppConfig::fresh();
    QCOMPARE(a.dbPassword.size(), 24);
    QCOMPARE(a.dbRootPassword.size(), 24);
    QCOMPARE(a.installToken.size(), 12);
    QVERIFY(a.dbPassword != b.dbPassword);
    QVERIFY(a.dbPassword != a.dbRootPassword);
}

// One key set to one JSON value, and the field's resulting text.
void TestAppConfig::fromJsonValues_data() {
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");

    QTest::newRow("text unchanged") << R"({"shopName":"Cà phê"})"
                                    << "shopName"
                                    << "Cà phê";
    QTest::newRow("text from integer") << R"({"shopName":5})"
                                       << "shopName"
                                       << "5";
    // The expected text tells a JSON float 5.0 apart from the integer 5 of the row above, so the
    // field keeps the number's written form rather than an int conversion of it.
    QTest::newRow("text from float keeps .0") << R"({"shopName":5.0})"
                                              << "shopName"
                                              << "5.0";
    QTest::newRow("text from true") << R"({"dbUser":true})"
                                    << "dbUser"
                                    << "true";
    // A null text value falls back to the default shop name; it never becomes the text "null".
    QTest::newRow("text null is default") << R"({"shopName":null})"
                                          << "shopName"
                                          << "Quán của tôi";
    QTest::newRow("nested text from number") << R"({"ngrok":{"domain":12}})"
                                             << "ngrok.domain"
                                             << "12";
    // Numeric fields are truncated toward zero: 8080.7 gives 8080, and in the next row -3.9 gives
    // -3 (floor would give -4); a negative port is accepted here, not rejected.
    QTest::newRow("port truncated") << R"({"serverPort":8080.7})"
                                    << "serverPort"
                                    << "8080";
    QTest::newRow("negative port truncated toward zero") << R"({"serverPort":-3.9})"
                                                         << "serverPort"
                                                         << "-3";
    QTest::newRow("port null is default") << R"({"serverPort":null})"
                                          << "serverPort"
                                          << "3000";
    QTest::newRow("cloud minutes truncated") << R"({"cloud":{"minutes":2.99}})"
                                             << "cloud.minutes"
                                             << "2";
    // autoStartServices turns off only on a real JSON false: 0 and the string "false" both leave
    // it at its default, true.
    QTest::newRow("autoStart 0 is true") << R"({"autoStartServices":0})"
                                         << "autoStartServices"
                                         << "true";
    QTest::newRow("autoStart string is true") << R"({"autoStartServices":"false"})"
                                              << "autoStartServices"
                                              << "true";
    QTest::newRow("autoStart false") << R"({"autoStartServices":false})"
                                     << "autoStartServices"
                                     << "false";
    QTest::newRow("ngrok enabled null is true") << R"({"ngrok":{"enabled":null}})"
                                                << "ngrok.enabled"
                                                << "true";
    QTest::newRow("ngrok enabled false") << R"({"ngrok":{"enabled":false}})"
                                         << "ngrok.enabled"
                                         << "false";
    QTest::newRow("autoUpdate false") << R"({"autoUpdateCheck":false})"
                                      << "autoUpdateCheck"
                                      << "false";
    // The same rule the other way for a field whose default is off: only a real JSON true switches
    // cloud.enabled on; the string "true" and the number 1 leave it false.
    QTest::newRow("cloud enabled string stays off") << R"({"cloud":{"enabled":"true"}})"
                                                    << "cloud.enabled"
                                                    << "false";
    QTest::newRow("cloud enabled 1 stays off") << R"({"cloud":{"enabled":1}})"
                                               << "cloud.enabled"
                                               << "false";
    QTest::newRow("cloud enabled true") << R"({"cloud":{"enabled":true}})"
                                        << "cloud.enabled"
                                        << "true";
    // A null nested object is treated like a missing one, so every field under ngrok keeps its
    // default.
    QTest::newRow("ngrok null is defaults") << R"({"ngrok":null})"
                                            << "ngrok.enabled"
                                            << "true";
    // Unlike the passwords, a missing install token is not generated by fromJson; it stays empty.
    QTest::newRow("installToken missing is empty") << R"({})"
                                                   << "installToken"
                                                   << "";
}

// Turns the field named by a row into text so one string column can cover strings, numbers and
// booleans: booleans become "true" or "false", numbers go through QString::number, and an unknown
// name gives "?", which no row expects, so a misspelt name fails the comparison.
static QString field(const AppConfig& c, const QString& name) {
    const auto b = [](bool v) { return v ? QStringLiteral("true") : QStringLiteral("false"); };
    if (name == "shopName")
        return c.shopName;
    if (name == "dbUser")
        return c.dbUser;
    if (name == "installToken")
        return c.installToken;
    if (name == "serverPort")
        return QString::number(c.serverPort);
    if (name == "autoStartServices")
        return b(c.autoStartServices);
    if (name == "autoUpdateCheck")
        return b(c.autoUpdateCheck);
    if (name == "ngrok.domain")
        return c.ngrok.domain;
    if (name == "ngrok.enabled")
        return b(c.ngrok.enabled);
    if (name == "cloud.minutes")
        return QString::number(c.cloud.minutes);
    if (name == "cloud.enabled")
        return b(c.cloud.enabled);
    return QStringLiteral("?");
}

void TestAppConfig::fromJsonValues() {
    QFETCH(QString, json);
    QFETCH(QString, field);
    QFETCH(QString, expected);
    const AppConfig c = AppConfig::fromJson(ordered_json::parse(json.toStdString()));
    // The leading :: reaches the free helper, because the QFETCH variable named field hides it
    // inside this method.
    QCOMPARE(::field(c, field), expected);
}

// Rows where fromJson must throw rather than coerce. Numeric fields reject strings, booleans and
// objects, unlike text fields which accept numbers; values too big for int, as the float 1e300 or
// the integer 99999999999, are errors rather than truncated; ngrok and cloud must be objects (null
// is allowed, as shown above); and the top level must be an object.
void TestAppConfig::wrongKindsBreakTheFile_data() {
    QTest::addColumn<QString>("json");
    QTest::newRow("port as digits in quotes") << R"({"serverPort":"3000"})";
    QTest::newRow("port as boolean") << R"({"dbPort":true})";
    QTest::newRow("port as object") << R"({"serverPort":{}})";
    QTest::newRow("port beyond int") << R"({"serverPort":1e300})";
    QTest::newRow("port beyond int as integer") << R"({"serverPort":99999999999})";
    QTest::newRow("cloud port as string") << R"({"cloud":{"port":"3306"}})";
    QTest::newRow("ngrok not an object") << R"({"ngrok":[]})";
    QTest::newRow("cloud not an object") << R"({"cloud":"x"})";
    QTest::newRow("not an object") << R"([1,2])";
}

void TestAppConfig::wrongKindsBreakTheFile() {
    QFETCH(QString, json);
    QVERIFY_THROWS_EXCEPTION(ConfigError, AppConfig::fromJson(ordered_json::parse(json.toStdString())));
}

// A null dbPassword and an absent dbRootPassword are both filled with 24-character generated
// values that differ from each other.
void TestAppConfig::missingPasswordsAreGenerated() {
    const AppConfig c = AppConfig::fromJson(ordered_json::parse(R"({"dbPassword":null})"));
    QCOMPARE(c.dbPassword.size(), 24);
    QCOMPARE(c.dbRootPassword.size(), 24);
    QVERIFY(c.dbPassword != c.dbRootPassword);
    // Unknown keys are dropped: they are not in the written object.
    const AppConfig d = AppConfig::fromJson(ordered_json::parse(R"({"extra":1,"dbPassword":"x"})"));
    // The given dbPassword "x" is kept as written, however short; only null or missing passwords
    // are generated.
    QVERIFY(!d.toJson().contains("extra"));
    QCOMPARE(d.dbPassword, QStringLiteral("x"));
}

// The regex and the alphabet both leave out l, o, I, O, 0 and 1, giving 56 characters.
void TestAppConfig::randomSecretAlphabetAndSpread() {
    static const QRegularExpression allowed(
        QStringLiteral("^[abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ2-9]*$"));
    // A length of zero gives an empty string.
    QCOMPARE(randomSecret(0), QString());
    QCOMPARE(randomSecret(7).size(), 7);
    // 56,000 characters: every letter of the alphabet turns up and none outside it. A
    // modulo reduction of random bytes would favour the first 32 letters (5/256 against
    // 4/256): their share would be about 35,000 instead of 32,000 (sd about 120).
    const QString alphabet = QStringLiteral("abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    const QString s = randomSecret(56'000);
    QVERIFY(allowed.match(s).hasMatch());
    std::set<QChar> seen(s.begin(), s.end());
    // The regex has already ruled out foreign characters, so 56 distinct characters means every
    // letter of the alphabet appeared.
    QCOMPARE(int(seen.size()), 56);
    // Counts characters among the first 32 letters of the alphabet; a uniform draw expects 56,000
    // × 32 / 56 = 32,000.
    int low = 0;
    for (QChar c : s) {
        low += alphabet.indexOf(c) < 32 ? 1 : 0;
    }
    // The window is 32,000 ± 600, about five standard deviations, so a fair generator almost never
    // fails it; the count is printed when it does.
    QVERIFY2(low > 31'400 && low < 32'600, qPrintable(QString::number(low)));
}

QTEST_GUILESS_MAIN(TestAppConfig)
#include "tst_app_config.moc"
