/*
 * Waits a duration by awaiting a one-time event that a precise timer fires.
 */
#include "core/supervisor/one_shot.h"

namespace marlune {

QCoro::Task<void> delay(std::chrono::milliseconds duration) {
    auto shot = std::make_shared<OneShot>();
    fireAfter(shot, duration);
    co_await *shot;
}

} // namespace marlune
