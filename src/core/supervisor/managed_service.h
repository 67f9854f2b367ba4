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
#include <vector>

namespace marlune {

enum class ServiceState { stopped, starting, running, failed };

// One supervised child: its state for the operator, its last failure, its latest output
// lines, and the policy that restarts it when it dies on its own.
//
// Starts, stops and automatic restarts may overlap (a window makes each one click away):
// there is never more than one child attached, a stop waits for every child it ends (also
// one still being launched), and the state always belongs to the latest start or stop.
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
    // How a stop asks the attached child to end before it is killed: answers whether it
    // asked. Asking and the child's going share one deadline, endWait from the start of the
    // request (on `clock`): the request gets endWait as its own limit, the child what is left
    // of it once the request has answered. Unset, or answering no: killed at once. A child
    // still being launched is killed without asking, and an automatic restart follows a
    // child that has ended on its own: nothing to ask there.
    std::function<QCoro::Task<bool>(std::shared_ptr<RunningProcess>, std::chrono::milliseconds limit)>
        askToEnd;
    std::chrono::milliseconds endWait{0};
    // Asked when the attached child ends on its own while it is wanted, before anything is
    // published: yes when its owner expected that end and takes it from here (it mends what
    // ended the child and starts it again, or marks the service). The service then stays
    // `starting`, without a child and without an error. Unset, or no: restarted or failed.
    std::function<bool(int code)> endTakenOver;
    LineSink onLog;
    // Raw lines, without the prefix; optional. Listeners that come and go (screens) use the
    // outputLine signal instead, which never displaces anybody.
    LineSink onLine;
    // Applied to every output line before anything else sees it (a secret the child repeats).
    std::function<QString(const QString&)> redact;
    Clock clock;

    ServiceState state = ServiceState::stopped;
    std::optional<QString> lastError;
    std::deque<QString> recentLines; // at most kMaxRecentLines, oldest first
    std::shared_ptr<RunningProcess> process;
    bool wanted = false;
    std::deque<std::chrono::steady_clock::time_point> restartTimes;
    Starter starter;

    static constexpr std::size_t kMaxRecentLines = 400;

    // Launches through `starter`; on return the state is starting or failed (or belongs to
    // a later start or stop). A child still attached, or still being launched, is ended
    // first. Never throws.
    QCoro::Task<void> start(Starter starter);
    // Ends the child, and a child being launched, and waits for each (at most killWait);
    // on return the state is stopped unless a later start has begun meanwhile.
    QCoro::Task<void> stop();
    void markRunning();
    void markFailed(const QString& message);

signals:
    // Every state assignment, also when the state did not change (stateChanges).
    void stateChanged(marlune::ServiceState state);
    // Every output line of the child, without the prefix (after `redact`).
    void outputLine(const QString& line);
    // An automatic restart has attached a new child; the state is starting. Its readiness
    // is for whoever knows what the child is to judge.
    void restarted();

private:
    struct LaunchState;

    QCoro::Task<void> _launch(bool isRestart);
    QCoro::Task<void> _endChildren();
    void _attach(std::shared_ptr<RunningProcess> p);
    QCoro::Task<void> _watchExit(std::shared_ptr<RunningProcess> p);
    void _addLine(const QString& line);
    bool _mayRestart();
    void _set(ServiceState s);

    // Grows with every start and stop: a launch or a wait that began under an older value
    // has been overtaken and must not act on the service.
    quint64 epoch_ = 0;
    // The launch under way (first start or restart), if any.
    std::shared_ptr<LaunchState> launching_;
    // Children that have been told to go and may not have gone yet.
    std::vector<std::shared_ptr<RunningProcess>> ending_;
};

QString toString(ServiceState s);

} // namespace marlune
