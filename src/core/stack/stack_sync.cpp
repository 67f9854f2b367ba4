#include "core/stack/stack_controller.h"

namespace marlune {

// Placeholder until the cloud synchronisation lands.
QCoro::Task<SyncOutcome> StackController::runSync(QString, bool, bool) { co_return SyncOutcome{}; }

std::optional<QJsonObject> StackController::syncStatus() const { return std::nullopt; }

} // namespace marlune
