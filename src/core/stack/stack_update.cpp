#include "core/stack/stack_controller.h"
#include "core/update/windows_updater.h"

namespace marlune {

QCoro::Task<void> StackController::installUpdate(QString installerPath) {
    const auto up = [](const ManagedService& s) {
        return s.state == ServiceState::running || s.state == ServiceState::starting;
    };
    const bool wasUp = up(db) || up(web) || up(tunnel);

    // The installer replaces files the children hold open: everything stops first.
    co_await stopAll();

    WindowsUpdater updater(config.updateServer);
    updater.detachedStarter = startDetached;
    QString failure;
    try {
        updater.launchInstaller(installerPath);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }

    if (failure.isEmpty()) {
        _log(QStringLiteral("[cập nhật] đã chạy trình cài đặt, chương trình tự đóng để cập nhật."));
        flushLog();
        if (exitProcess) {
            exitProcess(0);
        }
        co_return;
    }

    // The installer will not come and start the manager again: a shop must not be left
    // with its point of sale stopped, so what was running comes back up.
    if (!wasUp) {
        _log(QStringLiteral("[cập nhật] không chạy được trình cài đặt: %1.").arg(failure));
        throw UpdateException(QStringLiteral("Không chạy được trình cài đặt: %1.").arg(failure));
    }
    _log(QStringLiteral("[cập nhật] không chạy được trình cài đặt: %1, khởi động lại các dịch vụ.")
             .arg(failure));
    co_await startAll();
    throw UpdateException(
        QStringLiteral("Không chạy được trình cài đặt: %1. Các dịch vụ đã được khởi động lại.").arg(failure));
}

} // namespace marlune
