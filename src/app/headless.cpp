#include "app/headless.h"

namespace marlune {

HeadlessRunner::HeadlessRunner(StackController& controller, std::FILE* out, QObject* parent)
    : QObject(parent), controller_(controller), out_(out) {
    // The tunnel's note and address have no notification of their own: look at them after
    // every log line and state change, and once a second for anything set quietly.
    tunnelTimer_.setInterval(1000);
    connect(&tunnelTimer_, &QTimer::timeout, this, &HeadlessRunner::_checkTunnel);
}

void HeadlessRunner::print(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out_);
    std::fflush(out_);
}

void HeadlessRunner::start() {
    connect(&controller_, &StackController::logEvent, this, [this](const QString& line) {
        print(line);
        _checkTunnel();
    });
    for (ManagedService* service : {&controller_.db, &controller_.web, &controller_.tunnel}) {
        connect(service, &ManagedService::stateChanged, this, [this, service](ServiceState) {
            _serviceChanged(*service);
            _checkTunnel();
        });
    }
    tunnelTimer_.start();
    // startAll records every failure in the services' states; its task runs on by itself.
    controller_.startAll();
}

void HeadlessRunner::_serviceChanged(ManagedService& service) {
    const auto now = std::make_pair(
        service.state, service.state == ServiceState::failed ? service.lastError : std::optional<QString>{});
    auto it = shown_.find(&service);
    if (it != shown_.end() && it->second == now) {
        return;
    }
    shown_[&service] = now;
    QString line =
        QStringLiteral("[trạng thái] ") + service.name + QStringLiteral(": ") + stateLabel(service.state);
    if (now.second) {
        line += QStringLiteral(" — ") + *now.second;
    }
    print(line);
}

void HeadlessRunner::_checkTunnel() {
    if (controller_.tunnelNote != shownNote_) {
        shownNote_ = controller_.tunnelNote;
        if (shownNote_) {
            print(QStringLiteral("[đường hầm] ") + *shownNote_);
        }
    }
    if (controller_.publicUrl != shownUrl_) {
        shownUrl_ = controller_.publicUrl;
        print(QStringLiteral("[địa chỉ công khai] ") +
              (shownUrl_.isEmpty() ? QStringLiteral("(chưa có)") : shownUrl_));
    }
}

void HeadlessRunner::requestStop(const QString& reason) {
    if (stopping_) {
        print(QStringLiteral("[quản lý] đang dừng các dịch vụ, xin chờ…"));
        return;
    }
    stopping_ = true;
    print(QStringLiteral("[quản lý] ") + reason + QStringLiteral(": dừng các dịch vụ…"));
    _stop();
}

QCoro::Task<void> HeadlessRunner::_stop() {
    co_await controller_.stopAll();
    controller_.flushLog();
    _checkTunnel();
    print(QStringLiteral("[quản lý] đã dừng."));
    emit finished(0);
}

} // namespace marlune
