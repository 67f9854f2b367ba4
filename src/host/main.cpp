// The executable pos_marlune_server. Without a window for now: `--headless` runs the stack
// in the foreground (as a service, or under the tests) and writes its log to stdout.

#include "app/application.h"
#include "app/headless.h"
#include "app/stop_signals.h"
#include "marlune/version.h"
#include "platform/platform.h"

#include <cstdio>
#include <exception>
#include <QCoreApplication>
#include <QStringList>

namespace {

const char* const kUsage =
    "POS Marlune Server\n"
    "\n"
    "Cách dùng / Usage:\n"
    "  pos_marlune_server --headless   Chạy máy chủ không có cửa sổ: bật MariaDB, máy chủ web và ngrok,\n"
    "                                  ghi nhật ký ra màn hình; Ctrl-C hoặc SIGTERM để dừng.\n"
    "                                  Run without a window: starts the stack, logs to stdout;\n"
    "                                  Ctrl-C or SIGTERM stops it.\n"
    "  pos_marlune_server --version    In phiên bản / print the version.\n"
    "\n"
    "Chế độ cửa sổ chưa có trong bản này. / The windowed mode is not in this build yet.\n"
    "Thư mục dữ liệu / data folder: MARLUNE_DATA_DIR; thư mục cài đặt / install folder: "
    "MARLUNE_INSTALL_DIR.\n";

void printErr(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Every line reaches a pipe or a journal as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    bool headless = false;
    const QStringList args = app.arguments().mid(1);
    for (const QString& a : args) {
        if (a == u"--headless") {
            headless = true;
        } else if (a == u"--version") {
            std::printf("%s\n", marlune::platform::productVersion().c_str());
            return 0;
        } else if (a == u"--help" || a == u"-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            printErr(QStringLiteral("Tham số không hợp lệ / unknown argument: ") + a + u'\n');
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    if (!headless) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    marlune::platform::bindChildrenToOwnLifetime();

    std::unique_ptr<marlune::Application> application;
    try {
        application = std::make_unique<marlune::Application>();
    } catch (const std::exception& e) {
        printErr(QStringLiteral("Không đọc hay ghi được cài đặt, không thể khởi động: ") +
                 QString::fromUtf8(e.what()) + u'\n');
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
