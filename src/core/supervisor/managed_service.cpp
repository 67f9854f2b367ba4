#include "core/supervisor/managed_service.h"

#include "core/supervisor/one_shot.h"

#include <QPointer>

namespace marlune {

namespace {

QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

QString unknownLaunchError() {
    return QStringLiteral("Không khởi động được chương trình.");
}

struct ExitRace {
    OneShot shot;
    std::optional<int> code;
};

QCoro::Task<void> feedExit(std::shared_ptr<RunningProcess> p, std::shared_ptr<ExitRace> race) {
    int code = -1;
    try {
        code = co_await p->exitCode();
    } catch (...) {
        code = -1;
    }
    race->code = code;
    race->shot.fire();
}

// The child's exit code, or none when it has not exited within `limit`.
QCoro::Task<std::optional<int>> exitWithin(std::shared_ptr<RunningProcess> p,
                                           std::chrono::milliseconds limit) {
    auto race = std::make_shared<ExitRace>();
    // Runs on by itself; it holds the race and the process until the exit comes (if ever).
    feedExit(std::move(p), race);
    if (!race->shot.fired()) {
        auto shot = std::shared_ptr<OneShot>(race, &race->shot);
        fireAfter(shot, limit);
        co_await race->shot;
    }
    co_return race->code;
}

struct Launch {
    std::shared_ptr<RunningProcess> child;
    QString error = unknownLaunchError();
};

// Calls the starter; a launch error becomes the text shown as the service's failure.
QCoro::Task<Launch> launchWith(ManagedService::Starter starter) {
    Launch result;
    try {
        if (starter) {
            result.child = co_await starter();
        }
    } catch (const std::exception& e) {
        result.error = errorText(e);
    } catch (...) {
    }
    co_return result;
}

} // namespace

// A launch under way, first start or restart. Whoever ends the service's children while it
// is under way waits for it to settle; a launch that finds itself overtaken ends the child
// it brought and leaves it among ending_ for them to wait for.
struct ManagedService::LaunchState {
    bool settled = false;
    std::vector<std::shared_ptr<OneShot>> watchers;

    void settle() {
        settled = true;
        for (const std::shared_ptr<OneShot>& w : std::exchange(watchers, {})) {
            w->fire();
        }
    }
};

ManagedService::ManagedService(QString serviceName, LineSink logSink, bool restart, QObject* parent)
    : QObject(parent), name(std::move(serviceName)), restartOnExit(restart), onLog(std::move(logSink)),
      clock([] { return std::chrono::steady_clock::now(); }) {}

ManagedService::~ManagedService() {
    // A service object that goes takes its children with it; nothing supervises them any more.
    wanted = false;
    if (process) {
        process->kill();
    }
    for (const std::shared_ptr<RunningProcess>& child : ending_) {
        child->kill();
    }
}

QCoro::Task<void> ManagedService::start(Starter s) {
    QPointer<ManagedService> self(this);
    const quint64 mine = ++epoch_;
    starter = std::move(s);
    wanted = true;
    lastError.reset();
    _set(ServiceState::starting);
    // Never two children: one that is still attached, launching or going ends first.
    if (process || launching_ || !ending_.empty()) {
        co_await _endChildren();
        if (!self || epoch_ != mine) {
            co_return;
        }
    }
    co_await _launch(false);
}

QCoro::Task<void> ManagedService::_launch(bool isRestart) {
    QPointer<ManagedService> self(this);
    const quint64 epoch = epoch_;
    const auto launch = std::make_shared<LaunchState>();
    launching_ = launch;
    // The starter is copied into the launch's frame: a later start may replace `starter`
    // while this launch is still under way.
    Launch result = co_await launchWith(starter);
    if (!self) {
        if (result.child) {
            result.child->kill();
        }
        co_return;
    }
    if (launching_ == launch) {
        launching_.reset();
    }
    if (epoch != epoch_ || !wanted) {
        // A stop or a later start came while the child was being launched: it must not run
        // on unsupervised. Whoever overtook this launch waits for its end.
        if (result.child) {
            result.child->kill();
            ending_.push_back(std::move(result.child));
        }
        launch->settle();
        co_return;
    }
    launch->settle();
    if (result.child) {
        _attach(std::move(result.child));
        if (isRestart) {
            emit restarted();
        }
        co_return;
    }
    lastError = result.error;
    wanted = false;
    _set(ServiceState::failed);
}

// Ends the attached child and any launch under way, and waits for every child that has
// been told to go, each at most killWait.
QCoro::Task<void> ManagedService::_endChildren() {
    QPointer<ManagedService> self(this);
    if (std::shared_ptr<RunningProcess> child = std::exchange(process, nullptr)) {
        // `process` is already cleared, so the exit handling ignores this child's end.
        ending_.push_back(child);
        bool asked = false;
        const std::chrono::milliseconds budget = endWait;
        const auto deadline = clock() + budget;
        if (askToEnd && !child->hasExited()) {
            const auto ask = askToEnd;
            try {
                asked = co_await ask(child, budget);
            } catch (...) {
                asked = false;
            }
            if (!self) {
                co_return;
            }
        }
        // The child has only what the request left of the deadline: a request that took it
        // all (a wedged server that answered late) is followed by the kill at once.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock());
        if (asked && left > std::chrono::milliseconds::zero()) {
            co_await exitWithin(child, left);
            if (!self) {
                co_return;
            }
        }
        if (!child->hasExited()) {
            child->kill();
        }
    }
    if (const std::shared_ptr<LaunchState> launch = std::exchange(launching_, nullptr);
        launch && !launch->settled) {
        auto settled = std::make_shared<OneShot>();
        launch->watchers.push_back(settled);
        // A launch that never answers does not hold the stop for ever; when it does answer,
        // it finds itself overtaken and ends its child.
        fireAfter(settled, killWait);
        co_await *settled;
        if (!self) {
            co_return;
        }
    }
    const std::vector<std::shared_ptr<RunningProcess>> going = ending_;
    for (const std::shared_ptr<RunningProcess>& child : going) {
        co_await exitWithin(child, killWait);
        if (!self) {
            co_return;
        }
        std::erase(ending_, child);
    }
}

QCoro::Task<void> ManagedService::stop() {
    QPointer<ManagedService> self(this);
    wanted = false;
    const quint64 mine = ++epoch_;
    co_await _endChildren();
    if (!self) {
        co_return;
    }
    // A start that came meanwhile owns the state now.
    if (epoch_ == mine) {
        _set(ServiceState::stopped);
    }
}

void ManagedService::markRunning() {
    if (state == ServiceState::starting) {
        _set(ServiceState::running);
    }
}

void ManagedService::markFailed(const QString& message) {
    lastError = message;
    _set(ServiceState::failed);
}

void ManagedService::_attach(std::shared_ptr<RunningProcess> p) {
    process = p;
    connect(p.get(), &RunningProcess::line, this, [this](const QString& text) { _addLine(text); });
    _watchExit(std::move(p));
}

QCoro::Task<void> ManagedService::_watchExit(std::shared_ptr<RunningProcess> p) {
    QPointer<ManagedService> self(this);
    int code = -1;
    try {
        code = co_await p->exitCode();
    } catch (...) {
        code = -1;
    }
    // The identity test: a child that is no longer attached (stopped, or replaced) has no
    // say over the service.
    if (!self || process != p) {
        co_return;
    }
    process.reset();
    _addLine(QStringLiteral("đã thoát (mã %1)").arg(code));
    if (!self) {
        co_return;
    }
    if (!wanted) {
        _set(ServiceState::stopped);
        co_return;
    }
    if (endTakenOver && endTakenOver(code)) {
        // The owner mends and starts again; until then the service is still starting.
        wanted = false;
        co_return;
    }
    if (restartOnExit && _mayRestart()) {
        _addLine(QStringLiteral("khởi động lại…"));
        if (!self) {
            co_return;
        }
        _set(ServiceState::starting);
        co_await _launch(true);
        co_return;
    }
    lastError = QStringLiteral("Dừng bất thường (mã %1)").arg(code);
    wanted = false;
    _set(ServiceState::failed);
}

void ManagedService::_addLine(const QString& rawLine) {
    const QString line = redact ? redact(rawLine) : rawLine;
    recentLines.push_back(line);
    while (recentLines.size() > kMaxRecentLines) {
        recentLines.pop_front();
    }
    if (onLog) {
        QString prefixed;
        prefixed.reserve(name.size() + 3 + line.size());
        prefixed.append(u'[').append(name).append(QLatin1String("] ")).append(line);
        onLog(prefixed);
    }
    if (onLine) {
        onLine(line);
    }
    emit outputLine(line);
}

bool ManagedService::_mayRestart() {
    const auto now = clock();
    // A restart exactly one window ago still counts.
    std::erase_if(restartTimes, [&](auto t) { return now - t > restartWindow; });
    if (static_cast<int>(restartTimes.size()) >= maxRestarts) {
        return false;
    }
    restartTimes.push_back(now);
    return true;
}

void ManagedService::_set(ServiceState s) {
    state = s;
    emit stateChanged(s);
}

QString toString(ServiceState s) {
    switch (s) {
    case ServiceState::stopped:
        return QStringLiteral("stopped");
    case ServiceState::starting:
        return QStringLiteral("starting");
    case ServiceState::running:
        return QStringLiteral("running");
    case ServiceState::failed:
        return QStringLiteral("failed");
    }
    return QString();
}

} // namespace marlune
