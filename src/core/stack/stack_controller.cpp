#include "core/stack/stack_controller.h"

#include "core/env/env_builder.h"
#include "core/stack/manager_log.h"
#include "core/supervisor/one_shot.h"
#include "core/supervisor/real_launcher.h"

#include <limits>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcessEnvironment>
#include <QStringEncoder>
#include <QTcpSocket>
#include <QTimer>

namespace marlune {

namespace {

void appendDigits(QString& out, qint64 value, int digits) {
    char buf[8];
    for (int i = digits - 1; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(QLatin1String(buf, digits));
}

// The tunnel starts in the background; nobody awaits it, so whatever escapes it would be
// swallowed without a trace. It goes to the manager log instead.
QCoro::Task<void> startInBackground(QPointer<StackController> controller, QCoro::Task<bool> task) {
    QString failure;
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("?");
    }
    if (!failure.isEmpty() && controller) {
        controller->_log(QStringLiteral("[ngrok] ") + failure);
    }
}

// A probe's answer raced against the operation being called off.
struct ProbeRace {
    OneShot shot;
    std::optional<bool> answer;
};

QCoro::Task<void> feedProbe(QCoro::Task<bool> task, std::shared_ptr<ProbeRace> race) {
    bool yes = false;
    try {
        yes = co_await std::move(task);
    } catch (...) {
        yes = false;
    }
    race->answer = yes;
    race->shot.fire();
}

// The probe's answer, or none when `cancel` comes first (the probe then runs out on its own;
// it holds nothing of the caller's).
QCoro::Task<std::optional<bool>> unlessCalledOff(QCoro::Task<bool> task,
                                                 std::shared_ptr<CancelToken> cancel) {
    auto race = std::make_shared<ProbeRace>();
    feedProbe(std::move(task), race);
    if (!race->shot.fired()) {
        const auto shot = std::shared_ptr<OneShot>(race, &race->shot);
        const auto connection =
            QObject::connect(cancel.get(), &CancelToken::cancelled, cancel.get(), [shot] { shot->fire(); });
        co_await *shot;
        QObject::disconnect(connection);
    }
    if (cancel->isCancelled()) {
        co_return std::nullopt;
    }
    co_return race->answer;
}

QCoro::Task<bool> no() {
    co_return false;
}

// A probe that throws before it has a task to hand back answers no, like one that fails.
QCoro::Task<bool> probeSafely(const StackController::Probe& probe) {
    try {
        return probe();
    } catch (...) {
        return no();
    }
}

const QString kWebNoAnswer = QStringLiteral("Máy chủ web không trả lời (xem nhật ký).");

// How long the web server (which closes its connections and its background sync) and the
// agent have to end after SIGTERM.
constexpr std::chrono::milliseconds kPoliteStopWait{3'000};

QCoro::Task<bool> askToTerminate(std::shared_ptr<RunningProcess> child, std::chrono::milliseconds) {
    co_return child->terminate();
}

} // namespace

namespace {

// Lives in an operation's coroutine frame: however the coroutine ends, the next operation
// is let go, on a later turn of the event loop (never from inside the ending frame).
struct OperationEnd {
    explicit OperationEnd(std::shared_ptr<OneShot> o) : over(std::move(o)) {}
    std::shared_ptr<OneShot> over;
    OperationEnd(const OperationEnd&) = delete;
    OperationEnd& operator=(const OperationEnd&) = delete;
    ~OperationEnd() {
        QTimer::singleShot(0, [o = over] { o->fire(); });
    }
};

} // namespace

void appendManagerLogTimestamp(QString& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const qint64 micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    qint64 secs = micros / 1'000'000;
    qint64 sub = micros % 1'000'000;
    if (sub < 0) {
        sub += 1'000'000;
        --secs;
    }
    // The date and clock part changes once a second; converting to local time is the costly
    // step, so it is done once per second (a zone change takes effect at the next second).
    static qint64 cachedSecs = std::numeric_limits<qint64>::min();
    static QString cachedPrefix;
    if (secs != cachedSecs) {
        cachedPrefix = QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime)
                           .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
        cachedSecs = secs;
    }
    out.append(cachedPrefix).append(u'.');
    appendDigits(out, sub / 1000, 3);
    if (sub % 1000 != 0) {
        appendDigits(out, sub % 1000, 3);
    }
}

QString managerLogTimestamp(std::chrono::system_clock::time_point when) {
    QString out;
    out.reserve(26);
    appendManagerLogTimestamp(out, when);
    return out;
}

StackController::StackController(AppConfig& appConfig, InstallPaths installPaths, ConfigStore& configStore,
                                 QObject* parent)
    : QObject(parent), config(appConfig), paths(std::move(installPaths)), store(configStore),
      launcher(std::make_shared<RealLauncher>()), http(realHttpExchange()), tcpProbe(realTcpProbe),
      healthProbe(realHealthProbe),
      db(
          QStringLiteral("mariadb"), [this](const QString& l) { _log(l); }, false),
      web(
          QStringLiteral("web"), [this](const QString& l) { _log(l); }, true),
      tunnel(
          QStringLiteral("ngrok"), [this](const QString& l) { _log(l); }, true) {
    for (ManagedService* service : {&db, &web, &tunnel}) {
        connect(service, &ManagedService::stateChanged, this, [this] { _notifyChanged(); });
    }
    // The agent repeats a rejected authtoken in its error texts: it never reaches the log,
    // the service's lines or a message.
    tunnel.redact = [this](const QString& line) { return maskSecret(line, config.ngrok.authToken); };
    connect(&tunnel, &ManagedService::outputLine, this, [this](const QString& line) { _tunnelLine(line); });
    connect(&web, &ManagedService::restarted, this, [this] { _webRestarted(); });
    connect(&tunnel, &ManagedService::restarted, this, [this] { _tunnelRestarted(); });

    // A stop asks before it kills. The database is asked to SHUTDOWN (its system tables are
    // Aria tables, which a killed server can leave damaged) and has the kill wait to go; the
    // web server and the agent get SIGTERM and a short wait of their own (where the system
    // has no such request, they are killed at once, as before).
    db.askToEnd = [this](std::shared_ptr<RunningProcess> child, std::chrono::milliseconds limit) {
        return _askDatabaseToEnd(std::move(child), limit);
    };
    db.endWait = db.killWait;
    // A server that ends during its start over damage it named is healed by the start
    // (startDatabase), which launches it again: no failure to show meanwhile.
    db.endTakenOver = [this](int) { return dbAwaitingPort_ && dbTrouble_.seen(); };
    for (ManagedService* service : {&web, &tunnel}) {
        service->askToEnd = askToTerminate;
        service->endWait = kPoliteStopWait;
    }
    connect(&db, &ManagedService::outputLine, this, [this](const QString& line) { _databaseLine(line); });
}

StackController::~StackController() {
    // Every wait still under way ends now, before anything it would look at is gone.
    if (operation_) {
        operation_->cancel->cancel();
    }
    flushLog();
}

QCoro::Task<std::shared_ptr<StackController::Operation>> StackController::_beginOperation(Begin how) {
    auto op = std::make_shared<Operation>();
    op->begun = true;
    const std::shared_ptr<Operation> previous = std::exchange(operation_, op);
    if (previous) {
        if (how == Begin::overtaking) {
            previous->cancel->cancel();
        } else {
            // One token for both: what the earlier operation still runs in the background
            // (the tunnel's wait) goes on, and the next start or stop calls off both.
            op->cancel = previous->cancel;
        }
        if (previous->begun && !previous->over->fired()) {
            const std::shared_ptr<OneShot> over = previous->over;
            co_await *over;
        }
    }
    co_return op;
}

std::shared_ptr<StackController::Operation> StackController::_operation() {
    if (!operation_) {
        operation_ = std::make_shared<Operation>();
    }
    return operation_;
}

bool StackController::_overtaken(const Operation& op) {
    return op.cancel->isCancelled();
}

QCoro::Task<bool> StackController::_pause(std::shared_ptr<Operation> op, std::chrono::milliseconds duration) {
    if (_overtaken(*op)) {
        co_return false;
    }
    auto shot = std::make_shared<OneShot>();
    fireAfter(shot, duration);
    const auto connection = QObject::connect(op->cancel.get(), &CancelToken::cancelled, op->cancel.get(),
                                             [shot] { shot->fire(); });
    co_await *shot;
    QObject::disconnect(connection);
    co_return !_overtaken(*op);
}

QCoro::Task<void> StackController::startAll() {
    const std::shared_ptr<Operation> op = co_await _beginOperation();
    const OperationEnd end{op->over};
    if (_overtaken(*op)) {
        co_return;
    }
    // A new run of the stack: what an earlier run read is no measure any more.
    tunnelRead_.reset();
    const bool databaseUp = co_await startDatabase();
    if (!databaseUp || _overtaken(*op)) {
        co_return;
    }
    const bool webUp = co_await startWeb();
    if (!webUp || _overtaken(*op)) {
        co_return;
    }
    // Not awaited: the tunnel's outcome shows later in its state and in tunnelNote.
    startInBackground(QPointer<StackController>(this), startTunnel());
}

QCoro::Task<void> StackController::stopAll() {
    const std::shared_ptr<Operation> op = co_await _beginOperation();
    const OperationEnd end{op->over};
    // A stop is never cut short: an operation that overtakes it waits for its end.
    co_await tunnel.stop();
    co_await web.stop();
    co_await db.stop();
}

QCoro::Task<bool> StackController::startWeb() {
    const std::shared_ptr<Operation> op = _operation();
    if (_overtaken(*op)) {
        co_return false;
    }
    co_await web.start([this] { return _launchWeb(); });
    if (_overtaken(*op) || web.state == ServiceState::failed) {
        co_return false;
    }
    const int port = config.serverPort;
    const bool answered = co_await _waitFor([this, port] { return healthProbe(port); }, limits.webHealth);
    // A late answer of an overtaken start counts for nothing: a stop has passed meanwhile.
    if (_overtaken(*op)) {
        co_return false;
    }
    if (answered) {
        web.markRunning();
        co_return web.state == ServiceState::running;
    }
    // The process is left running and supervised; its own log says why it does not answer.
    web.markFailed(kWebNoAnswer);
    co_return false;
}

QCoro::Task<void> StackController::restartWeb() {
    // A start in progress is not called off (it would leave the database or the tunnel
    // starting for good): the restart comes once it has ended.
    const std::shared_ptr<Operation> op = co_await _beginOperation(Begin::after);
    const OperationEnd end{op->over};
    if (_overtaken(*op)) {
        co_return;
    }
    co_await web.stop();
    if (_overtaken(*op)) {
        co_return;
    }
    co_await startWeb();
}

QCoro::Task<void> StackController::_webRestarted() {
    QPointer<StackController> self(this);
    const std::shared_ptr<Operation> op = _operation();
    const std::shared_ptr<RunningProcess> child = web.process;
    const int port = config.serverPort;
    const bool answered = co_await _waitFor([this, port] { return healthProbe(port); }, limits.webHealth);
    // Overtaken, stopped, or dead and restarted again (that restart has its own wait).
    if (!self || _overtaken(*op) || !child || web.process != child) {
        co_return;
    }
    if (answered) {
        web.markRunning();
    } else {
        web.markFailed(kWebNoAnswer);
    }
}

QString StackController::localUrl() const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(config.serverPort);
}

namespace {

ServiceSnapshot snapshotOf(const ManagedService& service) {
    return ServiceSnapshot{service.name, service.state, service.lastError};
}

bool isUp(const ManagedService& service) {
    return service.state == ServiceState::starting || service.state == ServiceState::running;
}

// The tunnel settings as a start uses them: the API key only matters while no domain is set.
NgrokConfig asUsed(NgrokConfig ngrok) {
    if (!ngrok.domain.isEmpty()) {
        ngrok.apiKey.clear();
    }
    return ngrok;
}

} // namespace

StackSnapshot StackController::snapshot() const {
    StackSnapshot s;
    s.db = snapshotOf(db);
    s.web = snapshotOf(web);
    s.tunnel = snapshotOf(tunnel);
    s.publicUrl = publicUrl;
    s.tunnelNote = tunnelNote;
    s.localUrl = localUrl();
    s.logSerial = logSerial_;
    // Only while the stack runs: a stopped stack takes every setting at its next start anyway.
    const bool webUp = isUp(web);
    const bool webStale = webUp && webPortInUse_ &&
                          (*webPortInUse_ != config.serverPort || webShopNameInUse_ != config.shopName);
    const bool tunnelStale =
        webUp && tunnelRead_ &&
        (asUsed(*tunnelRead_) != asUsed(config.ngrok) || tunnelPortRead_ != config.serverPort);
    s.restartPending = webStale || tunnelStale;
    return s;
}

void StackController::setPublicUrl(const QString& url) {
    if (url != publicUrl) {
        publicUrl = url;
        _notifyChanged();
    }
}

void StackController::setTunnelNote(std::optional<QString> note) {
    if (note != tunnelNote) {
        tunnelNote = std::move(note);
        _notifyChanged();
    }
}

void StackController::_notifyChanged() {
    if (changeScheduled_) {
        return;
    }
    changeScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        changeScheduled_ = false;
        emit changed();
    });
}

QString stateLabel(ServiceState state) {
    switch (state) {
    case ServiceState::stopped:
        return QStringLiteral("Đã dừng");
    case ServiceState::starting:
        return QStringLiteral("Đang khởi động");
    case ServiceState::running:
        return QStringLiteral("Đang chạy");
    case ServiceState::failed:
        return QStringLiteral("Lỗi");
    }
    return {};
}

QCoro::Task<bool> StackController::_waitFor(Probe probe, std::chrono::milliseconds timeout) {
    const std::shared_ptr<Operation> op = _operation();
    const std::chrono::milliseconds interval = pollInterval;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (_overtaken(*op)) {
            co_return false;
        }
        const std::optional<bool> yes = co_await unlessCalledOff(probeSafely(probe), op->cancel);
        if (!yes) {
            co_return false;
        }
        if (*yes) {
            co_return true;
        }
        const bool goOn = co_await _pause(op, interval);
        if (!goOn) {
            co_return false;
        }
    }
    co_return false;
}

void StackController::_log(const QString& line) {
    logLines.push_back(line);
    while (logLines.size() > kMaxLogLines) {
        logLines.pop_front();
    }
    ++logSerial_;
    emit logEvent(line);
    _notifyChanged();

    QString entry;
    entry.reserve(26 + 1 + line.size() + 1);
    appendManagerLogTimestamp(entry, std::chrono::system_clock::now());
    entry.append(u' ').append(line).append(u'\n');
    pendingLog_.append(std::move(entry));
    // Everything logged in one turn of the event loop goes out in one open/append/close.
    if (!flushScheduled_) {
        flushScheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            flushScheduled_ = false;
            flushLog();
        });
    }
}

void StackController::flushLog() {
    if (pendingLog_.isEmpty()) {
        return;
    }
    // All pending lines encoded straight into one buffer: no per-line or joined copy.
    qsizetype chars = 0;
    for (const QString& entry : std::as_const(pendingLog_)) {
        chars += entry.size();
    }
    QStringEncoder utf8(QStringEncoder::Utf8);
    QByteArray bytes(utf8.requiredSpace(chars), Qt::Uninitialized);
    char* end = bytes.data();
    for (const QString& entry : std::as_const(pendingLog_)) {
        end = utf8.appendToBuffer(end, entry);
    }
    bytes.truncate(end - bytes.constData());
    pendingLog_.clear();
    // A log that cannot be written is no reason to stop anything: the lines stay in memory.
    if (!QDir().mkpath(paths.logsDir())) {
        return;
    }
    QFile file(paths.managerLog());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        return;
    }
    file.write(bytes);
    file.close();
}

void StackController::_noteTunnelSettings() {
    tunnelRead_ = config.ngrok;
    tunnelPortRead_ = config.serverPort;
}

Env StackController::_nodeEnv() const {
    Env env;
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    for (const QString& name : own.keys()) {
        env.insert(name, own.value(name));
    }
    // Windows treats variable names without regard to case: a settings entry must replace
    // an inherited "Port" as well as "PORT".
    const bool anyCase = paths.os() == OsKind::Windows;
    for (const auto& [name, value] : serverEnv(config, paths, publicUrl)) {
        if (anyCase) {
            for (auto it = env.begin(); it != env.end();) {
                if (it.key().compare(name, Qt::CaseInsensitive) == 0 && it.key() != name) {
                    it = env.erase(it);
                } else {
                    ++it;
                }
            }
        }
        env.insert(name, value);
    }
    return env;
}

QCoro::Task<std::shared_ptr<RunningProcess>> StackController::_launchWeb() {
    // Computed afresh at every launch, so an automatic restart picks up the settings and the
    // public address of that moment.
    const std::shared_ptr<ProcessLauncher> with = launcher;
    const QString program = paths.node();
    const QStringList arguments{paths.serverEntry()};
    const Env env = _nodeEnv();
    const QString workingDir = paths.serverDir();
    webPortInUse_ = config.serverPort;
    webShopNameInUse_ = config.shopName;
    co_return co_await with->start(program, arguments, env, workingDir);
}

QCoro::Task<bool> realTcpProbe(QString host, int port) {
    if (port <= 0 || port > 65535) {
        co_return false;
    }
    std::unique_ptr<QTcpSocket, void (*)(QTcpSocket*)> socket(new QTcpSocket, [](QTcpSocket* s) {
        s->disconnect();
        s->abort();
        s->deleteLater();
    });
    // A plain socket reports a refused connection at once; wait for whichever comes first.
    auto shot = std::make_shared<OneShot>();
    QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [shot] { shot->fire(); });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(), [shot] { shot->fire(); });
    socket->connectToHost(host, static_cast<quint16>(port));
    if (socket->state() != QAbstractSocket::ConnectedState &&
        socket->state() != QAbstractSocket::UnconnectedState) {
        co_await *shot;
    }
    co_return socket->state() == QAbstractSocket::ConnectedState;
}

QCoro::Task<bool> realHealthProbe(int port) {
    HttpRequest request;
    request.method = QStringLiteral("GET");
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port));
    try {
        const HttpAnswer answer = co_await realHttp(std::move(request));
        co_return answer.status == 200;
    } catch (...) {
        co_return false;
    }
}

} // namespace marlune
