#pragma once

// QCoro::waitFor for tests, usable under the sanitizer build. QCoro::waitFor instantiates a
// coroutine template for the task's result type; for Task<void>, Task<bool> or Task<int> that
// instantiation has vague linkage, which clang 14 cannot compile under -fsanitize=function
// ("Cannot represent a difference across sections"). Boxing the result in a type with
// internal linkage keeps the instantiation local to the test.

#include <qcoro/qcorotask.h>
#include <utility>

namespace marlune::test {
namespace {

template <typename T> struct Boxed { T value; };
struct Nothing {};

template <typename T> QCoro::Task<Boxed<T>> boxed(QCoro::Task<T> task) {
    co_return Boxed<T>{co_await std::move(task)};
}

[[maybe_unused]] QCoro::Task<Nothing> boxedVoid(QCoro::Task<void> task) {
    co_await std::move(task);
    co_return Nothing{};
}

// Runs the event loop until `task` has finished and returns its result. The task must not
// throw (QCoro 0.8's waitFor then hangs).
template <typename T> T wait(QCoro::Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(boxedVoid(std::move(task)));
    } else {
        return QCoro::waitFor(boxed(std::move(task))).value;
    }
}

} // namespace
} // namespace marlune::test
