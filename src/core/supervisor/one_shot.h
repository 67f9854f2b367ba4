#pragma once

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <limits>
#include <memory>
#include <qcoro/qcorotask.h>
#include <QTimer>
#include <utility>
#include <vector>

namespace marlune {

// A one-time event that coroutines can co_await. `fire()` resumes every waiter at once, inside
// the caller of `fire()`; a co_await after the event passes straight through. Keep it in a
// shared_ptr when a signal connection or a timer may fire it after the waiter has gone.
class OneShot {
public:
    OneShot() = default;
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    bool fired() const { return fired_; }

    void fire() {
        if (fired_) {
            return;
        }
        fired_ = true;
        // A resumed waiter may destroy this object: touch nothing after the first resume.
        std::vector<std::coroutine_handle<>> waiters = std::move(waiters_);
        for (std::coroutine_handle<> h : waiters) {
            h.resume();
        }
    }

    bool await_ready() const noexcept { return fired_; }
    void await_suspend(std::coroutine_handle<> h) { waiters_.push_back(h); }
    void await_resume() const noexcept {}

private:
    bool fired_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

// Fires `shot` after `limit` unless it has fired by then. The timer keeps the shot alive.
inline void fireAfter(const std::shared_ptr<OneShot>& shot, std::chrono::milliseconds limit) {
    const auto ms = std::min<std::chrono::milliseconds::rep>(limit.count(), std::numeric_limits<int>::max());
    QTimer::singleShot(static_cast<int>(std::max<std::chrono::milliseconds::rep>(ms, 0)), Qt::PreciseTimer,
                       [shot] { shot->fire(); });
}

// Waits `duration` on a precise timer. Use this rather than QCoro::sleepFor: that one is a
// coroutine template defined in a header, which clang 14 cannot compile under
// -fsanitize=function ("Cannot represent a difference across sections").
QCoro::Task<void> delay(std::chrono::milliseconds duration);

} // namespace marlune
