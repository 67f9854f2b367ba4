#include "app/windowed.h"

#include "app/application.h"
#include "app/console_text.h"
#include "app/single_instance.h"
#include "app/start_with_system.h"
#include "app/stop_before_quit.h"
#include "app/stop_signals.h"
#include "platform/platform.h"
#include "ui/lan_addresses.h"
#include "ui/server_manager_app.h"
#include "ui/theme.h"
#include "ui/ui_context.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <QApplication>
#include <QDesktopServices>
#include <QLayout>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QWindow>

#ifdef Q_OS_WIN
#include "platform/win/window_host.h"

#include <QAbstractNativeEventFilter>
#endif

namespace marlune {

namespace {

constexpr QPoint kWindowOrigin{10, 10};
constexpr QSize kWindowSize{1280, 720}; // outer size, frame included, in logical pixels
// Longer than the stack's own bounded stop (each service within its limits).
constexpr std::chrono::seconds kQuitStopLimit{45};

const QString kUseHeadless = QStringLiteral(" Chạy không cửa sổ: pos_marlune_server --headless");

// While the application object is made, Qt's own complaints about the display would end
// in an abort; they are replaced by one line of ours and exit code 1.
bool creatingApplication = false;

void startupMessages(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (creatingApplication && type == QtFatalMsg) {
        const QString display = qEnvironmentVariable("DISPLAY");
        printErr(QStringLiteral("Không mở được cửa sổ") +
                 (display.isEmpty() ? QString() : QStringLiteral(" trên màn hình ") + display) +
                 QStringLiteral(" (không kết nối được màn hình).") + kUseHeadless + u'\n');
        std::_Exit(1);
    }
}

// Linux without a display: nothing for a window to appear on. A platform chosen
// explicitly (QT_QPA_PLATFORM) is left to Qt.
bool displayMissing() {
#if defined(Q_OS_LINUX)
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return false;
#endif
}

// Origin and outer size in logical pixels; Qt scales them by the monitor's DPI. The frame
// is known once the native window exists (on X11 only after a window manager framed it).
void placeWindow(QWidget& window) {
    window.winId();
    QMargins frame;
    if (QWindow* handle = window.windowHandle()) {
        frame = handle->frameMargins();
    }
    window.setGeometry(QRect(kWindowOrigin + QPoint(frame.left(), frame.top()), kWindowSize.shrunkBy(frame)));
}

void bringToFront(QWidget& window) {
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

#ifdef Q_OS_WIN
// The caption follows the system's light or dark setting when the colourisation changes.
class ThemeFollower : public QAbstractNativeEventFilter {
public:
    explicit ThemeFollower(void* window) : window_(window) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType == "windows_generic_MSG" &&
            platform::win::colorizationChangedWindow(message) == window_) {
            platform::win::applyRealThemeRule(window_);
        }
        return false;
    }

private:
    void* window_;
};
#endif

} // namespace

int runWindowed(int& argc, char** argv) {
    if (displayMissing()) {
        printErr(QStringLiteral("Không có màn hình để mở cửa sổ (chưa đặt DISPLAY hay WAYLAND_DISPLAY).") +
                 kUseHeadless + u'\n');
        return 1;
    }
    const QtMessageHandler previous = qInstallMessageHandler(startupMessages);
    creatingApplication = true;
    QApplication app(argc, argv);
    creatingApplication = false;
    qInstallMessageHandler(previous);
    QApplication::setApplicationName(QString::fromLatin1(ui::ServerManagerApp::kWindowTitle));
    // The toolkit's own labels (the context menu of selectable text) in US English; every
    // text of the program itself is Vietnamese.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));

    // A second start on the same data folder hands over to the manager already running.
    SingleInstance instance(InstallPaths::detect().dataDir());
    if (instance.claim() == SingleInstance::Outcome::alreadyRunning) {
        return 0;
    }

    platform::bindChildrenToOwnLifetime();
    std::unique_ptr<Application> application;
    try {
        application = std::make_unique<Application>();
    } catch (const std::exception& e) {
        // Started from the desktop there is no console to read: the reason is shown in a
        // box too, and the program ends when the owner closes it.
        const QString text = settingsFailureText(e);
        printErr(text + u'\n');
        ui::applyTheme(app);
        QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ui::ServerManagerApp::kWindowTitle), text);
        box.setTextFormat(Qt::PlainText); // the reason names a path, never markup
        box.addButton(QStringLiteral("Đóng"), QMessageBox::AcceptRole);
        box.exec();
        return 1;
    }
    StackController& controller = *application->controller;
    // Test-only: shortened waiting limits (see docs/running.md).
    if (qEnvironmentVariableIsSet("MARLUNE_TEST_LIMITS")) {
        applyTestLimits(controller, qEnvironmentVariable("MARLUNE_TEST_LIMITS"));
    }

    ui::applyTheme(app);
    ui::UiContext context;
    context.controller = &controller;
    context.version = QString::fromStdString(platform::productVersion());
    context.dataDir = application->paths.dataDir();
    context.openUrl = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    context.lanAddresses = &ui::lanAddresses;
    wireStartWithSystem(context, systemStartEntry(controller.launcher));

    ui::ServerManagerApp window(context);
    placeWindow(window);
#ifdef Q_OS_WIN
    void* hwnd = reinterpret_cast<void*>(window.winId());
    platform::win::applyRealThemeRule(hwnd);
    ThemeFollower themeFollower(hwnd);
    app.installNativeEventFilter(&themeFollower);
#endif
    QObject::connect(&instance, &SingleInstance::showRequested, &window, [&window] { bringToFront(window); });
    // A window that is closing cannot be shown again: a later start waits for the folder instead.
    QObject::connect(&window, &ui::ServerManagerApp::stoppingStarted, &instance,
                     &SingleInstance::stopListening);
    // Windows ending the session (shutdown, restart, log-off) quits the application without
    // closing the window: Windows is asked to wait, with the reason on its screen, while the
    // stack is stopped in order on the way out.
#ifdef Q_OS_WIN
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [hwnd](QSessionManager&) {
        platform::win::blockSessionEnd(hwnd, L"Đang tắt các dịch vụ của POS Marlune Server…");
    });
#endif
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&controller, &window] {
        window.home()->setEnabled(false);
        stopStackBeforeQuit(controller, kQuitStopLimit);
#ifdef Q_OS_WIN
        platform::win::unblockSessionEnd(reinterpret_cast<void*>(window.winId()));
#endif
    });
    // A stop request from the system (SIGTERM, Ctrl-C in a terminal) closes the window the
    // usual way: the stack is stopped first.
    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received, &window, [&window] { window.close(); });

    // Laid out and drawn before it appears, in its normal state whatever the start asked.
    window.ensurePolished();
    window.layout()->activate();
    window.showNormal();

    if (application->config.autoStartServices && application->nodeRuntimePresent()) {
        controller.startAll(); // runs in the background; its outcome shows in the states
    }
    return app.exec();
}

} // namespace marlune
