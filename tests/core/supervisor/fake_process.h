#pragma once

// A scriptable child and launcher for tests that need exact control over when a child exits,
// whether it survives a kill and what a launch answers.

#include "core/supervisor/one_shot.h"
#include "core/supervisor/process.h"

#include <memory>
#include <QFileInfo>
#include <QMap>
#include <QTimer>
#include <vector>

namespace marlune::test {
// Internal linkage on purpose: clang 14 cannot compile a coroutine with vague linkage (an
// inline or in-class member function) under -fsanitize=function.
namespace {

class FakeProcess final : public RunningProcess {
public:
    QString tag;
    bool survivesKill = false;
    int kills = 0;
    std::function<void(FakeProcess&)> onKill; // called by kill() before the default effect

    // Ends the child with `code`; the exit is delivered on a later turn, as a real one is.
    void finish(int code) {
        if (exit_->code) {
            return;
        }
        exit_->code = code;
        QTimer::singleShot(0, [state = exit_] { state->shot.fire(); });
    }
    void say(const QString& text) { emit line(text); }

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
    bool hasExited() const override { return exit_->shot.fired(); }

private:
    struct Exit {
        OneShot shot;
        std::optional<int> code;
    };
    std::shared_ptr<Exit> exit_ = std::make_shared<Exit>();
};

struct StartCall {
    QString program;
    QStringList arguments;
    std::optional<Env> env;
    std::optional<QString> workingDir;
};

class FakeLauncher final : public ProcessLauncher {
public:
    std::vector<StartCall> starts;
    std::vector<std::shared_ptr<FakeProcess>> children;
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
    RunResult runResult;

    QCoro::Task<std::shared_ptr<RunningProcess>>
    start(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
          std::optional<QString> workingDir = std::nullopt) override {
        starts.push_back(StartCall{program, arguments, env, workingDir});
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
        children.push_back(child);
        co_return child;
    }

    QCoro::Task<RunResult> run(QString, QStringList, std::optional<Env> = std::nullopt,
                               std::chrono::milliseconds = kDefaultRunLimit,
                               std::optional<QString> = std::nullopt) override {
        co_return runResult;
    }
};

} // namespace
} // namespace marlune::test
