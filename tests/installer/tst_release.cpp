// scripts/make-release.sh, run for real: a staging folder becomes an installer and a
// manifest that the core's updater accepts and downloads from a loopback server serving
// the release folder (the update card's own path), and a staging folder that would make a
// broken release is refused before anything is written.

#include "core/update/windows_updater.h"
#include "marlune/version.h"
#include "support/test_http_server.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;

namespace {

// exitCode stays -1 for a script that ran out of time or did not exit normally, and output holds
// what the script printed on both of its streams.
struct ScriptRun {
    int exitCode = -1;
    QString output;
};

// Runs the script with the staging folder and the output folder as its two arguments. After 120 s
// it is killed and waited for, and the result carries -1 and the process error. A crash also
// yields -1, so only a normal exit's code reaches the tests.
ScriptRun makeRelease(const QString& staging, const QString& out) {
    QProcess p;
    // Merged channels let brokenStagingIsRefused find the refusal text whichever stream the script
    // writes it to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(MARLUNE_SOURCE_DIR "/scripts/make-release.sh"), {staging, out});
    if (!p.waitForFinished(120'000)) {
        p.kill();
        p.waitForFinished();
        return {-1, QStringLiteral("make-release.sh did not end: ") + p.errorString()};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

// Parent folders are made first. A failed QVERIFY records the failure but returns only from this
// helper, so the calling test keeps running.
void writeFile(const QString& path, const QByteArray& content) {
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Empty when the file cannot be opened, so a missing file compares unequal to any nonempty
// content.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What a Windows build leaves in the staging folder, in miniature: programs start like
// Windows programs ("MZ"), the rest is ordinary files.
void fillStaging(const QString& root) {
    // Each program's content is "MZ", 4096 bytes of 0x90, then its own relative path. The six
    // programs therefore all differ while each still starts like a Windows program.
    const QStringList programs{
        "manager/pos_marlune_server.exe",  "runtime/mariadb/bin/mariadbd.exe",
        "runtime/mariadb/bin/mariadb.exe", "runtime/mariadb/bin/mariadb-install-db.exe",
        "runtime/node/node.exe",           "runtime/ngrok/ngrok.exe"};
    for (const QString& p : programs) {
        writeFile(root + "/" + p, "MZ" + QByteArray(4096, '\x90') + p.toUtf8());
    }
    writeFile(root + "/manager/Qt6Core.dll", "MZ qt");
    writeFile(root + "/server/app.js", "// app\n");
    writeFile(root + "/server/scripts/set-public-url.js", "// set-public-url\n");
    writeFile(root + "/server/scripts/cloud-sync.js", "// cloud-sync\n");
    writeFile(root + "/server/node_modules/mysql2/package.json", "{\"name\":\"mysql2\"}\n");
    // A name with non-ASCII letters is part of every good staging folder, so the release test's
    // exit code 0 covers it too.
    writeFile(root + QStringLiteral("/server/public/thực đơn.html"), "<p>Thực đơn</p>\n");
}

struct Checked {
    std::optional<WindowsRelease> release;
    QString error;
};
struct Downloaded {
    QString path;
    QString error;
};

// Turns an exception from the updater into error text, so callers report it with QVERIFY2 instead
// of it leaving QCoro::waitFor.
QCoro::Task<Checked> checkFor(WindowsUpdater* updater, QString current) {
    try {
        co_return Checked{co_await updater->check(current), {}};
    } catch (const std::exception& e) {
        co_return Checked{std::nullopt, QString::fromUtf8(e.what())};
    }
}

// Each fraction the updater reports is appended to *progress. The list must outlive the task,
// which holds here because the caller blocks in QCoro::waitFor.
QCoro::Task<Downloaded> downloadOf(WindowsUpdater* updater, WindowsRelease release, QList<double>* progress) {
    try {
        co_return Downloaded{
            co_await updater->download(release, [progress](double f) { progress->append(f); }), {}};
    } catch (const std::exception& e) {
        co_return Downloaded{{}, QString::fromUtf8(e.what())};
    }
}

} // namespace

class TestRelease : public QObject {
    Q_OBJECT
private slots:
    void releaseIsAcceptedAndDownloadedByTheUpdater();
    void brokenStagingIsRefused_data();
    void brokenStagingIsRefused();
};

void TestRelease::releaseIsAcceptedAndDownloadedByTheUpdater() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    fillStaging(dir.path() + "/staging");
    const ScriptRun r = makeRelease(dir.path() + "/staging", dir.path() + "/site");
    QVERIFY2(r.exitCode == 0, qPrintable(r.output));

    const QString version = QStringLiteral(MARLUNE_VERSION);
    const QString file = "POS-Marlune-Server-Setup-" + version + ".exe";
    const QString served = dir.path() + "/site/download/windows";
    // QDir::Name sorts case-sensitively, so "POS-Marlune-…" comes before "manifest.json" because
    // 'P' (0x50) sorts below 'm' (0x6D).
    QCOMPARE(QDir(served).entryList(QDir::Files, QDir::Name), (QStringList{file, "manifest.json"}));
    const QByteArray installer = readFile(served + "/" + file);
    QVERIFY(installer.startsWith("MZ"));

    // The manifest: exactly the four keys, accepted as it stands.
    const nlohmann::json manifest = nlohmann::json::parse(readFile(served + "/manifest.json").toStdString());
    QCOMPARE(manifest.size(), size_t(4));
    const std::optional<WindowsRelease> parsed = WindowsRelease::tryParse(manifest);
    QVERIFY(parsed);
    QCOMPARE(parsed->versionName(), version);
    QCOMPARE(parsed->file(), file);
    // The manifest's size must equal the served installer's byte count, and its sha256 must equal
    // the lowercase hex digest of those bytes.
    QCOMPARE(parsed->size(), installer.size());
    QCOMPARE(parsed->sha256(),
             QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()));

    // The release folder served as the update server serves it.
    TestHttpServer server([served](const ReceivedRequest& req) {
        ScriptedResponse s;
        // For "/download/windows/setup.exe" the '/'-separated fields are "", "download",
        // "windows", "setup.exe", and section 3 onward is "setup.exe". A name that still holds a
        // '/', any other prefix, or a name that is not a file gets 404, so only files directly in
        // the release folder are served.
        const QString name = QString::fromUtf8(req.target).section('/', 3);
        if (!req.target.startsWith("/download/windows/") || name.contains('/') ||
            !QFileInfo(served + "/" + name).isFile()) {
            s.status = 404;
            s.reason = "Not Found";
            return s;
        }
        s.body = readFile(served + "/" + name);
        return s;
    });
    QVERIFY(server.isListening());

    WindowsUpdater updater(server.baseUrl());
    updater.downloadDir = dir.path() + "/downloads";
    // "1.1.9" is taken as older than the built version, so a release is offered. The built version
    // itself must come back with neither a release nor an error.
    const Checked older = QCoro::waitFor(checkFor(&updater, QStringLiteral("1.1.9")));
    QVERIFY2(older.release, qPrintable(older.error));
    QCOMPARE(older.release->file(), file);
    const Checked same = QCoro::waitFor(checkFor(&updater, version));
    QVERIFY2(same.error.isEmpty(), qPrintable(same.error));
    QVERIFY(!same.release); // a manager of this very version is offered nothing

    QList<double> progress;
    const Downloaded got = QCoro::waitFor(downloadOf(&updater, *older.release, &progress));
    QVERIFY2(got.error.isEmpty(), qPrintable(got.error));
    // The download lands in downloadDir under the manifest's file name, reported as an absolute
    // path.
    QCOMPARE(got.path, QFileInfo(dir.path() + "/downloads/" + file).absoluteFilePath());
    QCOMPARE(readFile(got.path), installer);
    QVERIFY(!progress.isEmpty());
    // The last reported fraction must be exactly 1.0, not merely close to it.
    QCOMPARE(progress.last(), 1.0);
}

// Each row names a fault, "verb path", to apply to a fresh good staging folder, and a piece of
// text the script's output must contain.
void TestRelease::brokenStagingIsRefused_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::newRow("manager missing") << "rm manager/pos_marlune_server.exe"
                                     << "the staging folder lacks manager/pos_marlune_server.exe";
    QTest::newRow("Linux program") << "write runtime/node/node.exe"
                                   << "runtime/node/node.exe is not a Windows program";
    QTest::newRow("data beside the programs") << "write data/config.json"
                                              << "unexpected 'data'";
    QTest::newRow("symbolic link") << "link server/node_modules/.bin/mysql2"
                                   << "is a symbolic link";
    QTest::newRow("colon in a name") << "write server/public/a:b.html"
                                     << "has a name Windows cannot hold";
    QTest::newRow("trailing dot") << "write server/public/menu."
                                  << "has a name Windows cannot hold";
    QTest::newRow("reserved name") << "write server/public/con.html"
                                   << "has a name Windows reserves";
    QTest::newRow("names differing by case") << "write server/App.js"
                                             << "differing only by case";
    QTest::newRow("notices of its own") << "write manager/licenses/README.txt"
                                        << "the staging folder has manager/licenses";
}

void TestRelease::brokenStagingIsRefused() {
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString staging = dir.path() + "/staging";
    fillStaging(staging);
    // The verb is the first word and the path is everything after the first space. Any verb other
    // than rm or write makes a symbolic link to server/app.js at that path.
    const QString verb = fault.section(' ', 0, 0);
    const QString path = staging + "/" + fault.section(' ', 1);
    if (verb == QLatin1String("rm")) {
        QVERIFY(QFile::remove(path));
    } else if (verb == QLatin1String("write")) {
        // "#!/bin/sh\n" does not start with "MZ", so at runtime/node/node.exe it is the
        // non-Windows program. At the other paths it is just an extra or clashing file.
        writeFile(path, "#!/bin/sh\n");
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(QFile::link(staging + "/server/app.js", path));
    }

    const ScriptRun r = makeRelease(staging, dir.path() + "/site");
    QVERIFY2(r.exitCode != 0, qPrintable(r.output));
    QVERIFY2(r.output.contains(message), qPrintable(r.output));
    // A refused staging folder must leave no manifest and no installer behind. entryList is also
    // empty when the folder was never created.
    QVERIFY(!QFileInfo::exists(dir.path() + "/site/download/windows/manifest.json"));
    QVERIFY(QDir(dir.path() + "/site/download/windows").entryList(QDir::Files).isEmpty());
}

// A QCoreApplication without a GUI is enough here: QCoro::waitFor and the loopback server only
// need an event loop.
QTEST_GUILESS_MAIN(TestRelease)
#include "tst_release.moc"
