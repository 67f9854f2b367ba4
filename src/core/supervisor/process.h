#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace marlune {

// Extra environment entries for a child: each replaces an inherited variable of that name.
using Env = QMap<QString, QString>;

// A child could not be started (missing program, not executable, bad working directory).
// The text is the system's reason, shown to the operator as the service's failure.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program run to completion did not finish within its time limit. The program is left
// running (see ProcessLauncher::run).
class RunTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A program run to completion wrote output that is not valid UTF-8.
class OutputNotUtf8 : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run was called off through its CancelToken; its child has been ended.
class RunCancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Calls runs off. Whoever starts a run it may have to abandon (the stack's start sequence,
// when a stop comes) hands one over; cancel() ends every run that holds it, at once.
class CancelToken : public QObject {
    Q_OBJECT
public:
    bool isCancelled() const { return cancelled_; }
    void cancel() {
        if (!cancelled_) {
            cancelled_ = true;
            emit cancelled();
        }
    }

signals:
    void cancelled();

private:
    bool cancelled_ = false;
};

// What a run may carry besides its command line.
struct RunControl {
    // Written to the child's standard input, which is then closed. Without it the standard
    // input stays open and unwritten.
    std::optional<QString> input;
    // When it is cancelled, the child (with everything it started) is ended and the run
    // throws RunCancelled.
    std::shared_ptr<CancelToken> cancel;
    // A child still running at the time limit is ended (and waited for) before RunTimeout
    // is thrown, instead of being left running.
    bool killAtLimit = false;
};

struct RunResult {
    int code = 0;
    QString output; // standard output immediately followed by standard error
};

// A started child: its merged output as lines, its exit code, and a hard kill.
class RunningProcess : public QObject {
    Q_OBJECT
public:
    ~RunningProcess() override = default;

    // Waits for the exit. A child ended by a signal reports minus the signal number.
    virtual QCoro::Task<int> exitCode() = 0;
    // Terminates the child at once (no graceful request).
    virtual void kill() = 0;
    // Asks the child to end (SIGTERM where the system has it). False when the system has
    // no such request for this child: then only kill() ends it.
    virtual bool terminate() { return false; }
    virtual bool hasExited() const = 0;

signals:
    // One line of standard output or standard error, without its terminator, in arrival order.
    void line(const QString& text);
    // Both output pipes have ended.
    void linesEnded();
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;

    static constexpr std::chrono::milliseconds kDefaultRunLimit{180'000};

    // Starts the child directly (no shell) with the manager's environment plus `env`, in
    // `workingDir` or the current directory, stdout and stderr piped. Throws LaunchError.
    virtual QCoro::Task<std::shared_ptr<RunningProcess>>
    start(QString program, QStringList arguments, std::optional<Env> env = std::nullopt,
          std::optional<QString> workingDir = std::nullopt) = 0;

    // Runs a child to completion and collects its output (strict UTF-8). Throws LaunchError,
    // RunTimeout (the child keeps running), OutputNotUtf8 or RunCancelled. A non-zero exit
    // is a result.
    virtual QCoro::Task<RunResult> run(QString program, QStringList arguments,
                                       std::optional<Env> env = std::nullopt,
                                       std::chrono::milliseconds timeout = kDefaultRunLimit,
                                       std::optional<QString> workingDir = std::nullopt,
                                       RunControl control = {}) = 0;
};

} // namespace marlune
