#include "core/supervisor/real_launcher.h"

#include "core/supervisor/line_splitter.h"
#include "core/supervisor/one_shot.h"

#include <coroutine>
#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <vector>

namespace marlune {

namespace {

// Exit code as the rest of the system sees it: a child ended by a signal reports minus the
// signal number (Qt gives the signal number as the exit code of a crash).
int exitCodeOf(int code, QProcess::ExitStatus status) {
    return status == QProcess::CrashExit ? -code : code;
}

// A QProcess whose owner no longer wants it. A running child is left running (a run past its
// time limit, or a child that outlived its kill): its output is read and dropped so it never
// blocks on a full pipe, and the object goes when the child ends. QProcess's own destructor
// would instead kill the child and block the event loop until it is gone.
void release(QProcess* p) {
    if (!p) {
        return;
    }
    p->disconnect();
    p->setParent(nullptr);
    if (p->state() == QProcess::NotRunning) {
        p->deleteLater();
        return;
    }
    p->readAllStandardOutput();
    p->readAllStandardError();
    QObject::connect(p, &QProcess::readyReadStandardOutput, p, [p] { p->readAllStandardOutput(); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [p] { p->readAllStandardError(); });
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
}

struct ReleaseProcess {
    void operator()(QProcess* p) const { release(p); }
};
using ProcessPtr = std::unique_ptr<QProcess, ReleaseProcess>;

ProcessPtr makeProcess(const std::function<void()>& childSetup, const std::optional<Env>& env,
                       const std::optional<QString>& workingDir) {
    ProcessPtr p(new QProcess);
    p->setProcessChannelMode(QProcess::SeparateChannels);
    // stdin stays a pipe that is never written: a child waiting on it waits, as it would on
    // an idle console.
    if (env) {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        for (auto it = env->cbegin(); it != env->cend(); ++it) {
            e.insert(it.key(), it.value());
        }
        p->setProcessEnvironment(e);
    }
    if (workingDir) {
        p->setWorkingDirectory(*workingDir);
    }
#ifdef Q_OS_UNIX
    if (childSetup) {
        p->setChildProcessModifier(childSetup);
    }
#else
    Q_UNUSED(childSetup);
#endif
    return p;
}

// Starts `p` and waits for the first of "started" and "failed to start". Qt reports a
// missing program, a program that cannot be executed and a bad working directory
// asynchronously; waiting for "started" alone would wait forever (or for a time-out).
QCoro::Task<void> startAndConfirm(QProcess* p, QString program, QStringList arguments) {
    auto shot = std::make_shared<OneShot>();
    const auto onStarted = QObject::connect(p, &QProcess::started, p, [shot] { shot->fire(); });
    const auto onError = QObject::connect(p, &QProcess::errorOccurred, p, [shot](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            shot->fire();
        }
    });
    p->start(program, arguments, QIODevice::ReadWrite);
    if (p->state() == QProcess::Starting) {
        co_await *shot;
    }
    QObject::disconnect(onStarted);
    QObject::disconnect(onError);
    if (p->state() != QProcess::Running) {
        QString reason = p->errorString();
        if (reason.isEmpty()) {
            reason = QStringLiteral("could not be started");
        }
        throw LaunchError((program + QStringLiteral(": ") + reason).toStdString());
    }
}

using EndTree = std::function<void(qint64 pid, bool force)>;

// Waits until `p` has finished, at most `limit`.
QCoro::Task<void> finishedWithin(QProcess* p, std::chrono::milliseconds limit) {
    auto gone = std::make_shared<OneShot>();
    QObject::connect(p, &QProcess::finished, p, [gone] { gone->fire(); });
    if (p->state() != QProcess::NotRunning) {
        fireAfter(gone, limit);
        co_await *gone;
    }
}

// The exit of one child, awaited by any number of coroutines.
struct ExitState {
    std::optional<int> code;
    std::vector<std::coroutine_handle<>> waiters;
};

struct ExitAwaiter {
    std::shared_ptr<ExitState> state;
    bool await_ready() const noexcept { return state->code.has_value(); }
    void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
    int await_resume() const noexcept { return *state->code; }
};

// A started child over QProcess: stdout and stderr, each with its own decoder and line
// state, merged into one stream of lines in arrival order.
class RealProcess final : public RunningProcess {
public:
    RealProcess(ProcessPtr process, qsizetype maxLineLength, EndTree endTree)
        : process_(std::move(process)), endTree_(std::move(endTree)), exit_(std::make_shared<ExitState>()),
          out_(maxLineLength, [this](QString line) { batch_.push_back(std::move(line)); }),
          err_(maxLineLength, [this](QString line) { batch_.push_back(std::move(line)); }) {
        QProcess* p = process_.get();
        connect(p, &QProcess::readyReadStandardOutput, this, [this] { readOut(); });
        connect(p, &QProcess::readyReadStandardError, this, [this] { readErr(); });
        connect(p, &QProcess::finished, this,
                [this](int code, QProcess::ExitStatus status) { onFinished(code, status); });
    }

    ~RealProcess() override {
        if (process_) {
            process_->disconnect(this);
        }
    }

    QCoro::Task<int> exitCode() override {
        // Only the shared state is used after the suspension, never `this`: the process
        // object may be gone by the time the exit is delivered.
        const std::shared_ptr<ExitState> state = exit_;
        const int code = co_await ExitAwaiter{state};
        co_return code;
    }

    void kill() override {
        if (process_ && process_->state() != QProcess::NotRunning) {
            if (endTree_) {
                endTree_(process_->processId(), true);
            }
            process_->kill();
        }
    }

    bool terminate() override {
#ifdef Q_OS_WIN
        // Qt's request is a window message, which console programs never read.
        return false;
#else
        if (process_ && process_->state() != QProcess::NotRunning) {
            if (endTree_) {
                endTree_(process_->processId(), false);
            }
            process_->terminate();
        }
        return true;
#endif
    }

    bool hasExited() const override {
        return exit_->code.has_value();
    }

    QProcess* process() const {
        return process_.get();
    }

private:
    void readOut() {
        out_.feed(process_->readAllStandardOutput());
        deliverBatch();
    }
    void readErr() {
        err_.feed(process_->readAllStandardError());
        deliverBatch();
    }

    // Lines are collected per read and published afterwards, so a listener may drop this
    // object without pulling the splitter from under its own feet.
    void deliverBatch() {
        if (batch_.empty()) {
            return;
        }
        std::vector<QString> lines = std::move(batch_);
        batch_.clear();
        QPointer<RealProcess> alive(this);
        for (const QString& l : lines) {
            emit line(l);
            if (!alive) {
                return;
            }
        }
    }

    void onFinished(int code, QProcess::ExitStatus status) {
        QPointer<RealProcess> alive(this);
        // Qt drains both pipes before it reports the end; read whatever is still buffered.
        out_.feed(process_->readAllStandardOutput());
        out_.finish();
        err_.feed(process_->readAllStandardError());
        err_.finish();
        deliverBatch();
        if (!alive) {
            return;
        }
        emit linesEnded();
        if (!alive) {
            return;
        }
        exit_->code = exitCodeOf(code, status);
        // The waiters run on a later turn of the event loop, never inside QProcess's own
        // signal: the exit handling may drop this object and its QProcess.
        std::vector<std::coroutine_handle<>> waiters = std::move(exit_->waiters);
        exit_->waiters.clear();
        if (waiters.empty()) {
            return;
        }
        auto resume = [waiters] {
            for (std::coroutine_handle<> h : waiters) {
                h.resume();
            }
        };
        if (QCoreApplication::instance()) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), resume, Qt::QueuedConnection);
        } else {
            resume();
        }
    }

    ProcessPtr process_;
    EndTree endTree_;
    std::shared_ptr<ExitState> exit_;
    std::vector<QString> batch_;
    LineSplitter out_;
    LineSplitter err_;
};

// Strict UTF-8: a malformed or unfinished sequence is an error, not a replacement.
QString decodeStrict(const QByteArray& bytes, const char* which) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw OutputNotUtf8(std::string("the program's ") + which + " is not valid UTF-8");
    }
    return text;
}

} // namespace

QCoro::Task<std::shared_ptr<RunningProcess>> RealLauncher::start(QString program, QStringList arguments,
                                                                 std::optional<Env> env,
                                                                 std::optional<QString> workingDir) {
    auto child =
        std::make_shared<RealProcess>(makeProcess(childSetup, env, workingDir), maxLineLength, endTree);
    co_await startAndConfirm(child->process(), program, arguments);
    co_return child;
}

QCoro::Task<RunResult> RealLauncher::run(QString program, QStringList arguments, std::optional<Env> env,
                                         std::chrono::milliseconds timeout, std::optional<QString> workingDir,
                                         RunControl control) {
    return runWith(std::move(program), std::move(arguments), std::move(env), timeout, std::move(workingDir),
                   std::move(control));
}

QCoro::Task<RunResult> RealLauncher::runWith(QString program, QStringList arguments, std::optional<Env> env,
                                             std::chrono::milliseconds timeout,
                                             std::optional<QString> workingDir, RunControl control) {
    const bool killAtLimit = control.killAtLimit;
    const std::shared_ptr<CancelToken> cancel = control.cancel;
    if (cancel && cancel->isCancelled()) {
        throw RunCancelled(QStringLiteral("%1 was not started: called off").arg(program).toStdString());
    }
    // Copied: the launcher may go while this run waits.
    const EndTree endChildTree = endTree;
    const std::chrono::milliseconds grace = cancelGrace;
    ProcessPtr p = makeProcess(childSetup, env, workingDir);
    co_await startAndConfirm(p.get(), program, arguments);
    if (control.input) {
        p->write(control.input->toUtf8());
    }
    if (control.input) {
        p->closeWriteChannel();
    }
    const qint64 pid = p->processId();

    // QProcess collects both outputs in full until they are read at the end.
    auto done = std::make_shared<OneShot>();
    QObject::connect(p.get(), &QProcess::finished, p.get(), [done] { done->fire(); });
    if (cancel) {
        QObject::connect(cancel.get(), &CancelToken::cancelled, p.get(), [done] { done->fire(); });
    }
    if (p->state() != QProcess::NotRunning && !(cancel && cancel->isCancelled())) {
        fireAfter(done, timeout);
        co_await *done;
    }

    // Ends the child and everything it started: the polite request first when there is time
    // for it, then the kill, each waited for.
    const auto end = [&p, pid, &endChildTree](bool force) {
        if (endChildTree && pid > 0) {
            endChildTree(pid, force);
        }
        if (p->state() != QProcess::NotRunning) {
            force ? p->kill() : p->terminate();
        }
    };

    if (cancel && cancel->isCancelled()) {
#ifndef Q_OS_WIN
        if (p->state() != QProcess::NotRunning) {
            end(false);
            co_await finishedWithin(p.get(), grace);
        }
#else
        Q_UNUSED(grace);
#endif
        // Also after the child itself has gone: a straggler it started goes with its group.
        end(true);
        co_await finishedWithin(p.get(), std::chrono::seconds(10));
        throw RunCancelled(QStringLiteral("%1 was called off").arg(program).toStdString());
    }
    if (p->state() != QProcess::NotRunning && killAtLimit) {
        end(true);
        co_await finishedWithin(p.get(), std::chrono::seconds(10)); // one that survives SIGKILL is left
        throw RunTimeout(QStringLiteral("%1 did not finish within %2 s and was ended")
                             .arg(program)
                             .arg(static_cast<double>(timeout.count()) / 1000.0)
                             .toStdString());
    }
    if (p->state() != QProcess::NotRunning) {
        // Past the time limit: the child is left running (release() keeps its pipes drained).
        throw RunTimeout(QStringLiteral("%1 did not finish within %2 s")
                             .arg(program)
                             .arg(static_cast<double>(timeout.count()) / 1000.0)
                             .toStdString());
    }
    RunResult result;
    result.code = exitCodeOf(p->exitCode(), p->exitStatus());
    const QString out = decodeStrict(p->readAllStandardOutput(), "standard output");
    const QString err = decodeStrict(p->readAllStandardError(), "standard error");
    result.output = out + err;
    co_return result;
}

} // namespace marlune
