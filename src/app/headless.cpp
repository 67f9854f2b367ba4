#include "app/headless.h"

namespace marlune {

HeadlessRunner::HeadlessRunner(StackController& controller, std::FILE* out, QObject* parent)
    : QObject(parent), controller_(controller), out_(out) {}

void HeadlessRunner::print(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), out_);
    std::fflush(out_);
}

void HeadlessRunner::start() {
    // What was logged while the program was being put together (a settings reset), then
    // every line as it comes (a snapshot only says that the log moved).
    for (const QString& line : controller_.logLines) {
        print(line);
    }
    connect(&controller_, &StackController::logEvent, this, [this](const QString& line) { print(line); });
    connect(&controller_, &StackController::changed, this, &HeadlessRunner::_show);
    shown_ = controller_.snapshot();
    // startAll records every failure in the services' states; its task runs on by itself.
    controller_.startAll();
}

void HeadlessRunner::_showService(const ServiceSnapshot& before, const ServiceSnapshot& now) {
    // A failure's message belongs to the state; other states are shown without one.
    const auto shownError = [](const ServiceSnapshot& s) {
        return s.state == ServiceState::failed ? s.lastError : std::nullopt;
    };
    if (before.state == now.state && shownError(before) == shownError(now)) {
        return;
    }
    QString line = QStringLiteral("[trạng thái] ") + now.name + QStringLiteral(": ") + stateLabel(now.state);
    if (const std::optional<QString> error = shownError(now)) {
        line += QStringLiteral(" — ") + *error;
    }
    print(line);
}

void HeadlessRunner::_show() {
    const StackSnapshot now = controller_.snapshot();
    _showService(shown_.db, now.db);
    _showService(shown_.web, now.web);
    _showService(shown_.tunnel, now.tunnel);
    if (now.tunnelNote != shown_.tunnelNote && now.tunnelNote) {
        print(QStringLiteral("[đường hầm] ") + *now.tunnelNote);
    }
    if (now.publicUrl != shown_.publicUrl) {
        print(QStringLiteral("[địa chỉ công khai] ") +
              (now.publicUrl.isEmpty() ? QStringLiteral("(chưa có)") : now.publicUrl));
    }
    shown_ = now;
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
    // The program ends right after this: what changed in this turn is shown now.
    _show();
    print(QStringLiteral("[quản lý] đã dừng."));
    emit finished(0);
}

} // namespace marlune
