#pragma once

#include "core/config/app_config.h"
#include "core/config/config_store.h"
#include "core/config/install_paths.h"
#include "core/http/http.h"
#include "core/ngrok/ngrok_agent.h"
#include "core/ngrok/ngrok_api.h"
#include "core/stack/stack_snapshot.h"
#include "core/supervisor/managed_service.h"
#include "core/supervisor/one_shot.h"
#include "core/supervisor/process.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

namespace marlune {

// Outcome of one run of the synchronisation script.
struct SyncOutcome {
    bool ok = false;
    QString output;
};

// The one object through which the system acts on the stack: it owns the three services,
// starts them in order (database, web server, tunnel), probes each until it answers, stops
// them in reverse order, and keeps the manager log.
class StackController : public QObject {
    Q_OBJECT
public:
    using TcpProbe = std::function<QCoro::Task<bool>(QString host, int port)>;
    using HealthProbe = std::function<QCoro::Task<bool>(int port)>;
    using Probe = std::function<QCoro::Task<bool>()>;

    StackController(AppConfig& config, InstallPaths paths, ConfigStore& store, QObject* parent = nullptr);
    ~StackController() override;

    AppConfig& config; // the live settings, read at every use
    const InstallPaths paths;
    ConfigStore& store;

    // Collaborators that reach the outside; real implementations by default.
    std::shared_ptr<ProcessLauncher> launcher;
    HttpExchange http;
    TcpProbe tcpProbe;
    HealthProbe healthProbe;
    std::chrono::milliseconds pollInterval{500};

    // The long durations, settable so tests never wait minutes.
    struct Limits {
        std::chrono::milliseconds databasePort{60'000};
        std::chrono::milliseconds webHealth{120'000};
        std::chrono::milliseconds tunnelAddress{40'000};
        std::chrono::milliseconds run{ProcessLauncher::kDefaultRunLimit};
        std::chrono::milliseconds sync{1'800'000};
    } limits;

    ManagedService db;
    ManagedService web;
    ManagedService tunnel;

    // The agent's tunnel list and ngrok's REST API, settable so tests need neither the
    // fixed agent port nor ngrok's servers.
    QString agentTunnelsUrl = kAgentTunnelsUrl;
    QString ngrokApiBase = kNgrokApiBase;

    std::deque<QString> logLines; // the last kMaxLogLines manager log lines, oldest first
    QString publicUrl;
    std::optional<QString> tunnelNote;

    static constexpr std::size_t kMaxLogLines = 1000;

    // The stack's operations: one at a time. A start or a stop begins by calling off the one
    // in progress (its running program is ended, its waits end at once) and waiting for it
    // to wind down; an operation that has been overtaken ends at its next step without
    // marking any service or starting a later one.
    //
    // Database, then web server, then the tunnel in the background.
    QCoro::Task<void> startAll();
    // Tunnel, web server, database, each completely before the next.
    QCoro::Task<void> stopAll();
    // Stops the web server, then starts it again. It calls nothing off: it waits for the
    // operation in progress to end, and the tunnel's wait that a start left in the
    // background goes on beside it (a later start or stop calls off both).
    QCoro::Task<void> restartWeb();
    // One step of a start, within the operation in progress.
    QCoro::Task<bool> startWeb();
    QString localUrl() const;

    // The stack as a screen shows it, taken now.
    StackSnapshot snapshot() const;
    // Grows by one with every manager log line.
    quint64 logSerial() const { return logSerial_; }
    // Sets the public address / the tunnel's note and tells the screens.
    void setPublicUrl(const QString& url);
    void setTunnelNote(std::optional<QString> note);

    // Asks `probe` at once and then every pollInterval until it answers yes or `timeout`
    // has passed (the deadline is tested before each probe). Answers no at once when the
    // operation it runs in is overtaken.
    QCoro::Task<bool> _waitFor(Probe probe, std::chrono::milliseconds timeout);
    // One manager log line: kept in memory, published, appended to manager.log.
    void _log(const QString& line);
    // Writes the lines still waiting for manager.log (they go out once per event-loop turn).
    void flushLog();

    // Database bootstrap.
    QCoro::Task<bool> startDatabase();
    // The web server's environment over the manager's own.
    Env _nodeEnv() const;
    // The public address.
    QCoro::Task<bool> startTunnel();
    QCoro::Task<void> adoptPublicUrl(QString url);
    // Cloud synchronisation.
    QCoro::Task<SyncOutcome> runSync(QString mode, bool dryRun = false, bool full = false);
    std::optional<QJsonObject> syncStatus() const;
    // Self-update: stops the stack, starts the installer detached and ends the program.
    QCoro::Task<void> installUpdate(QString installerPath);

    // How installUpdate starts the installer (returns the error's text, empty on success)
    // and ends the process; the application wires the platform's facilities in.
    std::function<QString(const QString& program, const QStringList& arguments)> startDetached;
    std::function<void(int code)> exitProcess;

signals:
    // Every manager log line (logEvents).
    void logEvent(const QString& line);
    // Something a snapshot shows has changed (a state, the log, the public address, the
    // tunnel's note). Emitted at most once per event-loop turn, after the changes of that
    // turn, so a screen refreshes once for a burst.
    void changed();

private:
    // One operation on the stack (a start, a stop, a restart of the web server). A newer one
    // calls it off: its token ends its running program and its waits, and its own steps see
    // that they have been overtaken.
    struct Operation {
        std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
        // Fired once the operation's coroutine has ended; the next operation waits for it.
        std::shared_ptr<OneShot> over = std::make_shared<OneShot>();
        // Made by _beginOperation (whose caller fires `over`), not by a step run on its own.
        bool begun = false;
    };
    // Makes a new operation the one in progress, once the one before has wound down: called
    // off (overtaking), or run to its end and its token shared (after).
    enum class Begin { overtaking, after };
    QCoro::Task<std::shared_ptr<Operation>> _beginOperation(Begin how = Begin::overtaking);
    // The operation in progress (steps called on their own run within it).
    std::shared_ptr<Operation> _operation();
    static bool _overtaken(const Operation& op);
    // Waits `duration`; answers false at once when `op` is overtaken.
    QCoro::Task<bool> _pause(std::shared_ptr<Operation> op, std::chrono::milliseconds duration);

    QCoro::Task<std::shared_ptr<RunningProcess>> _launchWeb();
    // What one run of the tunnel's wait (a start, or the readiness after a restart) shares
    // with the agent's output and its probe.
    struct TunnelRun {
        QString agentError;              // the last operator message from the agent's log
        std::optional<QString> foundUrl; // set by the probe
    };
    void _tunnelLine(const QString& line);
    QCoro::Task<std::shared_ptr<RunningProcess>> _launchAgent();
    QCoro::Task<bool> _probeAgent(std::shared_ptr<TunnelRun> run);
    // Readiness after an automatic restart: the same probe and deadline as the first start.
    QCoro::Task<void> _webRestarted();
    QCoro::Task<void> _tunnelRestarted();
    // Waits for the agent's public address within the tunnel's deadline, then marks the
    // tunnel running (and adopts the address) or failed. False when overtaken or replaced.
    QCoro::Task<bool> _awaitTunnel(std::shared_ptr<Operation> op, std::shared_ptr<RunningProcess> child,
                                   std::shared_ptr<TunnelRun> run);
    void _notifyChanged();

    std::shared_ptr<Operation> operation_;
    // The tunnel run that the agent's output lines report to (the latest start or restart).
    std::shared_ptr<TunnelRun> tunnelRun_;
    QStringList pendingLog_;
    bool flushScheduled_ = false;
    bool changeScheduled_ = false;
    quint64 logSerial_ = 0;
    // What the database server's output has said about damage since its last launch.
    struct DatabaseTrouble {
        bool recoveryFailed = false; // Aria could not replay its log
        QStringList tables;          // tables of the mysql schema named crashed or corrupt
        QString line;                // the server's own words
        bool seen() const { return recoveryFailed || !tables.isEmpty(); }
    };
    DatabaseTrouble dbTrouble_;
    // The server child that finished starting (root can log in): only it is asked to shut down.
    // Kept until that child has gone, with the port it listens on.
    std::weak_ptr<RunningProcess> dbReady_;
    int dbPortInUse_ = 0;
    // While the start waits for the server's port: an end over damage is then healed.
    bool dbAwaitingPort_ = false;
    void _databaseLine(const QString& line);
    // Root's SHUTDOWN for a server that finished starting, the client run within `limit`.
    QCoro::Task<bool> _askDatabaseToEnd(std::shared_ptr<RunningProcess> child,
                                        std::chrono::milliseconds limit);
    // Moves the Aria logs aside and repairs the mysql schema's Aria tables with aria_chk.
    // Answers why it could not, or none; `tables` gets the tables it repaired.
    QCoro::Task<std::optional<QString>> _healAria(std::shared_ptr<Operation> op, QStringList* tables);
    // Runs the client as root against the database port with `input` on its standard input.
    QCoro::Task<RunResult> _runAsRoot(int port, QString input, std::chrono::milliseconds limit,
                                      std::shared_ptr<CancelToken> cancel);

    // The settings the running stack read, for restartPending: the web server's port and the
    // shop name its pages show, at its launch, and the tunnel's settings at its start and at
    // every launch of the agent.
    std::optional<int> webPortInUse_;
    QString webShopNameInUse_;
    std::optional<NgrokConfig> tunnelRead_;
    int tunnelPortRead_ = 0;
    void _noteTunnelSettings();
};

// Opens a TCP connection and closes it at once: yes when it opened.
QCoro::Task<bool> realTcpProbe(QString host, int port);
// GET http://127.0.0.1:<port>/health: yes only for status 200.
QCoro::Task<bool> realHealthProbe(int port);

} // namespace marlune
