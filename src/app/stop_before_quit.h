#pragma once

#include "core/stack/stack_controller.h"

#include <chrono>

namespace marlune {

// Stops the stack in order, waiting in a local event loop at most `limit`, unless every
// service is stopped already. For the end of the application that does not pass through the
// window's close: Windows ending the session (shutdown, restart, log-off) makes the
// application quit at once, and the database would otherwise be cut off with the process.
void stopStackBeforeQuit(StackController& controller, std::chrono::milliseconds limit);

} // namespace marlune
