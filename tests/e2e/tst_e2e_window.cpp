// The manager as a shop owner runs it: the real executable with its window on a private X
// display, the real MariaDB and web server, and the agent stand-in with a public address.
#include "process_table.h"
#include "stand_in_install.h"
#include "x_display.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <set>
#include <signal.h>
#include <sys/prctl.h>

using namespace marlune::test;

namespace {

const QString kTitle = QStringLiteral("pos_marlune_server");
const QString kDomain = QStringLiteral("quan-cua-so.ngrok-free.dev");
const QString kUrl = QStringLiteral("https://") + kDomain;
// The chips' colours, exactly as painted.
const QRgb kRunningGreen = qRgb(0x2E, 0x7D, 0x32);
const QRgb kStoppedGrey = qRgb(0x75, 0x75, 0x75);

// Rows of the picture that hold a chip's colour, grouped into bands: one band per chip.
int chipsOf(const QImage& shot, QRgb colour) {
    int bands = 0;
    bool inBand = false;
    for (int y = 0; y < shot.height(); ++y) {
        bool found = false;
        for (int x = 0; x < shot.width() && !found; ++x) {
            found = (shot.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
        }
        bands += found && !inBand;
        inBand = found;
    }
    return bands;
}

int greenChips(const QImage& shot) {
    return chipsOf(shot, kRunningGreen);
}

QString decode(const QString& path) {
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {"--nodbus", "--quiet", "--raw", path});
    zbar.waitForFinished(20'000);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

} // namespace

class TestE2eWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void argumentsNeedNoDisplay_data();
    void argumentsNeedNoDisplay();
    void withoutADisplayItSaysSoInOneLine_data();
    void withoutADisplayItSaysSoInOneLine();
    void windowRunsTheStackAndClosesCleanly();
    void nothingStartsUnlessAskedAndPossible_data();
    void nothingStartsUnlessAskedAndPossible();

private:
    QProcessEnvironment managerEnv() const;
    void writeSettings(bool autoStart = true);

    std::unique_ptr<XDisplay> display_;
    QTemporaryDir tmp_;
    QString installDir_;
    QString dataDir_;
    QString runtimeDir_;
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
}

void TestE2eWindow::cleanup() {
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
    env.insert("MARLUNE_INSTALL_DIR", installDir_);
    env.insert("MARLUNE_DATA_DIR", dataDir_);
    env.insert("MARLUNE_TEST_LIMITS", "webHealth=60000,tunnelAddress=20000");
    env.insert("NGROK_STANDIN_DELAY_MS", "300");
    return env;
}

void TestE2eWindow::writeSettings(bool autoStart) {
    QDir().mkpath(dataDir_);
    const int dbPort = freePort();
    const int serverPort = freePort({dbPort});
    const QJsonObject settings{
        {"shopName", QStringLiteral("Quán cửa sổ")},
        {"serverPort", serverPort},
        {"dbPort", dbPort},
        {"dbPassword", "app-pass-1"},
        {"dbRootPassword", "root-pass-1"},
        {"installToken", "token-123"},
        {"autoStartServices", autoStart}, // the window starts the stack by itself
        {"autoUpdateCheck", false},       // the update card would ask the real update server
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

void TestE2eWindow::windowRunsTheStackAndClosesCleanly() {
    writeSettings();
    QProcess manager;
    manager.setProcessEnvironment(managerEnv());
    manager.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    manager.setProcessChannelMode(QProcess::MergedChannels);
    manager.start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(manager.waitForStarted(10'000));
    auto output = [&] { return manager.readAll(); };

    // The window appears with its title, at (10, 10), 1280 × 720 (no window manager here, so
    // no frame: the outer size is the window's own).
    std::optional<quint32> window;
    QVERIFY2(QTest::qWaitFor([&] { return (window = display_->findWindow(kTitle)).has_value(); }, 30'000),
             output().constData());
    QCOMPARE(display_->geometry(*window), QRect(10, 10, 1280, 720));

    // It starts the stack by itself: three green chips, and the public address as a QR code
    // that a scanner reads off the screen.
    const QString shotPath = tmp_.filePath("window.png");
    QString decoded;
    int chips = 0;
    const bool seen = QTest::qWaitFor(
        [&] {
            const QImage shot = display_->grab(QRect(10, 10, 1280, 720));
            chips = greenChips(shot);
            if (chips != 3) {
                return manager.state() == QProcess::NotRunning;
            }
            shot.save(shotPath);
            decoded = decode(shotPath);
            return decoded == kUrl;
        },
        120'000);
    QVERIFY2(seen && decoded == kUrl,
             qPrintable(QStringLiteral("chips %1, decoded '%2'\n").arg(chips).arg(decoded) + output()));
    // The stack's three children: the database, the web server and the agent.
    auto stackChildren = [&] {
        std::set<pid_t> s;
        for (const ProcessInfo& p : childrenOf(static_cast<pid_t>(manager.processId()))) {
            if (p.commandLine.contains("--datadir=") || p.commandLine.contains("app.js") ||
                p.commandLine.contains("ngrok http")) {
                s.insert(p.pid);
            }
        }
        return s;
    };
    const std::set<pid_t> children = stackChildren();
    QCOMPARE(children.size(), std::size_t(3));

    // A second start on the same data folder hands over and ends at once, starting nothing.
    QProcess second;
    second.setProcessEnvironment(managerEnv());
    second.start(QStringLiteral(MANAGER_EXE), {});
    QVERIFY(second.waitForFinished(20'000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(manager.state(), QProcess::Running);
    QCOMPARE(stackChildren(), children);
    int databases = 0;
    for (const ProcessInfo& p : processesWithEnv("MARLUNE_DATA_DIR", dataDir_)) {
        databases += p.commandLine.contains("--datadir=");
    }
    QCOMPARE(databases, 1);

    // Closing the window stops the stack and ends the program with 0, leaving no child.
    display_->requestClose(*window);
    QVERIFY2(manager.waitForFinished(60'000), output().constData());
    QCOMPARE(manager.exitStatus(), QProcess::NormalExit);
    QVERIFY2(manager.exitCode() == 0, output().constData());
    QVERIFY(QTest::qWaitFor(
        [&] {
            return processesWithEnv("MARLUNE_DATA_DIR", dataDir_).isEmpty() &&
                   std::none_of(children.begin(), children.end(), [](pid_t p) { return isAlive(p); });
        },
        15'000));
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
    QVERIFY(QTest::qWaitFor(
        [&] { return chipsOf(display_->grab(QRect(10, 10, 1280, 720)), kStoppedGrey) == 3; }, 20'000));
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
