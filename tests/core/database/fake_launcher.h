#pragma once

#include "core/supervisor/process.h"

#include <functional>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>
#include <QList>
#include <QTimer>

namespace marlune::test {

// A child that lives until the test (or kill) ends it.
class FakeProcess : public RunningProcess {
    Q_OBJECT
public:
    QCoro::Task<int> exitCode() override {
        if (!exited_) {
            co_await qCoro(this, &FakeProcess::ended);
        }
        co_return code_;
    }
    void kill() override {
        killed = true;
        finish(-9);
    }
    bool hasExited() const override { return exited_; }

    void finish(int code) {
        if (exited_) {
            return;
        }
        exited_ = true;
        code_ = code;
        emit linesEnded();
        emit ended();
    }
    void say(const QString& text) { emit line(text); }

    bool killed = false;

signals:
    void ended();

private:
    bool exited_ = false;
    int code_ = 0;
};

struct LaunchCall {
    QString program;
    QStringList arguments;
    std::optional<Env> env;
    std::optional<QString> workingDir;
};

// Records every launch; what each launch does is the test's script.
class FakeLauncher : public ProcessLauncher {
public:
    // Answers the run's result or throws (LaunchError, RunTimeout, OutputNotUtf8).
    std::function<RunResult(const LaunchCall&)> onRun = [](const LaunchCall&) { return RunResult{}; };
    // Answers the started child or throws LaunchError.
    std::function<std::shared_ptr<RunningProcess>(const LaunchCall&)> onStart = [](const LaunchCall&) {
        return std::make_shared<FakeProcess>();
    };

    QList<LaunchCall> starts;
    QList<LaunchCall> runs;
    QList<std::shared_ptr<RunningProcess>> children;

    QCoro::Task<std::shared_ptr<RunningProcess>>
    start(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
          std::optional<QString> workingDir = std::nullopt) override {
        starts << LaunchCall{program, arguments, env, workingDir};
        auto child = onStart(starts.back());
        children << child;
        co_return child;
    }

    QCoro::Task<RunResult> run(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
                               std::chrono::milliseconds = kDefaultRunLimit,
                               std::optional<QString> workingDir = std::nullopt) override {
        runs << LaunchCall{program, arguments, env, workingDir};
        const LaunchCall call = runs.back();
        // A real run ends on a later turn of the event loop; so does this one.
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        co_return onRun(call);
    }
};

} // namespace marlune::test
