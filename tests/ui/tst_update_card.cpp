// The update card against the stand-in update server: its three looks, manual and quiet
// checks, the periodic check, the download with its progress and the hand-over to the
// installer stand-in.
#include "app/application.h"
#include "core/update/update_server.h"
#include "support/fake_launcher.h"
#include "support/test_wait.h"
#include "ui/home_page.h"
#include "ui/overview_page.h"
#include "ui/update_card.h"
#include "ui/widgets.h"
#include "ui_fixture.h"

#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;
using namespace std::chrono_literals;

namespace {

// The note under an offered release. While a download runs the progress bar takes its place, and
// after a failed download it shows again.
const QString kNote =
    QStringLiteral("Dữ liệu và cài đặt được giữ nguyên. POS sẽ dừng vài chục giây trong lúc cập nhật.");

// 64 KiB of installer bytes where byte i is i*7 cut to a char, so i = 37 gives 259, which wraps to
// 3. The content changes from byte to byte rather than being one repeated value.
QByteArray someInstaller() {
    QByteArray bytes;
    for (int i = 0; i < 64 * 1024; ++i) {
        bytes.append(static_cast<char>(i * 7));
    }
    return bytes;
}

// Each test builds its own fixture. The server is made with the installer bytes above, and the
// download folder is a temporary directory that is removed when the fixture goes.
struct CardFixture : test::UiFixture {
    test::StandInUpdateServer server{someInstaller()};
    QTemporaryDir downloads;
    // What the controller's installer start and exit were asked, and the services' states
    // when the installer was started.
    QStringList installerCalls;
    // Recorded in the order db, web, tunnel, which is the order the stopped-states list in
    // installerStandInStartsAfterTheStackStopped compares against.
    QList<ServiceState> statesAtInstallerStart;
    std::optional<int> exitCode;

    // Points the update server setting at the local server and the download folder at the
    // temporary directory. It then replaces the controller's detached start and its exit with
    // recorders, so no installer runs and the test program does not exit. The start recorder
    // returns an empty QString for every call.
    CardFixture() {
        config.updateServer = server.baseUrl();
        context.updateDownloadDir = downloads.path();
        controller.startDetached = [this](const QString& program, const QStringList& arguments) {
            installerCalls << program << arguments;
            statesAtInstallerStart = {controller.db.state, controller.web.state, controller.tunnel.state};
            return QString();
        };
        controller.exitProcess = [this](int code) { exitCode = code; };
    }

    // Counts only manifest requests, so installer downloads are not counted. Tests compare this
    // count before and after a wait to tell whether a check was made.
    int manifestRequests() const {
        return static_cast<int>(
            std::count_if(server.requests().begin(), server.requests().end(),
                          [](const auto& r) { return r.target == "/download/windows/manifest.json"; }));
    }
};

// The visible parts of the card, found as the operator sees them.
struct Looks {
    // Held by reference, so the card must outlive every Looks built on it.
    const UpdateCard& card;
    // Matches either the visible text or the object name, and returns the first match. isVisibleTo
    // judges visibility relative to the card, so this works without the card being shown as a
    // window, and hidden buttons count as absent.
    Button* button(const QString& objectOrText) const {
        for (Button* b : card.findChildren<Button*>()) {
            if (b->isVisibleTo(&card) && (b->text() == objectOrText || b->objectName() == objectOrText)) {
                return b;
            }
        }
        return nullptr;
    }
    // Returns the first Card child visible within the card. Before any check there is none,
    // because the card shows only its flat check button.
    QFrame* visibleCard() const {
        for (auto* c : card.findChildren<Card*>()) {
            if (c->isVisibleTo(&card)) {
                return c;
            }
        }
        return nullptr;
    }
    // Labels with empty text are skipped. The list is also joined into the failure text in
    // manualCheck, so a mismatch shows what was on screen.
    QStringList texts() const {
        QStringList out;
        for (QLabel* l : card.findChildren<QLabel*>()) {
            if (l->isVisibleTo(&card) && !l->text().isEmpty()) {
                out << l->text();
            }
        }
        return out;
    }
    QLabel* label(const QString& text) const {
        for (QLabel* l : card.findChildren<QLabel*>()) {
            if (l->isVisibleTo(&card) && l->text() == text) {
                return l;
            }
        }
        return nullptr;
    }
    // Returns null when the bar exists but is hidden, so a non-null result means the bar is
    // showing.
    QProgressBar* progressBar() const {
        QProgressBar* bar = card.findChild<QProgressBar*>();
        return bar && bar->isVisibleTo(&card) ? bar : nullptr;
    }
};

// Copies the launcher's shared_ptr into the start lambda, which keeps it alive until the awaited
// start completes. The service is marked running only after that start has finished.
QCoro::Task<void> startService(ManagedService* s, std::shared_ptr<test::FakeLauncher> launcher,
                               QString program) {
    co_await s->start([launcher, program] { return launcher->start(program, {}); });
    s->markRunning();
}

} // namespace

// Each slot builds its own fixture and card, so no server state or recorded call carries from one
// slot to the next.
class TestUpdateCard : public QObject {
    Q_OBJECT
private slots:
    void manualCheck_data();
    void manualCheck();
    void neverChecksByItselfWhenAutomaticCheckIsOff();
    void quietChecksNeverChangeTheMessage();
    void downloadShowsProgressAndTheTimerWaits();
    void failedDownloadOffersTheButtonAgain();
    void installerStandInStartsAfterTheStackStopped();
    void leavingTheOverviewKeepsTheReleaseAndTheDownload();
    void downloadFinishedAfterTheWindowIsGoneIsNotInstalled();
};

void TestUpdateCard::manualCheck_data() {
    // The "+3" after the version is a build suffix. The rows show it dropped from the displayed
    // version, so "1.2.0+3" appears as 1.2.0.
    QTest::addColumn<QString>("version");  // the program's version as built in
    QTest::addColumn<int>("status");       // of the manifest
    QTest::addColumn<QString>("onServer"); // the release's version name
    QTest::addColumn<QString>("button");   // before the check
    QTest::addColumn<QString>("title");    // the bold text after the check
    QTest::addColumn<bool>("offered");     // the release card
    // A 404 for the manifest is read as "nothing newer", not as an error, so no release is
    // offered.
    QTest::newRow("404") << "1.2.0+3" << 404 << "1.3.0"
                         << "Kiểm tra cập nhật (đang dùng 1.2.0)"
                         << "Bạn đang dùng bản mới nhất (1.2.0)." << false;
    // A release equal to the running version is not offered.
    QTest::newRow("not newer") << "1.3.0" << 200 << "1.3.0"
                               << "Kiểm tra cập nhật (đang dùng 1.3.0)"
                               << "Bạn đang dùng bản mới nhất (1.3.0)." << false;
    QTest::newRow("newer") << "1.2.0+3" << 200 << "1.3.0"
                           << "Kiểm tra cập nhật (đang dùng 1.2.0)"
                           << "Có bản mới 1.3.0 (đang dùng 1.2.0)" << true;
    // Other failing statuses appear in the message with their code.
    QTest::newRow("server error") << "1.2.0" << 500 << "1.3.0"
                                  << "Kiểm tra cập nhật (đang dùng 1.2.0)"
                                  << "Máy chủ cập nhật trả lỗi 500." << false;
    // A version that cannot be read: no "(đang dùng …)", and any valid release is newer.
    QTest::newRow("unknown version, a release") << "" << 200 << "0.9.1"
                                                << "Kiểm tra cập nhật"
                                                << "Có bản mới 0.9.1" << true;
    // With an unreadable version and no manifest, the message drops the version in brackets as
    // well.
    QTest::newRow("unknown version, 404") << "" << 404 << "1.3.0"
                                          << "Kiểm tra cập nhật"
                                          << "Bạn đang dùng bản mới nhất." << false;
}

void TestUpdateCard::manualCheck() {
    QFETCH(QString, version);
    QFETCH(int, status);
    QFETCH(QString, onServer);
    QFETCH(QString, button);
    QFETCH(QString, title);
    QFETCH(bool, offered);
    CardFixture f;
    f.context.version = version;
    f.server.manifestStatus = status;
    f.server.version = onServer;
    UpdateCard card(f.context);
    const Looks looks{card};

    // Found by object name because the button's text differs from row to row.
    Button* check = looks.button(QStringLiteral("updateCheckButton"));
    QVERIFY(check);
    QCOMPARE(check->text(), button);
    QCOMPARE(check->kind(), Button::Kind::flat);
    QVERIFY(!looks.visibleCard()); // not a card yet
    // The click changes the text and disables the button at once, before the server answers, which
    // is why the two checks after it need no wait.
    QTest::mouseClick(check, Qt::LeftButton);
    QCOMPARE(check->text(), QStringLiteral("Đang kiểm tra…"));
    QVERIFY(!check->isEnabled());
    // QTRY_VERIFY polls the event loop until the check ends or the default timeout passes.
    QTRY_VERIFY(!card.busy());

    QVERIFY2(looks.texts().contains(title), qPrintable(looks.texts().join(" | ")));
    QVERIFY(looks.visibleCard());
    // The card's "tone" property distinguishes an offered release ("info") from a result card
    // ("plain").
    QCOMPARE(looks.visibleCard()->property("tone").toString(),
             offered ? QStringLiteral("info") : QStringLiteral("plain"));
    if (offered) {
        Button* install = looks.button(QStringLiteral("Cập nhật ngay"));
        QVERIFY(install && install->isEnabled());
        QCOMPARE(install->kind(), Button::Kind::filled);
        QVERIFY(looks.label(kNote));
        QVERIFY(!looks.progressBar());
    } else {
        QVERIFY(looks.button(QStringLiteral("Kiểm tra lại")));
        QVERIFY(looks.label(title)->font().bold());
    }
    // A check by hand again from the card: the message is cleared while it runs.
    if (!offered) {
        QTest::mouseClick(looks.button(QStringLiteral("Kiểm tra lại")), Qt::LeftButton);
        QVERIFY(!card.message());
        QTRY_VERIFY(!card.busy());
        QCOMPARE(card.message().value_or(QString()), title);
    }
}

void TestUpdateCard::neverChecksByItselfWhenAutomaticCheckIsOff() {
    CardFixture f;
    // The check timer still ticks every 20 ms. Only the disabled automatic-check setting keeps it
    // from making requests.
    f.context.updateCheckInterval = 20ms;
    UpdateCard card(f.context);
    QSignalSpy ticks(card.checkTimer(), &QTimer::timeout);
    QTRY_VERIFY(ticks.size() >= 3);
    QCOMPARE(f.server.requests().size(), 0);
    // The check button keeps its first text, because no check ever ran.
    QVERIFY(Looks{card}.button(QStringLiteral("Kiểm tra cập nhật (đang dùng 1.2.0)")));
}

void TestUpdateCard::quietChecksNeverChangeTheMessage() {
    CardFixture f;
    f.context.updateCheckInterval = 20ms;
    f.config.autoUpdateCheck = true;
    f.server.manifestStatus = 404;
    UpdateCard card(f.context);
    const Looks looks{card};
    // Lets the periodic quiet checks answer with what the server says now, then stops them.
    const auto quietChecks = [&] {
        // Waits for a manifest request newer than this count and for the card to go idle. It then
        // turns checking off and waits for idle again, so no check is still running when the next
        // step changes the server's answer.
        const int before = f.manifestRequests();
        f.config.autoUpdateCheck = true;
        QTRY_VERIFY(f.manifestRequests() > before && !card.busy());
        f.config.autoUpdateCheck = false;
        QTRY_VERIFY(!card.busy());
    };

    // The first check, when the card is made: nothing newer, and quietly so.
    QTRY_VERIFY(f.manifestRequests() >= 1 && !card.busy());
    f.config.autoUpdateCheck = false;
    QTRY_VERIFY(!card.busy());
    // A quiet 404 leaves neither a message nor a release.
    QVERIFY(!card.message());
    QVERIFY(!card.release());

    // A check by hand fails: its message stays through every quiet check below.
    f.server.manifestStatus = 500;
    QTest::mouseClick(looks.button(QStringLiteral("updateCheckButton")), Qt::LeftButton);
    QTRY_VERIFY(!card.busy());
    const QString failed = QStringLiteral("Máy chủ cập nhật trả lỗi 500.");
    QCOMPARE(card.message().value_or(QString()), failed);

    f.server.manifestStatus = 200; // a newer release appears
    quietChecks();
    QVERIFY(card.release());
    QCOMPARE(card.message().value_or(QString()), failed);
    QLabel* shown = looks.label(failed);
    QVERIFY(shown); // under the release row, in the error colour
    QCOMPARE(shown->palette().color(QPalette::WindowText), QColor(0xC6, 0x28, 0x28));

    // A quiet check that fails leaves both the release found earlier and the manual message in
    // place.
    f.server.manifestStatus = 502; // a failing quiet check keeps the release
    quietChecks();
    QVERIFY(card.release());
    QCOMPARE(card.message().value_or(QString()), failed);

    // The result card's retry button returns once no release is offered.
    f.server.manifestStatus = 404; // nothing newer: the release goes, the message stays
    quietChecks();
    QVERIFY(!card.release());
    QCOMPARE(card.message().value_or(QString()), failed);
    QVERIFY(looks.button(QStringLiteral("Kiểm tra lại")));
}

void TestUpdateCard::downloadShowsProgressAndTheTimerWaits() {
    CardFixture f;
    f.context.updateCheckInterval = 20ms;
    f.config.autoUpdateCheck = true;
    // Eight chunks 120 ms apart make the download last about a second. That is long enough for
    // several 20 ms timer ticks to pass while it runs.
    f.server.mode = test::StandInUpdateServer::Installer::SlowChunked;
    f.server.chunkCount = 8;
    f.server.chunkDelayMs = 120;
    UpdateCard card(f.context);
    const Looks looks{card};
    QTRY_VERIFY(card.release() && !card.busy());

    // The spy is attached before the click, so it records every bar change from the first chunk to
    // the last.
    QSignalSpy progress(card.findChild<QProgressBar*>(), &QProgressBar::valueChanged);
    // Automatic checks are on, so the test waits for a gap between two quiet checks before
    // clicking.
    QTRY_VERIFY(!card.busy()); // between two quiet checks
    Button* install = looks.button(QStringLiteral("Cập nhật ngay"));
    QTest::mouseClick(install, Qt::LeftButton);
    // The card becomes busy synchronously on the click, before any byte arrives.
    QVERIFY(card.busy());
    QVERIFY(!install->isEnabled());
    QVERIFY(looks.progressBar()); // the bar replaces the note
    QVERIFY(!looks.label(kNote));
    // Waits until at least part of the file has arrived.
    QTRY_VERIFY(card.progress().value_or(0) > 0);

    // While the download runs, the timer ticks and checks nothing.
    const int checks = f.manifestRequests();
    QSignalSpy ticks(card.checkTimer(), &QTimer::timeout);
    QTRY_VERIFY(ticks.size() >= 3);
    // progress() stays below 1 until the end. If it already reads 1 here, the ticks were not seen
    // during the download and the test fails with this message.
    QVERIFY2(card.progress().value_or(1) < 1, "the download ended too early to tell");
    QCOMPARE(f.manifestRequests(), checks);

    // The timeout is raised to 10 s because the slow download can exceed the default wait.
    QTRY_VERIFY_WITH_TIMEOUT(!f.installerCalls.isEmpty(), 10000);
    // At least one value change per chunk, eight in all.
    QVERIFY(progress.size() >= 8);
    QCOMPARE(progress.last().first().toInt(), 1000); // the whole file
    QVERIFY(looks.texts().contains(QStringLiteral("Đang cài bản 1.3.0, chương trình sẽ tự mở lại…")));
    QTRY_VERIFY(!card.busy());
    // After handing over to the installer, the card asks the controller to exit with code 0.
    QCOMPARE(f.exitCode, std::optional<int>(0));
}

void TestUpdateCard::failedDownloadOffersTheButtonAgain() {
    CardFixture f;
    // The server sends an installer whose digest does not match, so the check after the download
    // fails.
    f.server.mode = test::StandInUpdateServer::Installer::WrongDigest;
    UpdateCard card(f.context);
    const Looks looks{card};
    QTest::mouseClick(looks.button(QStringLiteral("updateCheckButton")), Qt::LeftButton);
    QTRY_VERIFY(card.release() && !card.busy());

    QTest::mouseClick(looks.button(QStringLiteral("Cập nhật ngay")), Qt::LeftButton);
    QTRY_VERIFY(!card.busy());
    const QString message =
        QStringLiteral("Tệp tải về không khớp mã kiểm tra (SHA-256), đã xóa. Thử lại sau.");
    QCOMPARE(card.message().value_or(QString()), message);
    QVERIFY(looks.label(message));
    // The error message is shown in the label named "errorText".
    QCOMPARE(looks.label(message)->objectName(), QStringLiteral("errorText"));
    QVERIFY(!card.progress());
    QVERIFY(!looks.progressBar());
    QVERIFY(looks.label(kNote));
    QVERIFY(looks.button(QStringLiteral("Cập nhật ngay"))->isEnabled());
    QVERIFY(f.installerCalls.isEmpty());
    // The failed file is deleted, so the download folder holds no files.
    QVERIFY(QDir(f.downloads.path()).entryList(QDir::Files).isEmpty());
}

void TestUpdateCard::installerStandInStartsAfterTheStackStopped() {
    CardFixture f;
    // The server serves the installer given by test::kStandInInstaller. The environment variable
    // set below tells it which file to write its arguments to.
    f.server.installer = test::kStandInInstaller;
    QTemporaryDir records;
    const QString record = records.filePath(QStringLiteral("installer-args"));
    qputenv("MARLUNE_TEST_INSTALLER_RECORD", record.toUtf8());
    // The real detached start, behind the recorder.
    f.controller.startDetached = [&f](const QString& program, const QStringList& arguments) {
        f.statesAtInstallerStart = {f.controller.db.state, f.controller.web.state, f.controller.tunnel.state};
        f.installerCalls << program << arguments;
        return startDetachedProcess(program, arguments);
    };
    auto launcher = std::make_shared<test::FakeLauncher>();
    f.controller.launcher = launcher;
    // All three services are started and running before the card exists. An installer started with
    // any of them still running would fail the stopped-states comparison.
    test::wait(startService(&f.controller.db, launcher, QStringLiteral("mariadbd")));
    test::wait(startService(&f.controller.web, launcher, QStringLiteral("node")));
    test::wait(startService(&f.controller.tunnel, launcher, QStringLiteral("ngrok")));

    UpdateCard card(f.context);
    const Looks looks{card};
    QTest::mouseClick(looks.button(QStringLiteral("updateCheckButton")), Qt::LeftButton);
    QTRY_VERIFY(card.release() && !card.busy());
    QTest::mouseClick(looks.button(QStringLiteral("Cập nhật ngay")), Qt::LeftButton);

    // The record file appears only once the installer has run, so the test waits up to 10 s for
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    const QString installer =
        QDir(f.downloads.path()).filePath(QStringLiteral("POS-Marlune-Server-Setup-1.3.0.exe"));
    QCOMPARE(f.installerCalls.value(0), installer);
    QVERIFY(f.statesAtInstallerStart ==
            (QList<ServiceState>{ServiceState::stopped, ServiceState::stopped, ServiceState::stopped}));
    QFile args(record);
    QVERIFY(args.open(QIODevice::ReadOnly));
    // The installer writes one argument per line. Empty lines are skipped so a trailing newline
    // does not add an entry.
    QCOMPARE(
        QString::fromUtf8(args.readAll()).split(u'\n', Qt::SkipEmptyParts),
        (QStringList{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1"}));
    QTRY_COMPARE(f.exitCode, std::optional<int>(0));
    // Unset so later slots in this program do not see the record path.
    qunsetenv("MARLUNE_TEST_INSTALLER_RECORD");
}

namespace {

// Returns null when the current page is not the overview. Callers dereference it only when the
// overview is showing.
UpdateCard* shownCard(const HomePage& home) {
    auto* overview = qobject_cast<OverviewPage*>(home.currentPage());
    return overview ? overview->updateCard() : nullptr;
}

} // namespace

void TestUpdateCard::leavingTheOverviewKeepsTheReleaseAndTheDownload() {
    CardFixture f;
    f.config.autoUpdateCheck = true;
    f.server.mode = test::StandInUpdateServer::Installer::SlowChunked;
    f.server.chunkCount = 8;
    f.server.chunkDelayMs = 80;
    HomePage home(f.context);
    // The home page's own card makes the first check, because autoUpdateCheck is on.
    QTRY_VERIFY(shownCard(home)->release() && !shownCard(home)->busy());

    // To the settings and back: the release card is there at once, without asking again.
    home.select(HomePage::settings);
    home.select(HomePage::overview);
    // The card is looked up again after switching pages rather than reused.
    UpdateCard* card = shownCard(home);
    QVERIFY(card->release());
    QVERIFY(Looks{*card}.button(QStringLiteral("Cập nhật ngay")));
    // Still one manifest request, so the release was kept across the page switch and not asked for
    // again.
    QCOMPARE(f.manifestRequests(), 1);

    // A download under way goes on while the operator reads the log.
    QTest::mouseClick(Looks{*card}.button(QStringLiteral("Cập nhật ngay")), Qt::LeftButton);
    QTRY_VERIFY(card->progress().value_or(0) > 0);
    home.select(HomePage::logs);
    // Fails if the download has already handed over, because then the page switch during the
    // download would not have been tested.
    QVERIFY2(f.installerCalls.isEmpty(), "the download ended too early to tell");
    home.select(HomePage::overview);
    card = shownCard(home);
    // Back on the overview, the card still shows the running download: busy, bar visible, install
    // button disabled.
    QVERIFY(card->busy());
    QVERIFY(Looks{*card}.progressBar());
    QVERIFY(!Looks{*card}.button(QStringLiteral("Cập nhật ngay"))->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(!f.installerCalls.isEmpty(), 10000);
    QCOMPARE(f.installerCalls.value(0),
             QDir(f.downloads.path()).filePath(QStringLiteral("POS-Marlune-Server-Setup-1.3.0.exe")));
    QTRY_COMPARE(f.exitCode, std::optional<int>(0));
    // The download and install caused no further manifest request.
    QCOMPARE(f.manifestRequests(), 1);
}

void TestUpdateCard::downloadFinishedAfterTheWindowIsGoneIsNotInstalled() {
    CardFixture f;
    f.server.mode = test::StandInUpdateServer::Installer::SlowChunked;
    f.server.chunkDelayMs = 60;
    // Made on the heap so it can be deleted while the download is still running.
    auto* home = new HomePage(f.context);
    QTest::mouseClick(Looks{*shownCard(*home)}.button(QStringLiteral("updateCheckButton")), Qt::LeftButton);
    QTRY_VERIFY(shownCard(*home)->release() && !shownCard(*home)->busy());
    QTest::mouseClick(Looks{*shownCard(*home)}.button(QStringLiteral("Cập nhật ngay")), Qt::LeftButton);
    QTRY_VERIFY(shownCard(*home)->progress().value_or(0) > 0);
    // Deleting the window does not stop the download, which goes on to its last step.
    delete home; // the window closed

    // The verified installer is made executable as the download's last step.
    const QString installer =
        QDir(f.downloads.path()).filePath(QStringLiteral("POS-Marlune-Server-Setup-1.3.0.exe"));
    // Waits for the executable flag, the download's last step, before checking that nothing
    // followed it.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(installer).isExecutable(), 10000);
    // What would follow (stopping the stack, the installer) is not awaited but absent: give
    // the loop a few turns to show it if it were there.
    QTest::qWait(100);
    // No installer start and no exit are recorded after the window was deleted.
    QVERIFY(f.installerCalls.isEmpty());
    QVERIFY(!f.exitCode);
    QVERIFY(QFile::exists(installer)); // the file stays in the download folder
}

QTEST_MAIN(TestUpdateCard)
#include "tst_update_card.moc"
