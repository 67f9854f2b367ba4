/*
 * Exercises ConfigStore's handling of config.json in a temporary data folder: first-run creation,
 * the exact written format, setting aside unreadable files, replacement through config.json.tmp,
 * and protection of secret fields with a PlatformSecretCodec. Each test builds InstallPaths
 * through pathsIn with an empty install folder, calls loadOrCreate and save, and inspects the
 * files with the local readAll, writeAll and brokenCopies helpers. When a load must replace the
 * file, the old bytes are kept as config.json.broken-<milliseconds> and reported once through
 * resetNote. The crash case runs the separate KILL_HELPER program, which dies between writing the
 * temporary file and renaming it.
 */
#include "app/platform_secret_codec.h"
#include "core/config/config_store.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;

namespace {

// A file that cannot be opened reads as an empty array, so a missing file shows up in the caller's
// comparison instead of here.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Truncate drops any earlier content, so the file holds exactly the given bytes.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Only files whose names start with config.json.broken- are listed; the count tells how many
// copies a load has set aside.
QStringList brokenCopies(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("config.json.broken-*")}, QDir::Files);
}

// hostOs picks the separators, so the config file is dir plus the host's separator and
// config.json.
InstallPaths pathsIn(const QString& dir) {
    return InstallPaths(hostOs(), QString(), dir);
}

} // namespace

class TestConfigStore : public QObject {
    Q_OBJECT
private slots:
    void firstRunCreatesFolderAndFreshFile();
    void goldenFileByteForByte();
    void brokenFilesAreSetAsideAndReplaced_data();
    void brokenFilesAreSetAsideAndReplaced();
    void goodFileIsNotWritten();
    void unknownKeysGoneAfterSave();
    void killBeforeRenameKeepsOldFile();
    void failedSaveLeavesFileUntouched();
    void secretsAreProtectedAtRest();
    void plainSecretsLoadAndGetProtected();
    void secretFromAnotherMachineIsKept();
};

void TestConfigStore::firstRunCreatesFolderAndFreshFile() {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/a/b/data";
    ConfigStore store(pathsIn(dir));
    const AppConfig c = store.loadOrCreate();
    QVERIFY(QFile::exists(dir + "/config.json"));
    QVERIFY(!QFile::exists(dir + "/config.json.tmp"));
    const auto j = ordered_json::parse(readAll(dir + "/config.json").toStdString());
    // This store has no codec, so the password is read back from the file as a plain string equal
    // to the returned record's.
    QCOMPARE(QString::fromStdString(j["dbPassword"].get<std::string>()), c.dbPassword);
    QCOMPARE(c.dbPassword.size(), 24);
    QCOMPARE(c.dbRootPassword.size(), 24);
    QCOMPARE(c.installToken.size(), 12);
    // A second load reads what was written.
    QCOMPARE(store.loadOrCreate(), c);
}

void TestConfigStore::goldenFileByteForByte() {
    // The golden file is written by hand from the file format: key order, two-space
    // indentation, UTF-8 (not escaped), only " \ and control characters escaped, "/"
    // left alone, no final line feed.
    const QByteArray golden = readAll(QStringLiteral(GOLDEN_DIR "/config.json"));
    QVERIFY(!golden.isEmpty());
    // The secrets hold a quote, a backslash, a slash, a tab and a control character, so the golden
    // file pins each escaping rule at once.
    AppConfig c(QStringLiteral("p\"q\\r/s"), QStringLiteral("root\tpw\x01"), QStringLiteral("abc"));
    // Non-ASCII letters and typographic quotes check that UTF-8 is written as is rather than as
    // escapes.
    c.shopName = QStringLiteral("Cà Phê Sữa Đá · “số 1”");
    c.serverPort = 8080;
    c.ngrok.authToken = QStringLiteral("tok");
    c.ngrok.domain = QStringLiteral("quan-cua-toi.ngrok-free.app");
    c.updateServer = QStringLiteral("https://update.example/");
    c.autoUpdateCheck = false;

    QTemporaryDir tmp;
    ConfigStore store(pathsIn(tmp.path()));
    store.save(c);
    // The comparison is byte for byte, so key order, spacing and the absent final line feed all
    // matter.
    QCOMPARE(readAll(tmp.path() + "/config.json"), golden);
    // And the golden file loads back into the same record.
    QCOMPARE(store.loadOrCreate(), c);
}

// Contents a load must reject: empty, an array instead of an object, cut-off JSON, a lone 0xE9
// byte that is not valid UTF-8, and valid JSON whose values have the wrong kind.
void TestConfigStore::brokenFilesAreSetAsideAndReplaced_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("array") << QByteArray("[]");
    QTest::newRow("not json") << QByteArray("{\"shopName\": ");
    QTest::newRow("invalid utf-8") << QByteArray("{\"shopName\": \"caf\xe9\"}");
    // The readable dbPassword "keep" is not salvaged; the whole file is replaced, as checked
    // below.
    QTest::newRow("port as string") << QByteArray(R"({"serverPort": "3000", "dbPassword": "keep"})");
    QTest::newRow("ngrok as text") << QByteArray(R"({"ngrok": "on"})");
}

void TestConfigStore::brokenFilesAreSetAsideAndReplaced() {
    QFETCH(QByteArray, content);
    QTemporaryDir tmp;
    writeAll(tmp.path() + "/config.json", content);
    ConfigStore store(pathsIn(tmp.path()));
    // Both times bracket the load, so the millisecond suffix of the set-aside copy must fall
    // between them.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const AppConfig c = store.loadOrCreate();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();

    const QStringList copies = brokenCopies(tmp.path());
    QCOMPARE(copies.size(), 1);
    const qint64 stamp = copies.first().mid(QStringLiteral("config.json.broken-").size()).toLongLong();
    QVERIFY(stamp >= before && stamp <= after);
    // The copy keeps the original bytes unchanged, even when they are empty.
    QCOMPARE(readAll(tmp.path() + "/" + copies.first()), content);
    // Replaced by fresh defaults with new secrets, written whole.
    QCOMPARE(c.serverPort, 3000);
    QVERIFY(c.dbPassword != QStringLiteral("keep"));
    // One log line says so and where the copy is.
    QCOMPARE(store.resetNote(),
             std::optional<QString>("[cài đặt] không đọc được cài đặt, đã tạo cài đặt mới; "
                                    "bản cũ: " +
                                    tmp.path() + "/" + copies.first()));
    // The second load reads the new file: no further copy is made and resetNote is empty again, so
    // the note reports only the latest load.
    QCOMPARE(store.loadOrCreate(), c);
    QCOMPARE(brokenCopies(tmp.path()).size(), 1);
    QVERIFY(!store.resetNote());
}

// The file is compact and lacks most keys, yet loading leaves its bytes alone: the store writes on
// load only when it creates or replaces the file.
void TestConfigStore::goodFileIsNotWritten() {
    QTemporaryDir tmp;
    const QByteArray text = R"({"shopName":"A","dbPassword":"x","dbRootPassword":"y"})";
    writeAll(tmp.path() + "/config.json", text);
    ConfigStore store(pathsIn(tmp.path()));
    QCOMPARE(store.loadOrCreate().shopName, QStringLiteral("A"));
    QCOMPARE(readAll(tmp.path() + "/config.json"), text);
    QVERIFY(brokenCopies(tmp.path()).isEmpty());
}

// The unknown key survives loading because the file is not rewritten, but save writes from the
// record, which holds no such key.
void TestConfigStore::unknownKeysGoneAfterSave() {
    QTemporaryDir tmp;
    writeAll(tmp.path() + "/config.json", R"({"handAdded":true,"dbPassword":"x","dbRootPassword":"y"})");
    ConfigStore store(pathsIn(tmp.path()));
    const AppConfig c = store.loadOrCreate();
    QVERIFY(readAll(tmp.path() + "/config.json").contains("handAdded"));
    store.save(c);
    QVERIFY(!readAll(tmp.path() + "/config.json").contains("handAdded"));
}

// The helper process loads the same folder, sets the shop name to its second argument and raises
// SIGKILL from the before-rename hook, so the 20-second wait ends with a crash exit.
void TestConfigStore::killBeforeRenameKeepsOldFile() {
    QTemporaryDir tmp;
    ConfigStore store(pathsIn(tmp.path()));
    AppConfig c = store.loadOrCreate();
    c.shopName = QStringLiteral("Cũ");
    store.save(c);
    const QByteArray old = readAll(tmp.path() + "/config.json");

    QProcess helper;
    helper.start(QStringLiteral(KILL_HELPER), {tmp.path(), QStringLiteral("Mới")});
    QVERIFY(helper.waitForFinished(20'000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit); // killed between write and rename

    // The old file is intact, the new content sits only in config.json.tmp, and loading ignores
    // the left-over temporary file.
    QCOMPARE(readAll(tmp.path() + "/config.json"), old);
    QVERIFY(readAll(tmp.path() + "/config.json.tmp").contains("Mới"));
    QCOMPARE(store.loadOrCreate().shopName, QStringLiteral("Cũ"));
    // The next save replaces the left-over temporary file.
    c.shopName = QStringLiteral("Sau");
    store.save(c);
    QVERIFY(!QFile::exists(tmp.path() + "/config.json.tmp"));
    QCOMPARE(store.loadOrCreate().shopName, QStringLiteral("Sau"));
}

// A folder in the temporary file's place makes the open fail; save must throw StorageError and
// leave config.json byte for byte as before.
void TestConfigStore::failedSaveLeavesFileUntouched() {
    QTemporaryDir tmp;
    ConfigStore store(pathsIn(tmp.path()));
    AppConfig c = store.loadOrCreate();
    const QByteArray old = readAll(tmp.path() + "/config.json");
    QVERIFY(QDir().mkdir(tmp.path() + "/config.json.tmp")); // the temporary file cannot be opened
    c.shopName = QStringLiteral("Không lưu được");
    QVERIFY_THROWS_EXCEPTION(StorageError, store.save(c));
    QCOMPARE(readAll(tmp.path() + "/config.json"), old);
}

void TestConfigStore::secretsAreProtectedAtRest() {
    QTemporaryDir tmp;
    // The protector is built from the folder path, so two folders act as two machines (see
    // secretFromAnotherMachineIsKept).
    PlatformSecretCodec codec(platform::makeMachineSecretProtector(tmp.path().toStdString()));
    ConfigStore store(pathsIn(tmp.path()), &codec);
    AppConfig c = AppConfig::fresh();
    c.ngrok.authToken = QStringLiteral("2abcAUTH");
    c.ngrok.apiKey = QStringLiteral("APIKEY9");
    // Leading and trailing spaces and non-ASCII text must survive protection and come back
    // unchanged.
    c.cloud.password = QStringLiteral("  mật khẩu  ");
    c.shopName = QStringLiteral("Quán");
    store.save(c);

    const QByteArray file = readAll(tmp.path() + "/config.json");
    for (const QString& secret : {c.dbPassword, c.dbRootPassword, c.installToken, c.ngrok.authToken,
                                  c.ngrok.apiKey, c.cloud.password}) {
        // No secret may appear in the file in plain UTF-8; the offending value is printed on
        // failure.
        QVERIFY2(!file.contains(secret.toUtf8()), qPrintable(secret));
    }
    // Non-secret fields stay readable in the file.
    QVERIFY(file.contains("\"shopName\": \"Quán\""));
    const auto j = ordered_json::parse(file.toStdString());
    // kSecretKeys holds JSON pointers, so nested secrets such as those under ngrok and cloud are
    // reached directly; each stored value must carry the SBOX1: tag.
    for (const char* key : kSecretKeys) {
        QVERIFY(QString::fromStdString(j[ordered_json::json_pointer(key)].get<std::string>())
                    .startsWith("SBOX1:"));
    }
    // The protected values open again on load, so the record round-trips and nothing is set aside.
    QCOMPARE(store.loadOrCreate(), c);
    QVERIFY(brokenCopies(tmp.path()).isEmpty());
}

void TestConfigStore::plainSecretsLoadAndGetProtected() {
    QTemporaryDir tmp;
    // Hand-written or older files hold plain values, some of which merely look tagged.
    writeAll(tmp.path() + "/config.json", R"({"dbPassword":"SBOX1:hello","dbRootPassword":"SBOX1:",)"
                                          R"("ngrok":{"authToken":"plain-token"}})");
    PlatformSecretCodec codec(platform::makeMachineSecretProtector(tmp.path().toStdString()));
    ConfigStore store(pathsIn(tmp.path()), &codec);
    AppConfig c = store.loadOrCreate();
    // Values that carry the tag but do not open are taken as plain text exactly as written, not
    // treated as broken.
    QCOMPARE(c.dbPassword, QStringLiteral("SBOX1:hello"));
    QCOMPARE(c.dbRootPassword, QStringLiteral("SBOX1:"));
    QCOMPARE(c.ngrok.authToken, QStringLiteral("plain-token"));
    store.save(c);
    // Saving protects every secret, including ones that were plain in the hand-written file.
    QVERIFY(!readAll(tmp.path() + "/config.json").contains("plain-token"));
    QCOMPARE(store.loadOrCreate(), c);
}

void TestConfigStore::secretFromAnotherMachineIsKept() {
    // A file protected under another key (another machine) does not open here.
    QTemporaryDir other;
    PlatformSecretCodec otherCodec(platform::makeMachineSecretProtector(other.path().toStdString()));
    ConfigStore otherStore(pathsIn(other.path()), &otherCodec);
    AppConfig c = AppConfig::fresh();
    c.shopName = QStringLiteral("Quán cũ");
    c.ngrok.authToken = QStringLiteral("token-of-other-machine");
    otherStore.save(c);
    const QByteArray original = readAll(other.path() + "/config.json");

    QTemporaryDir here;
    writeAll(here.path() + "/config.json", original);
    PlatformSecretCodec codec(platform::makeMachineSecretProtector(here.path().toStdString()));
    ConfigStore store(pathsIn(here.path()), &codec);
    const AppConfig loaded = store.loadOrCreate();
    // Non-secret settings survive; unreadable secrets read as missing.
    QCOMPARE(loaded.shopName, QStringLiteral("Quán cũ"));
    // The unreadable token comes back empty, while the database password is generated anew with 24
    // characters.
    QCOMPARE(loaded.ngrok.authToken, QString());
    QCOMPARE(loaded.dbPassword.size(), 24);
    QVERIFY(loaded.dbPassword != c.dbPassword);
    // Nothing is lost: the whole original file is kept beside it.
    const QStringList copies = brokenCopies(here.path());
    QCOMPARE(copies.size(), 1);
    QCOMPARE(readAll(here.path() + "/" + copies.first()), original);
    // The new secrets are stored at once, and the log says what happened (never the secrets).
    const std::optional<QString> note = store.resetNote();
    QVERIFY(note);
    // The note begins with its fixed text and ends with the path of the set-aside copy.
    QVERIFY2(note->startsWith("[cài đặt] không mở được các mật khẩu đã lưu") &&
                 note->endsWith("bản cũ: " + here.path() + "/" + copies.first()),
             qPrintable(*note));
    QVERIFY(!note->contains(loaded.dbPassword) && !note->contains(loaded.dbRootPassword));
    // The next start opens them: the same record, no second copy, no second note.
    ConfigStore again(pathsIn(here.path()), &codec);
    QCOMPARE(again.loadOrCreate(), loaded);
    QCOMPARE(brokenCopies(here.path()).size(), 1);
    QVERIFY(!again.resetNote());
}

QTEST_GUILESS_MAIN(TestConfigStore)
#include "tst_config_store.moc"
