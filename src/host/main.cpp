// The executable pos_marlune_server. Without arguments it opens the window; `--headless`
// runs the stack in the foreground without one (as a service, or under the tests) and
// writes its log to stdout. The arguments are read before any Qt application object
// exists, so a headless run never needs a display.

#include "app/application.h"
#include "app/console_text.h"
#include "app/headless.h"
#include "app/single_instance.h"
#include "app/stop_signals.h"
#include "app/windowed.h"
#include "marlune/version.h"
#include "platform/platform.h"

#include <cstdio>
#include <exception>
#include <QCoreApplication>
#include <QStringList>
#include <string_view>

#ifdef Q_OS_WIN
#include "platform/win/window_host.h"
#endif

using marlune::printErr;
using marlune::settingsFailureText;

namespace {

const char* const kUsage =
    "POS Marlune Server\n"
    "\n"
    "Cách dùng / Usage:\n"
    "  pos_marlune_server              Mở cửa sổ quản lý. / Open the window.\n"
    "  pos_marlune_server --headless   Chạy máy chủ không có cửa sổ: bật MariaDB, máy chủ web và ngrok,\n"
    "                                  ghi nhật ký ra màn hình; Ctrl-C hoặc SIGTERM để dừng.\n"
    "                                  Run without a window: starts the stack, logs to stdout;\n"
    "                                  Ctrl-C or SIGTERM stops it.\n"
    "  pos_marlune_server --version    In phiên bản / print the version.\n"
    "\n"
    "Thư mục dữ liệu / data folder: MARLUNE_DATA_DIR; thư mục cài đặt / install folder: "
    "MARLUNE_INSTALL_DIR.\n";

} // namespace

int main(int argc, char** argv) {
#ifdef Q_OS_WIN
    // Started from a command prompt: write to it; from Explorer: no console at all.
    marlune::platform::win::applyRealConsoleRule();
#endif
    // Every line reaches a pipe or a journal as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--headless") {
            headless = true;
        } else if (a == "--version") {
            std::printf("%s\n", marlune::platform::productVersion().c_str());
            return 0;
        } else if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            printErr(QStringLiteral("Tham số không hợp lệ / unknown argument: ") +
                     QString::fromLocal8Bit(argv[i]) + u'\n');
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!headless) {
        return marlune::runWindowed(argc, argv);
    }

    QCoreApplication app(argc, argv);
    // One manager per data folder, with or without its window.
    marlune::SingleInstance instance(marlune::InstallPaths::detect().dataDir());
    if (instance.claim(false) == marlune::SingleInstance::Outcome::alreadyRunning) {
        printErr(QStringLiteral("Một bản POS Marlune Server khác đang chạy với thư mục dữ liệu này; "
                                "không khởi động thêm.\n"));
        return 1;
    }
    marlune::platform::bindChildrenToOwnLifetime();

    std::unique_ptr<marlune::Application> application;
    try {
        application = std::make_unique<marlune::Application>();
    } catch (const std::exception& e) {
        printErr(settingsFailureText(e) + u'\n');
        return 1;
    }

    marlune::HeadlessRunner runner(*application->controller, stdout);
    runner.print(QStringLiteral("[quản lý] POS Marlune Server ") +
                 QString::fromStdString(marlune::platform::productVersion()) +
                 QStringLiteral(" · cài đặt: ") + application->paths.installDir() +
                 QStringLiteral(" · dữ liệu: ") + application->paths.dataDir());
    // Test-only: shortened waiting limits (see docs/running.md).
    if (qEnvironmentVariableIsSet("MARLUNE_TEST_LIMITS")) {
        const QString changed =
            marlune::applyTestLimits(*application->controller, qEnvironmentVariable("MARLUNE_TEST_LIMITS"));
        if (!changed.isEmpty()) {
            runner.print(QStringLiteral("[quản lý] giới hạn thử nghiệm: ") + changed);
        }
    }

    marlune::StopSignals stopSignals;
    QObject::connect(&stopSignals, &marlune::StopSignals::received, &runner,
                     [&runner](const QString& name) { runner.requestStop(QStringLiteral("nhận ") + name); });
    QObject::connect(&runner, &marlune::HeadlessRunner::finished, &app,
                     [](int code) { QCoreApplication::exit(code); });

    runner.start();
    return app.exec();
}
