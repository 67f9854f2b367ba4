#include "core/stack/stack_controller.h"

namespace marlune {

// Placeholder until the self-update lands.
QCoro::Task<void> StackController::installUpdate(QString) { co_return; }

} // namespace marlune
