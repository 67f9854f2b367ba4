#pragma once

// A scriptable child and launcher for tests that need exact control over when a child exits,
// whether it survives a kill, what a launch answers and when a program run ends.

#include "core/supervisor/one_shot.h"
#include "core/supervisor/process.h"

#include <chrono>
#include <functional>
#include <memory>
#include <QFileInfo>
#include <QList>
#include <QMap>
#include <QTimer>

namespace marlune::test {
// Internal linkage on purpose: clang 14 cannot compile a coroutine with vague linkage (an
// inline or in-class member function) under -fsanitize=function.
namespace {

class FakeProcess final : public RunningProcess {
public:
    QString tag; // the program's file name
    bool survivesKill = false;
    int kills = 0;
    std::function<void(FakeProcess&)> onKill; // called by kill() before the default effect
    // What terminate() does: answers `terminateKnown`; ends the child with -15 unless
    // `ignoresTerminate`.
    bool terminateKnown = true;
    bool ignoresTerminate = false;
    int terminates = 0;
    std::function<void(FakeProcess&)> onTerminate; // called by terminate() first

    // Ends the child with `code`; the exit is delivered on a later turn, as a real one is.
    void finish(int code) {
        if (exit_->code) {
            return;
        }
        exit_->code = code;
        QTimer::singleShot(0, [state = exit_] { state->shot.fire(); });
    }
    void say(const QString& text) { emit line(text); }
    bool killed() const { return kills > 0; }

    QCoro::Task<int> exitCode() override {
        const std::shared_ptr<Exit> state = exit_;
        co_await state->shot;
        co_return *state->code;
    }
    void kill() override {
        ++kills;
        if (onKill) {
            onKill(*this);
        }
        if (!survivesKill) {
            finish(-9);
        }
    }
    bool terminate() override {
        ++terminates;
        if (onTerminate) {
            onTerminate(*this);
        }
        if (terminateKnown && !ignoresTerminate) {
            finish(-15);
        }
        return terminateKnown;
    }
    bool hasExited() const override { return exit_->shot.fired(); }

private:
    struct Exit {
        OneShot shot;
        std::optional<int> code;
    };
    std::shared_ptr<Exit> exit_ = std::make_shared<Exit>();
};

struct LaunchCall {
    QString program;
    QStringList arguments;
    std::optional<Env> env;
    std::optional<QString> workingDir;
    std::chrono::milliseconds timeout{};
    RunControl control;
};

class FakeLauncher final : public ProcessLauncher {
public:
    QList<LaunchCall> starts;
    QList<LaunchCall> runs;
    QList<std::shared_ptr<FakeProcess>> children;

    // --- start ---
    // When set, the next start fails with this text.
    std::optional<QString> failNext;
    // When set, every start fails with this text.
    std::optional<QString> failAlways;
    // Starts of these programs fail with the text given for them.
    QMap<QString, QString> failFor;
    // When set, a start waits for this gate before it answers.
    std::shared_ptr<OneShot> gate;
    // Applied to every new child.
    std::function<void(FakeProcess&)> prepare;
    // Every new child says these lines on the next turn (after the supervisor has attached).
    QStringList lines;

    // --- run ---
    // The answer of every run, unless onRun is set (which may also throw).
    RunResult runResult;
    std::optional<QString> runError; // run throws LaunchError with this text
    std::function<RunResult(const LaunchCall&)> onRun;
    // When set, a run waits until it is opened (or the run is called off).
    std::shared_ptr<bool> runGateOpen;
    int cancelledRuns = 0;
    // A run with the statement SHUTDOWN on its input ends the database server's children
    // (those of a program named mariadbd), as the real server does.
    bool shutdownEndsServer = true;

    QCoro::Task<std::shared_ptr<RunningProcess>>
    start(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
          std::optional<QString> workingDir = std::nullopt) override {
        starts.append(LaunchCall{program, arguments, env, workingDir, {}, {}});
        if (const std::shared_ptr<OneShot> wait = gate) {
            co_await *wait;
        }
        if (failAlways) {
            throw LaunchError(failAlways->toStdString());
        }
        if (failFor.contains(program)) {
            throw LaunchError(failFor.value(program).toStdString());
        }
        if (failNext) {
            const QString text = *std::exchange(failNext, std::nullopt);
            throw LaunchError(text.toStdString());
        }
        auto child = std::make_shared<FakeProcess>();
        child->tag = QFileInfo(program).fileName();
        if (prepare) {
            prepare(*child);
        }
        children.append(child);
        if (!lines.isEmpty()) {
            QTimer::singleShot(0, child.get(), [raw = child.get(), script = lines] {
                for (const QString& l : script) {
                    raw->say(l);
                }
            });
        }
        co_return child;
    }

    QCoro::Task<RunResult> run(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
                               std::chrono::milliseconds timeout = kDefaultRunLimit,
                               std::optional<QString> workingDir = std::nullopt,
                               RunControl control = {}) override {
        runs.append(LaunchCall{program, arguments, env, workingDir, timeout, control});
        const LaunchCall call = runs.back();
        const std::shared_ptr<CancelToken> cancel = control.cancel;
        const auto calledOff = [cancel] { return cancel && cancel->isCancelled(); };
        // A real run ends on a later turn of the event loop; so does this one.
        co_await delay(std::chrono::milliseconds(1));
        while (runGateOpen && !*runGateOpen && !calledOff()) {
            co_await delay(std::chrono::milliseconds(2));
        }
        if (calledOff()) {
            ++cancelledRuns;
            throw RunCancelled("called off");
        }
        if (shutdownEndsServer && call.control.input && call.control.input->trimmed() == u"SHUTDOWN;") {
            for (const std::shared_ptr<FakeProcess>& child : children) {
                if (child->tag.startsWith(u"mariadbd")) {
                    child->finish(0);
                }
            }
        }
        if (onRun) {
            co_return onRun(call);
        }
        if (runError) {
            throw LaunchError(runError->toStdString());
        }
        co_return runResult;
    }
};

} // namespace
} // namespace marlune::test
