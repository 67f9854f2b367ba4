#include "core/stack/stack_controller.h"

namespace marlune {

// Placeholder until the tunnel start lands.
QCoro::Task<bool> StackController::startTunnel() { co_return false; }

QCoro::Task<void> StackController::adoptPublicUrl(QString url) {
    publicUrl = std::move(url);
    co_return;
}

} // namespace marlune
