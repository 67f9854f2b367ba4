#pragma once

#include "core/supervisor/process.h"

#include <functional>

namespace marlune {

// Starts real operating-system processes with Qt's process class, on the event loop.
class RealLauncher final : public ProcessLauncher {
public:
    // Runs in the child between fork and exec on POSIX (the application sets the
    // platform's hook there, so children die with the manager).
    std::function<void()> childSetup;
    // Called with a child's process id whenever the launcher ends that child: `force` false
    // for the polite request, true for the kill. The application ends the child's whole
    // tree with it (on Linux every child leads a process group of its own), so that
    // whatever a child started (a shell script's programs) goes too.
    std::function<void(qint64 pid, bool force)> endTree;
    // Longest line kept whole, in UTF-16 units; a longer run without terminator is cut into
    // pieces of this size. Bounds the memory of the in-memory logs (400 + 1000 lines).
    qsizetype maxLineLength = 8 * 1024;

    QCoro::Task<std::shared_ptr<RunningProcess>>
    start(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
          std::optional<QString> workingDir = std::nullopt) override;
    QCoro::Task<RunResult> run(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
                               std::chrono::milliseconds timeout = kDefaultRunLimit,
                               std::optional<QString> workingDir = std::nullopt,
                               RunControl control = {}) override;

    // How long a cancelled run has to end after the polite request before it is killed.
    std::chrono::milliseconds cancelGrace{3'000};

private:
    QCoro::Task<RunResult> runWith(QString program, QStringList arguments, std::optional<Env> env,
                                   std::chrono::milliseconds timeout, std::optional<QString> workingDir,
                                   RunControl control);
};

} // namespace marlune
