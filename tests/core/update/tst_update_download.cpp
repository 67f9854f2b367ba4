/*
 * Tests WindowsUpdater::download, sha256Of and launchInstaller against a StandInUpdateServer set
 * to a failure mode, or against a raw TestHttpServer. init gives each test function and each data
 * row its own temporary folder. The download helper first fetches the release with one updater,
 * then downloads it with a second updater into the folder's "dl" subfolder. attemptDownload
 * records every progress fraction and turns exceptions into flags, and the tests then check the
 * message, what is left on disk and the progress values.
 */
#include "app/application.h"
#include "core/supervisor/process.h"
#include "core/update/windows_updater.h"
#include "update_server.h"

#include <qcoro/qcorotask.h>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;
using Installer = StandInUpdateServer::Installer;

namespace {

// path stays empty when the download throws.
struct DownloadOutcome {
    QString path;
    bool threwUpdate = false;
    bool threwOther = false;
    QString message;
};

// Results handed to QCoro::waitFor are types of this file only: clang 14's
// -fsanitize=function cannot build waitFor's template coroutine for a shared type.
struct Found {
    // Empty either when check found nothing newer or when it threw: releaseOf swallows every
    // exception.
    std::optional<WindowsRelease> release;
};
struct Digest {
    // Holds the hex digest, or "error: " followed by the exception text when sha256Of throws.
    QString text;
};

// Checks with 1.2.0 as the installed version, so a server offering a higher version gives a
// release.
QCoro::Task<Found> releaseOf(WindowsUpdater* updater) {
    try {
        co_return Found{co_await updater->check(QStringLiteral("1.2.0"))};
    } catch (...) {
        co_return Found{};
    }
}

// progress may be null; otherwise each fraction the updater reports is appended in order.
QCoro::Task<DownloadOutcome> attemptDownload(WindowsUpdater* updater, WindowsRelease release,
                                             QList<double>* progress) {
    DownloadOutcome o;
    try {
        o.path = co_await updater->download(std::move(release), [progress](double f) {
            if (progress) {
                progress->append(f);
            }
        });
    } catch (const UpdateException& e) {
        o.threwUpdate = true;
        o.message = e.message();
    } catch (const std::exception& e) {
        o.threwOther = true;
        o.message = QString::fromUtf8(e.what());
    }
    co_return o;
}

QCoro::Task<Digest> digestOf(QString path) {
    try {
        co_return Digest{co_await sha256Of(path)};
    } catch (const std::exception& e) {
        co_return Digest{QStringLiteral("error: ") + QString::fromUtf8(e.what())};
    }
}

// Blocks until the digest is ready; a failure shows up as text starting with "error: ".
QString hashOf(const QString& path) {
    return QCoro::waitFor(digestOf(path)).text;
}

// Fresh random bytes each run, so a leftover file never matches the new installer by chance;
// bounded(256) gives each byte a value from 0 to 255.
QByteArray randomBytes(qsizetype n) {
    QByteArray data(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i) {
        data[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
    }
    return data;
}

// Gives back an empty array when the file cannot be opened, so a missing file and an empty file
// look the same here.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

} // namespace

class TestUpdateDownload : public QObject {
    Q_OBJECT
private slots:
    void init();
    void failures_data();
    void failures();
    void noAnswerWithinConnectLimit();
    void protocolFaultPassesUnchanged();
    void slowBodyReportsProgressToOne();
    void earlierFileIsReplaced();
    void largeBodyArrivesInBoundedChunks();
    void sha256OfKnownValues();
    void downloadedInstallerIsLaunched();
    void launchFailureIsReported();

private:
    // Fetches the release from `server` with a fresh updater writing to the test folder.
    DownloadOutcome download(StandInUpdateServer& server, QList<double>* progress,
                             std::chrono::milliseconds connectLimit = 15s, const QString& base = {});
    // The place download is expected to write: the "dl" subfolder plus the file name the server
    // advertises.
    QString target(const StandInUpdateServer& server) const { return dir_->path() + "/dl/" + server.file; }

    // An optional so that init can replace it for each test. The folder left behind by the
    // previous test is deleted when it is destroyed.
    std::optional<QTemporaryDir> dir_;
};

void TestUpdateDownload::init() {
    dir_.emplace();
    QVERIFY(dir_->isValid());
}

// The release comes from server.baseUrl, but the download goes to base when it is given. That lets
// the refused-connection row get a valid manifest and then fail only on the download.
DownloadOutcome TestUpdateDownload::download(StandInUpdateServer& server, QList<double>* progress,
                                             std::chrono::milliseconds connectLimit, const QString& base) {
    WindowsUpdater checker(server.baseUrl());
    const std::optional<WindowsRelease> release = QCoro::waitFor(releaseOf(&checker)).release;
    if (!release) {
        // Reported as threwOther, so a test expecting an UpdateException fails and shows this
        // message.
        return DownloadOutcome{{}, false, true, QStringLiteral("no release from the stand-in server")};
    }
    WindowsUpdater updater(base.isEmpty() ? server.baseUrl() : base);
    updater.downloadDir = dir_->path() + "/dl";
    updater.connectLimit = connectLimit;
    return QCoro::waitFor(attemptDownload(&updater, *release, progress));
}

// mode holds an Installer value as an int, with -1 meaning a closed port. file names what must
// remain afterwards: "gone" (deleted), "old" (the earlier file untouched, since nothing was
// written), or "partial" (only the bytes received before the break).
void TestUpdateDownload::failures_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("file"); // "gone", "old" (untouched) or "partial"

    const QString lost = QStringLiteral("Mất kết nối khi tải bản cập nhật. Thử lại.");
    const QString unverified =
        QStringLiteral("Tệp tải về không khớp mã kiểm tra (SHA-256), đã xóa. Thử lại sau.");
    QTest::newRow("404") << int(Installer::NotFound) << QStringLiteral("Tải bản cập nhật thất bại (404).")
                         << "gone";
    QTest::newRow("500") << int(Installer::ServerError) << QStringLiteral("Tải bản cập nhật thất bại (500).")
                         << "gone";
    // One byte more than the manifest size stops the download with its own message, instead of
    // running into the digest check.
    QTest::newRow("one byte longer") << int(Installer::LongerBody)
                                     << QStringLiteral("Tệp tải về lớn hơn dự kiến.") << "gone";
    // A short body ends normally and then fails the digest, so it gets the same message as a wrong
    // digest.
    QTest::newRow("shorter body") << int(Installer::ShorterBody) << unverified << "gone";
    QTest::newRow("wrong digest") << int(Installer::WrongDigest) << unverified << "gone";
    QTest::newRow("reset midway") << int(Installer::ResetMidway) << lost << "partial";
    QTest::newRow("connection refused") << -1 << lost << "old";
}

void TestUpdateDownload::failures() {
    QFETCH(int, mode);
    QFETCH(QString, message);
    QFETCH(QString, file);

    StandInUpdateServer server(randomBytes(300 * 1024));
    QString base;
    if (mode < 0) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    } else {
        server.mode = static_cast<Installer>(mode);
    }
    // A file of the same name from an earlier attempt.
    QVERIFY(QDir().mkpath(dir_->path() + "/dl"));
    // A stale file of the same name, marked executable, lets the rows check whether it was
    // deleted, kept or overwritten, and whether the executable bit was cleared.
    writeFile(target(server), "earlier attempt");
    QFile::setPermissions(target(server), QFile::permissions(target(server)) | QFile::ExeOwner);

    QList<double> progress;
    const DownloadOutcome o = download(server, &progress, 15s, base);
    QVERIFY2(o.threwUpdate, qPrintable(o.message));
    QCOMPARE(o.message, message);

    if (file == QLatin1String("gone")) {
        QVERIFY(!QFile::exists(target(server)));
    } else if (file == QLatin1String("old")) {
        QCOMPARE(readAll(target(server)), QByteArray("earlier attempt"));
    } else {
        // What arrived before the connection broke stays, and only that.
        const QByteArray partial = readAll(target(server));
        QVERIFY(!partial.isEmpty());
        QVERIFY(partial.size() < server.installer.size());
        QVERIFY(server.installer.startsWith(partial));
        QVERIFY(!(QFile::permissions(target(server)) & QFile::ExeOwner)); // never run unverified
    }
    // Even on failure, every reported fraction lies in (0, 1].
    for (double f : progress) {
        QVERIFY(f > 0.0 && f <= 1.0);
    }
}

void TestUpdateDownload::noAnswerWithinConnectLimit() {
    StandInUpdateServer server(QByteArray(100, 'x'));
    server.mode = Installer::NeverAnswers;
    // With a 300 ms limit and a server that never answers, the download fails before the target
    // file is created.
    const DownloadOutcome o = download(server, nullptr, 300ms);
    QVERIFY2(o.threwUpdate, qPrintable(o.message));
    QCOMPARE(o.message, QStringLiteral("Mất kết nối khi tải bản cập nhật. Thử lại."));
    QVERIFY(!QFile::exists(target(server)));
}

void TestUpdateDownload::protocolFaultPassesUnchanged() {
    // A body announced as gzip that is not: a protocol fault, not a lost connection, so it
    // reaches the caller as it is, without a message for the operator.
    TestHttpServer raw([](const ReceivedRequest& r) {
        ScriptedResponse s;
        if (r.target.endsWith("manifest.json")) {
            // The size 5 equals the length of the body sent below, so only the false gzip header
            // is wrong.
            s.body = "{\"version_name\":\"1.3.0\",\"file\":\"POS-Marlune-Server-Setup-1.3.0.exe\",\"size\":5,"
                     "\"sha256\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\"}";
            return s;
        }
        s.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        s.body = "hello";
        return s;
    });
    WindowsUpdater updater(raw.baseUrl());
    updater.downloadDir = dir_->path() + "/dl";
    const std::optional<WindowsRelease> release = QCoro::waitFor(releaseOf(&updater)).release;
    QVERIFY(release);
    const DownloadOutcome o = QCoro::waitFor(attemptDownload(&updater, *release, nullptr));
    // The fault must come out as some other std::exception, not as an UpdateException with an
    // operator message.
    QVERIFY2(!o.threwUpdate, qPrintable(o.message));
    QVERIFY(o.threwOther);
}

void TestUpdateDownload::slowBodyReportsProgressToOne() {
    StandInUpdateServer server(randomBytes(60 * 1024));
    server.mode = Installer::SlowChunked;
    // 8 chunks at 80 ms each take about 640 ms, well over the 250 ms limit, yet the download must
    // succeed.
    server.chunkCount = 8;
    server.chunkDelayMs = 80;

    // The body takes longer than the connection limit: only the way to the first answer
    // is limited.
    QList<double> progress;
    const DownloadOutcome o = download(server, &progress, 250ms);
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));
    QCOMPARE(o.path, QFileInfo(target(server)).absoluteFilePath());
    QCOMPARE(readAll(o.path), server.installer);

    // At least three reports, the first above 0, each one larger than the one before, and the last
    // exactly 1.0.
    QVERIFY2(progress.size() >= 3, qPrintable(QString::number(progress.size())));
    QVERIFY(progress.first() > 0.0);
    for (qsizetype i = 1; i < progress.size(); ++i) {
        QVERIFY(progress[i] > progress[i - 1]);
    }
    QCOMPARE(progress.last(), 1.0);
}

void TestUpdateDownload::earlierFileIsReplaced() {
    StandInUpdateServer server(randomBytes(10 * 1024));
    QVERIFY(QDir().mkpath(dir_->path() + "/dl"));
    // The old 50 KiB file is longer than the 10 KiB installer, so equal contents afterwards prove
    // the file was truncated, not just overwritten at the start.
    writeFile(target(server), QByteArray(50 * 1024, 'o')); // longer than the new one

    QList<double> progress;
    const DownloadOutcome o = download(server, &progress);
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));
    QCOMPARE(readAll(o.path), server.installer);
    QCOMPARE(progress.last(), 1.0);
}

void TestUpdateDownload::largeBodyArrivesInBoundedChunks() {
    const QByteArray installer = randomBytes(3 * 1024 * 1024 + 17);
    StandInUpdateServer server(installer);

    QList<double> progress;
    const DownloadOutcome o = download(server, &progress);
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));
    QCOMPARE(QFileInfo(o.path).size(), installer.size());
    QCOMPARE(progress.last(), 1.0);
    // The body is handed over piece by piece, never kept whole.
    double before = 0.0;
    for (double f : progress) {
        // Each step in progress may cover at most 64 KiB; the 0.5 allows for rounding when the
        // fraction is turned back into bytes.
        QVERIFY((f - before) * double(installer.size()) <= 64 * 1024 + 0.5);
        before = f;
    }
    // 3 MiB + 17 bytes divided by 64 KiB gives 48 in integer division, so at least 48 reports are
    // required.
    QVERIFY(progress.size() >= installer.size() / (64 * 1024));
}

void TestUpdateDownload::sha256OfKnownValues() {
    const QString empty = dir_->path() + "/empty";
    const QString abc = dir_->path() + "/abc";
    const QString big = dir_->path() + "/big";
    writeFile(empty, {});
    writeFile(abc, "abc");
    const QByteArray bigData = randomBytes(5 * 1024 * 1024 + 3); // crosses the read pieces
    writeFile(big, bigData);

    // The empty file and "abc" have fixed, well-known SHA-256 digests; the large file is compared
    // against QCryptographicHash, and a missing file must throw.
    QCOMPARE(hashOf(empty),
             QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    QCOMPARE(hashOf(abc), QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QCOMPARE(hashOf(big),
             QString::fromLatin1(QCryptographicHash::hash(bigData, QCryptographicHash::Sha256).toHex()));
    QVERIFY(hashOf(dir_->path() + "/missing").startsWith(QLatin1String("error: ")));
}

void TestUpdateDownload::downloadedInstallerIsLaunched() {
    // The whole road on this system: the manifest, the verified download of a program named
    // like a real release, and its detached start with the silent command line.
    StandInUpdateServer server(kStandInInstaller);
    QList<double> progress;
    const DownloadOutcome o = download(server, &progress);
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));
    QVERIFY(o.path.endsWith(QLatin1String("/POS-Marlune-Server-Setup-1.3.0.exe")));

    const QString record = dir_->path() + "/installer-args.txt";
    // The test waits for the file named in this variable, expecting the installer's arguments in
    // it, one per line.
    qputenv("MARLUNE_TEST_INSTALLER_RECORD", record.toLocal8Bit());
    WindowsUpdater updater(server.baseUrl());
    // Without a detachedStarter, launchInstaller throws LaunchError, as the next test shows.
    updater.detachedStarter = startDetachedProcess;
    updater.launchInstaller(o.path);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    QCOMPARE(
        QString::fromUtf8(readAll(record)).split('\n', Qt::SkipEmptyParts),
        (QStringList{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1"}));
}

void TestUpdateDownload::launchFailureIsReported() {
    WindowsUpdater updater(QStringLiteral("https://update.marlune.vn"));
    // First a LaunchError because no starter is set; then, with the platform starter, a missing
    // file must also throw LaunchError with a non-empty reason, not be reported as started.
    QVERIFY_THROWS_EXCEPTION(LaunchError,
                             updater.launchInstaller(dir_->path() + "/nothing.exe")); // no starter

    updater.detachedStarter = startDetachedProcess;
    try {
        updater.launchInstaller(dir_->path() + "/POS-Marlune-Server-Setup-9.9.exe");
        QFAIL("a missing installer was reported as started");
    } catch (const LaunchError& e) {
        QVERIFY(!QByteArray(e.what()).isEmpty());
    }
}

QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "tst_update_download.moc"
