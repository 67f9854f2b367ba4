#include "core/stack/stack_controller.h"

namespace marlune {

// Placeholder until the database bootstrap lands: the sequence goes on to the web server.
QCoro::Task<bool> StackController::startDatabase() { co_return true; }

} // namespace marlune
