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

} // namespace

ManagedService::ManagedService(QString serviceName, LineSink logSink, bool restart, QObject* parent)
    : QObject(parent), name(std::move(serviceName)), restartOnExit(restart), onLog(std::move(logSink)),
      clock([] { return std::chrono::steady_clock::now(); }) {}

ManagedService::~ManagedService() {
    // A service object that goes takes its child with it; nothing supervises it any more.
    wanted = false;
    if (process) {
        process->kill();
    }
}

QCoro::Task<void> ManagedService::start(Starter s) {
    QPointer<ManagedService> self(this);
    starter = std::move(s);
    wanted = true;
    lastError.reset();
    _set(ServiceState::starting);

    // A copy of the starter lives in this frame for the whole launch, even if a later start
    // replaces `starter` meanwhile.
    const Starter launch = starter;
    std::shared_ptr<RunningProcess> child;
    QString error = unknownLaunchError();
    try {
        if (launch) {
            child = co_await launch();
        }
    } catch (const std::exception& e) {
        error = errorText(e);
    } catch (...) {
    }
    if (!self) {
        co_return;
    }
    if (!wanted) {
        // stop() came while the child was being launched and has set the state: a child that
        // started anyway must not run on unsupervised.
        if (child) {
            child->kill();
        }
        co_return;
    }
    if (child) {
        _attach(std::move(child));
        co_return;
    }
    lastError = error;
    _set(ServiceState::failed);
    wanted = false;
}

QCoro::Task<void> ManagedService::stop() {
    QPointer<ManagedService> self(this);
    wanted = false;
    std::shared_ptr<RunningProcess> child = std::exchange(process, nullptr);
    if (child) {
        // `process` is already cleared, so the exit handling ignores this child's end.
        child->kill();
        co_await exitWithin(std::move(child), killWait);
        if (!self) {
            co_return;
        }
    }
    _set(ServiceState::stopped);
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
    if (restartOnExit && _mayRestart()) {
        _addLine(QStringLiteral("khởi động lại…"));
        _set(ServiceState::starting);
        const Starter launch = starter;
        std::shared_ptr<RunningProcess> child;
        QString error = unknownLaunchError();
        try {
            if (launch) {
                child = co_await launch();
            }
        } catch (const std::exception& e) {
            error = errorText(e);
        } catch (...) {
        }
        if (!self) {
            co_return;
        }
        if (!wanted) {
            if (child) {
                child->kill(); // stopped during the relaunch
            }
        } else if (child) {
            _attach(std::move(child));
        } else {
            lastError = error;
            wanted = false;
            _set(ServiceState::failed);
        }
        co_return;
    }
    lastError = QStringLiteral("Dừng bất thường (mã %1)").arg(code);
    wanted = false;
    _set(ServiceState::failed);
}

void ManagedService::_addLine(const QString& line) {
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
