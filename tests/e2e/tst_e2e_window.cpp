// The manager as a shop owner runs it: the real executable with its window on a private X
// display, the real MariaDB and web server, and the agent stand-in with a public address.
// One run of the program goes through the screens as the owner would, with real clicks and
// keystrokes: the update card against a loopback update server, the settings saved and
// applied (a domain fetched from the claim stand-in on the way), a cloud preview on the sync
// screen, the log view and its filter; then the window is closed. Controls are found by their
// visible labels in the program's accessibility tree (AT-SPI), which also reads back what
// they show; colours and the QR code are read off screenshots.
#include "accessibility.h"
#include "marlune/version.h"
#include "process_table.h"
#include "stand_in_install.h"
#include "support/qr_reader.h"
#include "support/test_http_server.h"
#include "window_driver.h"
#include "x_display.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <set>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

using namespace marlune::test;

namespace {

const QString kTitle = QStringLiteral("pos_marlune_server");
const QString kDomain = QStringLiteral("quan-cua-so.ngrok-free.dev");
const QString kUrl = QStringLiteral("https://") + kDomain;
// What the claim stand-in hands out, and what the owner types.
const QString kClaimedDomain = QStringLiteral("quan-pho-moi-e2e.ngrok-free.dev");
const QString kClaimedUrl = QStringLiteral("https://") + kClaimedDomain;
const QString kNewShopName = QStringLiteral("Cà phê Phố Mới");
// A release newer than the running program, as the update stand-in announces it.
const QString kInUse = QStringLiteral(MARLUNE_VERSION);
const QString kNewVersion = QStringLiteral("%1.0.0").arg(MARLUNE_VERSION_MAJOR + 1);
// The chips' colours, exactly as painted, and the light blue of the release card.
const QRgb kRunningGreen = qRgb(0x2E, 0x7D, 0x32);
const QRgb kStoppedGrey = qRgb(0x75, 0x75, 0x75);
const QRgb kReleaseBlue = qRgb(0xE3, 0xF2, 0xFD);
// Where the window sits on the screen (no window manager: no frame).
const QRect kWindow(10, 10, 1280, 720);

// A place on the screen in a picture of the window.
QRect inShot(const QRect& onScreen) {
    return onScreen.translated(-kWindow.topLeft());
}

bool sameColour(QRgb a, QRgb b) {
    return (a & 0xFFFFFF) == (b & 0xFFFFFF);
}

// Rows of the picture that hold a chip's colour, grouped into bands: one band per chip.
int chipsOf(const QImage& shot, QRgb colour) {
    int bands = 0;
    bool inBand = false;
    for (int y = 0; y < shot.height(); ++y) {
        bool found = false;
        for (int x = 0; x < shot.width() && !found; ++x) {
            found = sameColour(shot.pixel(x, y), colour);
        }
        bands += found && !inBand;
        inBand = found;
    }
    return bands;
}

int greenChips(const QImage& shot) {
    return chipsOf(shot, kRunningGreen);
}

// The share of `area`'s pixels that have `colour`.
double shareOf(const QImage& shot, const QRect& area, QRgb colour) {
    const QRect inside = area.intersected(shot.rect());
    if (inside.isEmpty()) {
        return 0.0;
    }
    qint64 hits = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            hits += sameColour(shot.pixel(x, y), colour);
        }
    }
    return static_cast<double>(hits) / (static_cast<double>(inside.width()) * inside.height());
}

QJsonObject readSettings(const QString& dataDir) {
    QFile f(dataDir + "/config.json");
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The update server and the domain claim service, both behind the `updateServer` setting.
ScriptedResponse standInAnswer(const ReceivedRequest& request) {
    ScriptedResponse r;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    if (request.method == "GET" && request.target == "/download/windows/manifest.json") {
        const QJsonObject manifest{
            {"version_name", kNewVersion},
            {"file", QStringLiteral("POS-Marlune-Server-Setup-%1.exe").arg(kNewVersion)},
            {"size", 4096},
            {"sha256", QString(64, u'a')},
            {"notes", QStringLiteral("Sửa lỗi in hóa đơn")},
        };
        r.body = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
    } else if (request.method == "POST" && request.target == "/api/ngrok/claim") {
        r.body =
            QJsonDocument(QJsonObject{{"domain", kClaimedDomain}, {"authtoken", "2e2eClaimedTunnelToken"}})
                .toJson(QJsonDocument::Compact);
    } else {
        r.status = 404;
        r.reason = "Not Found";
        r.body = "{}";
    }
    return r;
}

} // namespace

class TestE2eWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void argumentsNeedNoDisplay_data();
    void argumentsNeedNoDisplay();
    void withoutADisplayItSaysSoInOneLine_data();
    void withoutADisplayItSaysSoInOneLine();
    void unusableDataFolderIsShownInABox();

    // One run of the window, in the order an owner goes through it.
    void windowRunsTheStack();
    void updateCardShowsTheRelease();
    void settingsAreSavedAndApplied();
    void syncPreviewNeedsTheWholeConnection();
    void logViewShowsAndNarrowsTheLines();
    void closingTheWindowStopsEverything();

    void nothingStartsUnlessAskedAndPossible_data();
    void nothingStartsUnlessAskedAndPossible();

private:
    QProcessEnvironment managerEnv() const;
    void writeSettings(bool autoStart = true);
    QString output();
    QImage grabWindow() { return display_->grab(kWindow); }
    // Waits for three green chips and the public address `url` read off the screen by a scanner.
    bool waitForRunningStack(const QString& url, QString& why);
    std::set<pid_t> stackChildren() const;
    void endRun();

    std::unique_ptr<XDisplay> display_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<WindowDriver> driver_;
    std::unique_ptr<TestHttpServer> standIn_;
    std::unique_ptr<QProcess> run_; // the window run the screens' tests share
    std::optional<quint32> window_;
    QByteArray runOutput_;
    QTemporaryDir tmp_;
    QString installDir_;
    QString dataDir_;
    QString runtimeDir_;
    bool failed_ = false;
    int dbPort_ = 0;
    int serverPort_ = 0;
};

void TestE2eWindow::initTestCase() {
    const QString shared = qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR");
    QVERIFY2(QFileInfo::exists(shared + "/runtime/mariadb/bin/mariadbd"),
             qPrintable("no runtime in " + shared + " (scripts/prepare-tests.sh BUILD_DIR)"));
    QVERIFY2(!QStandardPaths::findExecutable("zbarimg").isEmpty(), "zbarimg is missing (zbar-tools)");
    QVERIFY(tmp_.isValid());
    // The shared runtime and web server, and the agent stand-in as runtime/ngrok/ngrok.
    installDir_ = tmp_.filePath("install");
    dataDir_ = tmp_.filePath("dữ-liệu");
    runtimeDir_ = tmp_.filePath("xdg-runtime");
    QVERIFY(QDir().mkpath(runtimeDir_));
    QVERIFY(QFile::setPermissions(runtimeDir_,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(makeInstallWithAgentStandIn(shared, installDir_, QStringLiteral(MARLUNE_STANDIN_NGROK)));

    display_ = std::make_unique<XDisplay>();
    QVERIFY2(display_->error().isEmpty(), qPrintable(display_->error()));
    bus_ = std::make_unique<SessionBus>(display_->name(), runtimeDir_);
    QVERIFY2(bus_->error().isEmpty(), qPrintable(bus_->error()));
    driver_ = std::make_unique<WindowDriver>(display_->name(), bus_->address());
    QVERIFY2(driver_->error().isEmpty(), qPrintable(driver_->error()));
    standIn_ = std::make_unique<TestHttpServer>(&standInAnswer);
    QVERIFY(standIn_->isListening());
}

void TestE2eWindow::cleanup() {
    failed_ = failed_ || QTest::currentTestFailed();
    // The screens' tests share one run of the window: it goes on while it is there, whatever
    // a test found on one screen. Anything else started by a test ends with it.
    if (!run_ || run_->state() != QProcess::Running || !window_) {
        endRun();
    }
}

void TestE2eWindow::cleanupTestCase() {
    // After a failure the pictures the tests took stay, for a look at what the screen showed.
    if (failed_) {
        const QString kept =
            QDir::temp().filePath(QStringLiteral("tst_e2e_window-pictures-%1").arg(getpid()));
        QDir().mkpath(kept);
        for (const QString& name : QDir(tmp_.path()).entryList({"*.png"}, QDir::Files)) {
            QFile::copy(tmp_.filePath(name), kept + u'/' + name);
        }
        qInfo("pictures of the screen: %s", qPrintable(kept));
    }
}

void TestE2eWindow::endRun() {
    run_.reset();
    for (const ProcessInfo& p : processesWithEnv("MARLUNE_DATA_DIR", dataDir_)) {
        ::kill(p.pid, SIGKILL);
    }
}

QProcessEnvironment TestE2eWindow::managerEnv() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM"); // the real platform of a desktop: X11
    env.remove("WAYLAND_DISPLAY");
    env.insert("DISPLAY", display_->name());
    env.insert("XDG_RUNTIME_DIR", runtimeDir_);
    env.insert("XDG_CONFIG_HOME", tmp_.filePath("xdg-config")); // the start-with-system entry
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());    // its accessibility tree
    env.insert("MARLUNE_INSTALL_DIR", installDir_);
    env.insert("MARLUNE_DATA_DIR", dataDir_);
    env.insert("MARLUNE_TEST_LIMITS", "webHealth=60000,tunnelAddress=20000");
    env.insert("NGROK_STANDIN_DELAY_MS", "300");
    return env;
}

void TestE2eWindow::writeSettings(bool autoStart) {
    QDir().mkpath(dataDir_);
    dbPort_ = freePort();
    serverPort_ = freePort({dbPort_});
    const QJsonObject settings{
        {"shopName", QStringLiteral("Quán cửa sổ")},
        {"serverPort", serverPort_},
        {"dbPort", dbPort_},
        {"dbPassword", "app-pass-1"},
        {"dbRootPassword", "root-pass-1"},
        {"installToken", "token-123"},
        {"autoStartServices", autoStart}, // the window starts the stack by itself
        {"autoUpdateCheck", false},       // the update card checks when asked
        {"updateServer", standIn_->baseUrl()},
        {"ngrok", QJsonObject{{"enabled", true}, {"authToken", "2e2eTOKENsecret"}, {"domain", kDomain}}},
    };
    QFile config(dataDir_ + "/config.json");
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(QJsonDocument(settings).toJson());
}

void TestE2eWindow::argumentsNeedNoDisplay_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("stdoutPattern");
    QTest::addColumn<QString>("stderrPattern");
    QTest::newRow("--version") << "--version" << 0 << "^\\d+\\.\\d+\\.\\d+\\+\\d+\n$"
                               << "^$";
    QTest::newRow("--help") << "--help" << 0 << "pos_marlune_server --headless"
                            << "^$";
    QTest::newRow("unknown") << "--bogus" << 2 << "^$"
                             << "^Tham số không hợp lệ / unknown argument: --bogus\n";
}

void TestE2eWindow::argumentsNeedNoDisplay() {
    QFETCH(QString, argument);
    QFETCH(int, exitCode);
    QFETCH(QString, stdoutPattern);
    QFETCH(QString, stderrPattern);
    QProcessEnvironment env = managerEnv();
    env.remove("DISPLAY");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MANAGER_EXE), {argument});
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(QRegularExpression(stdoutPattern).match(out).hasMatch(), qPrintable(out));
    QVERIFY2(QRegularExpression(stderrPattern).match(err).hasMatch(), qPrintable(err));
}

void TestE2eWindow::withoutADisplayItSaysSoInOneLine_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no display at all")
        << ""
        << "Không có màn hình để mở cửa sổ (chưa đặt DISPLAY hay WAYLAND_DISPLAY). Chạy không cửa sổ: "
           "pos_marlune_server --headless\n";
    QTest::newRow("a display that is not there")
        << ":9876"
        << "Không mở được cửa sổ trên màn hình :9876 (không kết nối được màn hình). Chạy không cửa sổ: "
           "pos_marlune_server --headless\n";
}

void TestE2eWindow::withoutADisplayItSaysSoInOneLine() {
    QFETCH(QString, display);
    QFETCH(QString, expected);
    QProcessEnvironment env = managerEnv();
    env.remove("DISPLAY");
    if (!display.isEmpty()) {
        env.insert("DISPLAY", display);
    }
    env.insert("MARLUNE_DATA_DIR", tmp_.filePath("never-made"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit); // no abort
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(p.readAllStandardError()), expected);
    QVERIFY(p.readAllStandardOutput().isEmpty());
    QVERIFY(!QFileInfo::exists(tmp_.filePath("never-made"))); // nothing was set up
}

void TestE2eWindow::unusableDataFolderIsShownInABox() {
    // Where the data folder should be, a file stands in the way: no settings can be read or
    // made. Started from the desktop there is no console, so the reason comes in a box.
    const QString blocker = tmp_.filePath("blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcessEnvironment env = managerEnv();
    env.insert("MARLUNE_DATA_DIR", blocker + QStringLiteral("/data"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    p.start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(p.waitForStarted(10'000));

    const Match reason{QStringLiteral("Không đọc hay ghi được cài đặt, không thể khởi động: ") + blocker +
                           QStringLiteral("/data"),
                       QStringLiteral("label"), true};
    QVERIFY2(driver_->waitFor(reason, 30'000), qPrintable(driver_->lastFailure()));
    QCOMPARE(p.state(), QProcess::Running); // it waits for the owner
    QVERIFY2(driver_->click({QStringLiteral("Đóng"), QStringLiteral("push button")}),
             qPrintable(driver_->lastFailure()));
    QVERIFY(p.waitForFinished(20'000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(QString::fromUtf8(p.readAllStandardError()).contains(reason.name));
}

QString TestE2eWindow::output() {
    return QString::fromUtf8(runOutput_);
}

std::set<pid_t> TestE2eWindow::stackChildren() const {
    std::set<pid_t> s;
    if (!run_) {
        return s;
    }
    for (const ProcessInfo& p : childrenOf(static_cast<pid_t>(run_->processId()))) {
        if (p.commandLine.contains("--datadir=") || p.commandLine.contains("app.js") ||
            p.commandLine.contains("ngrok http")) {
            s.insert(p.pid);
        }
    }
    return s;
}

bool TestE2eWindow::waitForRunningStack(const QString& url, QString& why) {
    const QString shotPath = tmp_.filePath("window.png");
    QString decoded;
    int chips = 0;
    // The public card follows the LAN cards: on a machine with many addresses it lies below
    // the window's edge, and the page is scrolled to it (once); the chips at the top were
    // counted on the pictures before.
    bool chipsSeen = false;
    bool scrolled = false;
    const bool seen = QTest::qWaitFor(
        [&] {
            const QImage shot = grabWindow();
            shot.save(shotPath);
            if (!scrolled) {
                chips = greenChips(shot);
                chipsSeen = chips == 3;
            }
            if (!chipsSeen) {
                return run_->state() == QProcess::NotRunning;
            }
            decoded = decodeQr(shotPath);
            if (decoded != url && !scrolled) {
                const std::optional<Control> qr = driver_->tree().find({QStringLiteral("qr code")});
                if (qr && !kWindow.contains(qr->rect)) {
                    scrolled = true;
                    driver_->click({QStringLiteral("qr code")}, 2'000); // the wheel brings it into view
                }
            }
            return decoded == url;
        },
        120'000);
    why = QStringLiteral("chips %1, decoded '%2'\n").arg(chips).arg(decoded) + output();
    return seen && decoded == url;
}

void TestE2eWindow::windowRunsTheStack() {
    writeSettings();
    run_ = std::make_unique<QProcess>();
    run_->setProcessEnvironment(managerEnv());
    run_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    run_->setProcessChannelMode(QProcess::MergedChannels);
    connect(run_.get(), &QProcess::readyRead, this, [this] { runOutput_ += run_->readAll(); });
    run_->start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(run_->waitForStarted(10'000));

    // The window appears with its title, at (10, 10), 1280 × 720 (no window manager here, so
    // no frame: the outer size is the window's own).
    QVERIFY2(QTest::qWaitFor([&] { return (window_ = display_->findWindow(kTitle)).has_value(); }, 30'000),
             qPrintable(output()));
    QCOMPARE(display_->geometry(*window_), kWindow);

    // It starts the stack by itself: three green chips, and the public address as a QR code
    // that a scanner reads off the screen.
    QString why;
    QVERIFY2(waitForRunningStack(kUrl, why), qPrintable(why));
    // The stack's three children: the database, the web server and the agent.
    const std::set<pid_t> children = stackChildren();
    QCOMPARE(children.size(), std::size_t(3));

    // A second start on the same data folder hands over and ends at once, starting nothing.
    QProcess second;
    second.setProcessEnvironment(managerEnv());
    second.start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(second.waitForFinished(20'000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // A headless start on the folder says that another manager holds it, and ends with 1.
    QProcess headless;
    headless.setProcessEnvironment(managerEnv());
    headless.start(QStringLiteral(MANAGER_EXE), {QStringLiteral("--headless")});
    QVERIFY(headless.waitForFinished(20'000));
    QCOMPARE(headless.exitCode(), 1);
    QCOMPARE(QString::fromUtf8(headless.readAllStandardError()),
             QStringLiteral("Một bản POS Marlune Server khác đang chạy với thư mục dữ liệu này; không khởi "
                            "động thêm.\n"));
    QCOMPARE(run_->state(), QProcess::Running);
    QCOMPARE(stackChildren(), children);
    int databases = 0;
    for (const ProcessInfo& p : processesWithEnv("MARLUNE_DATA_DIR", dataDir_)) {
        databases += p.commandLine.contains("--datadir=");
    }
    QCOMPARE(databases, 1);
}

void TestE2eWindow::updateCardShowsTheRelease() {
    QVERIFY2(run_, "needs the window run of windowRunsTheStack");
    QVERIFY2(driver_->click({QStringLiteral("Tổng quan"), QStringLiteral("check box")}),
             qPrintable(driver_->lastFailure()));
    // The overview's top: the flat button with the running version, on the page's background.
    const Match check{QStringLiteral("Kiểm tra cập nhật (đang dùng ") + kInUse + u')',
                      QStringLiteral("push button")};
    const std::optional<Control> button = driver_->waitFor(check);
    QVERIFY2(button, qPrintable(driver_->lastFailure()));
    const QRect band(0, inShot(button->rect).top(), kWindow.width(), button->rect.height());
    QCOMPARE(shareOf(grabWindow(), band, kReleaseBlue), 0.0);

    QVERIFY2(driver_->click(check), qPrintable(driver_->lastFailure()));
    // The release card: its message, "Cập nhật ngay" and the note, on light blue.
    const Match offer{QStringLiteral("Có bản mới ") + kNewVersion + QStringLiteral(" (đang dùng ") + kInUse +
                          u')',
                      QStringLiteral("label")};
    const std::optional<Control> message = driver_->waitFor(offer);
    QVERIFY2(message, qPrintable(driver_->lastFailure()));
    QVERIFY2(driver_->waitFor({QStringLiteral("Cập nhật ngay"), QStringLiteral("push button")}),
             qPrintable(driver_->lastFailure()));
    QVERIFY(driver_->waitFor({QStringLiteral("Dữ liệu và cài đặt được giữ nguyên. POS sẽ dừng vài chục giây "
                                             "trong lúc cập nhật."),
                              QStringLiteral("label")}));
    int manifestRequests = 0;
    for (const ReceivedRequest& r : standIn_->requests()) {
        manifestRequests += r.method == "GET" && r.target == "/download/windows/manifest.json";
    }
    QCOMPARE(manifestRequests, 1);
    // On the screen: the message's place is light blue, with the message's dark letters on it.
    const QString shotPath = tmp_.filePath("update-card.png");
    double blue = 0.0;
    const bool painted = QTest::qWaitFor(
        [&] {
            const QImage shot = grabWindow();
            blue = shareOf(shot, inShot(message->rect), kReleaseBlue);
            shot.save(shotPath);
            return blue > 0.5 && blue < 0.98;
        },
        10'000);
    QVERIFY2(painted, qPrintable(QStringLiteral("light blue in %1 of the message's place").arg(blue)));
}

void TestE2eWindow::settingsAreSavedAndApplied() {
    QVERIFY2(run_, "needs the window run of windowRunsTheStack");
    const int newPort = freePort({dbPort_, serverPort_});
    QVERIFY2(driver_->click({QStringLiteral("Cài đặt"), QStringLiteral("check box")}),
             qPrintable(driver_->lastFailure()));
    QVERIFY2(driver_->replaceText({QStringLiteral("Tên quán"), QStringLiteral("text")}, kNewShopName),
             qPrintable(driver_->lastFailure()));
    QVERIFY2(driver_->replaceText({QStringLiteral("Cổng máy chủ web"), QStringLiteral("text")},
                                  QString::number(newPort)),
             qPrintable(driver_->lastFailure()));
    QCOMPARE(driver_->waitForText({QStringLiteral("Tên quán"), QStringLiteral("text")}, kNewShopName),
             kNewShopName);

    // A domain from the claim stand-in (no API key): the field shows it, nothing is saved yet.
    QVERIFY2(driver_->click({QStringLiteral("Tự lấy tên miền"), QStringLiteral("push button")}),
             qPrintable(driver_->lastFailure()));
    const QString fetched = QStringLiteral("Đã lấy tên miền ") + kClaimedDomain +
                            QStringLiteral(" và mã tunnel. Bấm \"Lưu và áp dụng\" để dùng.");
    QVERIFY2(driver_->waitFor({fetched, QStringLiteral("label")}), qPrintable(driver_->lastFailure()));
    const Match domainField{QStringLiteral("Tên miền cố định"), QStringLiteral("text")};
    QCOMPARE(driver_->waitForText(domainField, kClaimedDomain), kClaimedDomain);
    const auto claim = std::find_if(standIn_->requests().begin(), standIn_->requests().end(),
                                    [](const ReceivedRequest& r) { return r.target == "/api/ngrok/claim"; });
    QVERIFY(claim != standIn_->requests().end());
    const QJsonObject asked = QJsonDocument::fromJson(claim->body).object();
    QCOMPARE(asked.value("shopName").toString(), kNewShopName); // as typed, before any save
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(asked.value("installId").toString()).hasMatch());
    QCOMPARE(readSettings(dataDir_).value("serverPort").toInt(), serverPort_);
    QCOMPARE(readSettings(dataDir_).value("ngrok").toObject().value("domain").toString(), kDomain);

    // Save and apply: the services restart on the new settings.
    QVERIFY2(driver_->click({QStringLiteral("Lưu và áp dụng"), QStringLiteral("push button")}),
             qPrintable(driver_->lastFailure()));
    QVERIFY2(driver_->waitFor(
                 {QStringLiteral("Đã lưu và khởi động lại các dịch vụ."), QStringLiteral("label")}, 120'000),
             qPrintable(driver_->lastFailure() + u'\n' + output()));
    QVERIFY2(
        driver_->waitFor({QStringLiteral("POS Marlune Server · ") + kNewShopName, QStringLiteral("label")}),
        qPrintable(driver_->lastFailure()));
    const QJsonObject saved = readSettings(dataDir_);
    QCOMPARE(saved.value("shopName").toString(), kNewShopName);
    QCOMPARE(saved.value("serverPort").toInt(), newPort);
    QCOMPARE(saved.value("ngrok").toObject().value("domain").toString(), kClaimedDomain);
    QVERIFY(
        !saved.value("ngrok").toObject().value("authToken").toString().contains("2e2eClaimedTunnelToken"));

    // The web server answers on the new port, and no longer on the old one.
    QNetworkAccessManager http;
    std::unique_ptr<QNetworkReply> health(
        http.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(newPort)))));
    QVERIFY(QTest::qWaitFor([&] { return health->isFinished(); }, 20'000));
    QCOMPARE(health->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(serverPort_));
    QVERIFY(!old.waitForConnected(5000));
    QCOMPARE(old.error(), QAbstractSocket::ConnectionRefusedError);

    // The overview: the new port in the web server's row, the claimed domain as the public
    // address, every service running again.
    QVERIFY2(driver_->click({QStringLiteral("Tổng quan"), QStringLiteral("check box")}),
             qPrintable(driver_->lastFailure()));
    QVERIFY2(driver_->waitFor({QStringLiteral("Cổng %1").arg(newPort), QStringLiteral("label")}),
             qPrintable(driver_->lastFailure()));
    QString why;
    QVERIFY2(waitForRunningStack(kClaimedUrl, why), qPrintable(why));
}

void TestE2eWindow::syncPreviewNeedsTheWholeConnection() {
    QVERIFY2(run_, "needs the window run of windowRunsTheStack");
    QVERIFY2(driver_->click({QStringLiteral("Hostinger"), QStringLiteral("check box")}),
             qPrintable(driver_->lastFailure()));
    // Only the host: the preview refuses before any script runs, and says why.
    QVERIFY2(driver_->replaceText({QStringLiteral("Máy chủ (ví dụ "), QStringLiteral("text"), true},
                                  QStringLiteral("  db.e2e.test  ")),
             qPrintable(driver_->lastFailure()));
    const Match preview{QStringLiteral("Xem trước (không ghi)"), QStringLiteral("push button")};
    QVERIFY2(driver_->click(preview), qPrintable(driver_->lastFailure()));
    const QString expected =
        QStringLiteral("✖ Xem trước: sẽ chép lên Hostinger\nChưa nhập đủ thông tin CSDL Hostinger.");
    QCOMPARE(driver_->waitForText({QStringLiteral("Kết quả")}, expected), expected);
    QVERIFY2(driver_->waitFor(
                 {QStringLiteral("Trạng thái đồng bộ nền: Chưa chạy lần nào."), QStringLiteral("label")}),
             qPrintable(driver_->lastFailure()));
    const std::optional<Control> again = driver_->waitFor(preview);
    QVERIFY(again && again->enabled);
    // What was typed is saved, trimmed, before the run.
    QCOMPARE(readSettings(dataDir_).value("cloud").toObject().value("host").toString(),
             QStringLiteral("db.e2e.test"));
}

void TestE2eWindow::logViewShowsAndNarrowsTheLines() {
    QVERIFY2(run_, "needs the window run of windowRunsTheStack");
    QVERIFY2(driver_->click({QStringLiteral("Nhật ký"), QStringLiteral("check box")}),
             qPrintable(driver_->lastFailure()));
    const std::optional<Control> list = driver_->waitFor({QStringLiteral("Nhật ký"), QStringLiteral("list")});
    QVERIFY2(list, qPrintable(driver_->lastFailure()));
    // The public address among the lines, above the database's first start that came before it.
    const QString address = QStringLiteral("[ngrok] địa chỉ công khai: ") + kUrl;
    const QString firstStart = QStringLiteral("[mariadb] tạo cơ sở dữ liệu lần đầu…");
    QStringList rows;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     rows = driver_->tree().rows(*list);
                     return rows.contains(address) && rows.contains(firstStart);
                 },
                 10'000),
             qPrintable(rows.join(u'\n')));
    QVERIFY(rows.indexOf(address) < rows.indexOf(firstStart));
    const qsizetype all = rows.size();

    // The filter, in any letter case, narrows the list to the lines that hold its text.
    const QString filter = QStringLiteral("ĐỊA CHỈ công khai");
    QVERIFY2(driver_->replaceText({QStringLiteral("Lọc theo nội dung"), QStringLiteral("text")}, filter),
             qPrintable(driver_->lastFailure()));
    QVERIFY2(
        QTest::qWaitFor(
            [&] {
                rows = driver_->tree().rows(*list);
                return rows.size() < all && !rows.isEmpty() &&
                       std::all_of(rows.begin(), rows.end(),
                                   [&](const QString& r) { return r.contains(filter, Qt::CaseInsensitive); });
            },
            10'000),
        qPrintable(QStringLiteral("%1 of %2 lines shown:\n").arg(rows.size()).arg(all) + rows.join(u'\n')));
    QVERIFY(rows.contains(address));
}

void TestE2eWindow::closingTheWindowStopsEverything() {
    QVERIFY2(run_ && window_, "needs the window run of windowRunsTheStack");
    const std::set<pid_t> children = stackChildren();
    QCOMPARE(children.size(), std::size_t(3));
    // Closing the window stops the stack and ends the program with 0, leaving no child.
    display_->requestClose(*window_);
    QVERIFY2(run_->waitForFinished(60'000), qPrintable(output()));
    QCOMPARE(run_->exitStatus(), QProcess::NormalExit);
    QVERIFY2(run_->exitCode() == 0, qPrintable(output()));
    QVERIFY(QTest::qWaitFor(
        [&] {
            return processesWithEnv("MARLUNE_DATA_DIR", dataDir_).isEmpty() &&
                   std::none_of(children.begin(), children.end(), [](pid_t p) { return isAlive(p); });
        },
        15'000));
    run_.reset();
}

void TestE2eWindow::nothingStartsUnlessAskedAndPossible_data() {
    QTest::addColumn<bool>("autoStart");
    QTest::addColumn<bool>("nodeInstalled");
    QTest::newRow("automatic start off") << false << true;
    QTest::newRow("no Node runtime") << true << false;
}

void TestE2eWindow::nothingStartsUnlessAskedAndPossible() {
    QFETCH(bool, autoStart);
    QFETCH(bool, nodeInstalled);
    writeSettings(autoStart);
    QFile::remove(dataDir_ + "/logs/manager.log"); // what an earlier run wrote
    QProcessEnvironment env = managerEnv();
    if (!nodeInstalled) {
        const QString bare = tmp_.filePath("install-without-node");
        QVERIFY(QDir().mkpath(bare + "/runtime"));
        QFile::link(installDir_ + "/runtime/mariadb", bare + "/runtime/mariadb");
        env.insert("MARLUNE_INSTALL_DIR", bare);
    }
    QProcess manager;
    manager.setProcessEnvironment(env);
    manager.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    manager.setProcessChannelMode(QProcess::MergedChannels);
    manager.start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(manager.waitForStarted(10'000));
    std::optional<quint32> window;
    QVERIFY2(QTest::qWaitFor([&] { return (window = display_->findWindow(kTitle)).has_value(); }, 30'000),
             manager.readAll().constData());
    // The window is up and drawn with three grey chips: the automatic start, had it run,
    // would have launched the database before the first drawing.
    QVERIFY(QTest::qWaitFor([&] { return chipsOf(grabWindow(), kStoppedGrey) == 3; }, 20'000));
    QVERIFY(childrenOf(static_cast<pid_t>(manager.processId())).isEmpty());
    QFile log(dataDir_ + "/logs/manager.log");
    QVERIFY(!log.exists() || (log.open(QIODevice::ReadOnly) && !log.readAll().contains("[mariadb]")));

    display_->requestClose(*window);
    QVERIFY(manager.waitForFinished(30'000));
    QCOMPARE(manager.exitStatus(), QProcess::NormalExit);
    QVERIFY2(manager.exitCode() == 0, manager.readAll().constData());
}

QTEST_GUILESS_MAIN(TestE2eWindow)
#include "tst_e2e_window.moc"
