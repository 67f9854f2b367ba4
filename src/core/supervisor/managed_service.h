#pragma once

#include "core/supervisor/process.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace marlune {

enum class ServiceState { stopped, starting, running, failed };

// One supervised child: its state for the operator, its last failure, its latest output
// lines, and the policy that restarts it when it dies on its own.
class ManagedService : public QObject {
    Q_OBJECT
public:
    using Starter = std::function<QCoro::Task<std::shared_ptr<RunningProcess>>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using LineSink = std::function<void(const QString&)>;

    ManagedService(QString name, LineSink onLog, bool restartOnExit = false, QObject* parent = nullptr);
    ~ManagedService() override;

    const QString name;
    bool restartOnExit;
    int maxRestarts = 5;
    std::chrono::milliseconds restartWindow{120'000};
    std::chrono::milliseconds killWait{10'000};
    LineSink onLog;
    LineSink onLine; // raw lines, without the prefix; optional
    Clock clock;

    ServiceState state = ServiceState::stopped;
    std::optional<QString> lastError;
    std::deque<QString> recentLines; // at most kMaxRecentLines, oldest first
    std::shared_ptr<RunningProcess> process;
    bool wanted = false;
    std::deque<std::chrono::steady_clock::time_point> restartTimes;
    Starter starter;

    static constexpr std::size_t kMaxRecentLines = 400;

    // Launches through `starter`; on return the state is starting or failed. Never throws.
    QCoro::Task<void> start(Starter starter);
    // Kills the child and waits for it (at most killWait); on return the state is stopped.
    QCoro::Task<void> stop();
    void markRunning();
    void markFailed(const QString& message);

signals:
    // Every state assignment, also when the state did not change (stateChanges).
    void stateChanged(marlune::ServiceState state);

private:
    void _attach(std::shared_ptr<RunningProcess> p);
    void _settle(std::shared_ptr<RunningProcess> child, const QString& error);
    QCoro::Task<void> _watchExit(std::shared_ptr<RunningProcess> p);
    void _addLine(const QString& line);
    bool _mayRestart();
    void _set(ServiceState s);
};

QString toString(ServiceState s);

} // namespace marlune
