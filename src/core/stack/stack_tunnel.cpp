#include "core/ngrok/ngrok_agent.h"
#include "core/ngrok/ngrok_api.h"
#include "core/stack/stack_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

namespace marlune {

namespace {

// The chosen domain (%1) could not be stored in the settings (%2: the system's reason).
const QString kDomainNotSaved = QStringLiteral("Đã chọn tên miền %1 nhưng không lưu được vào cài đặt: %2");

// Creates ngrok.yml with the fixed content when it is missing. A file that exists is never
// rewritten or read. False when the folder or the file cannot be created.
bool ensureNgrokYml(const QString& path) {
    const QFileInfo info(path);
    if (info.exists()) {
        return true;
    }
    if (!QDir().mkpath(info.absolutePath())) {
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        return QFileInfo::exists(path); // created by somebody else meanwhile: leave it
    }
    const QByteArray content(kNgrokYml);
    const bool written = file.write(content) == content.size() && file.flush();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        file.remove(); // a cut file would otherwise stay for good
        return false;
    }
    return true;
}

} // namespace

QCoro::Task<bool> StackController::startTunnel() {
    const std::shared_ptr<Operation> op = _operation();
    setTunnelNote(std::nullopt);
    _noteTunnelSettings();
    if (_overtaken(*op) || !config.ngrok.enabled) {
        co_return false;
    }
    if (config.ngrok.authToken.isEmpty()) {
        setTunnelNote(kNoAuthTokenNote);
        co_return false;
    }

    // A fixed domain is chosen once, when an API key is given and no domain yet; it is
    // saved, so later starts pass it to the agent and never ask the API again.
    if (!config.ngrok.apiKey.isEmpty() && config.ngrok.domain.isEmpty()) {
        std::optional<QString> failure;
        QString chosen;
        try {
            NgrokApi api(config.ngrok.apiKey, http, ngrokApiBase);
            chosen = co_await pickDomain(api, config.ngrok.domain, config.shopName);
        } catch (const NgrokException& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = kNgrokApiCallFailed + QString::fromUtf8(e.what());
        }
        if (!failure) {
            // Kept even when a stop came meanwhile: the domain is reserved on the account now.
            config.ngrok.domain = chosen;
            _noteTunnelSettings(); // chosen here: no change of the operator's
            try {
                store.save(config);
                _log(QStringLiteral("[ngrok] tên miền: ") + chosen);
            } catch (const std::exception& e) {
                failure = kDomainNotSaved.arg(chosen, QString::fromUtf8(e.what()));
            }
        }
        if (_overtaken(*op)) {
            co_return false;
        }
        if (failure) {
            setTunnelNote(*failure);
            co_return false;
        }
    }

    if (!ensureNgrokYml(paths.ngrokConfig())) {
        co_return false;
    }

    // The agent's output reports to this run from now on; an earlier wait no longer sees it.
    const auto run = std::make_shared<TunnelRun>();
    tunnelRun_ = run;
    co_await tunnel.start([this] { return _launchAgent(); });
    if (_overtaken(*op)) {
        co_return false;
    }
    const bool up = co_await _awaitTunnel(op, tunnel.process, run);
    co_return up;
}

QCoro::Task<bool> StackController::_awaitTunnel(std::shared_ptr<Operation> op,
                                                std::shared_ptr<RunningProcess> child,
                                                std::shared_ptr<TunnelRun> run) {
    QPointer<StackController> self(this);
    run->foundUrl.reset();
    const bool answered = co_await _waitFor([this, run] { return _probeAgent(run); }, limits.tunnelAddress);
    // Overtaken, or a newer agent is attached (a restart, which has its own wait). An agent
    // that is simply gone (launch failed, restarts spent) ends this wait with the
    // failure below.
    if (!self || _overtaken(*op) || (tunnel.process && tunnel.process != child)) {
        co_return false;
    }
    if (answered && run->foundUrl) {
        tunnel.markRunning();
        co_await adoptPublicUrl(*run->foundUrl);
        co_return true;
    }
    const QString message = run->agentError.isEmpty() ? kNoTunnelMessage : run->agentError;
    setTunnelNote(message);
    tunnel.markFailed(message);
    co_return false;
}

QCoro::Task<void> StackController::_tunnelRestarted() {
    const std::shared_ptr<Operation> op = _operation();
    const auto run = std::make_shared<TunnelRun>();
    tunnelRun_ = run;
    // The address is looked for again, and adopted again (the agent may have a new one).
    co_await _awaitTunnel(op, tunnel.process, run);
}

void StackController::_tunnelLine(const QString& line) {
    if (!tunnelRun_) {
        return;
    }
    if (const std::optional<QString> message = ngrokErrorFromLog(line)) {
        tunnelRun_->agentError = *message;
    }
}

// The launch step of the tunnel service, also used for its automatic restarts: the
// arguments come from the live settings at each launch.
QCoro::Task<std::shared_ptr<RunningProcess>> StackController::_launchAgent() {
    const std::shared_ptr<ProcessLauncher> starter = launcher;
    const QStringList args = ngrokArgs(paths.ngrokConfig(), config.ngrok.domain, config.serverPort);
    std::optional<Env> env;
    if (!config.ngrok.authToken.isEmpty()) {
        env = Env{{kAuthTokenVariable, config.ngrok.authToken}};
    }
    _noteTunnelSettings();
    co_return co_await starter->start(paths.ngrok(), args, env);
}

// One look at the agent: an error from its log ends the wait at once; otherwise its
// tunnel list is read. A failed exchange only means "not yet".
QCoro::Task<bool> StackController::_probeAgent(std::shared_ptr<TunnelRun> run) {
    if (!run->agentError.isEmpty()) {
        co_return true;
    }
    const HttpExchange exchange = http;
    try {
        const HttpAnswer answer =
            co_await exchange(HttpRequest{QStringLiteral("GET"), QUrl(agentTunnelsUrl), {}, std::nullopt});
        run->foundUrl = publicUrlFromTunnels(answer.body);
    } catch (...) {
        co_return false;
    }
    co_return run->foundUrl.has_value();
}

QCoro::Task<void> StackController::adoptPublicUrl(QString url) {
    QPointer<StackController> self(this);
    const bool isNew = url != publicUrl;
    setPublicUrl(url);
    if (!isNew || web.state != ServiceState::running) {
        co_return;
    }
    // Hand the address to the web application, which keeps its own copy. The environment
    // is built after publicUrl is set, so it carries PUBLIC_BASE_URL = url.
    const std::shared_ptr<ProcessLauncher> runner = launcher;
    const QStringList args{paths.setPublicUrlScript(), url};
    RunResult result;
    try {
        result = co_await runner->run(paths.node(), args, _nodeEnv(), limits.run, paths.serverDir());
    } catch (...) {
        // The script could not be run to completion: the address stays adopted, no line.
        co_return;
    }
    if (!self) {
        co_return;
    }
    QString line = QStringLiteral("[ngrok] địa chỉ công khai: ") + url;
    if (result.code != 0) {
        line +=
            QStringLiteral(" (chưa lưu được vào Cài đặt: ") + result.output.trimmed() + QStringLiteral(")");
    }
    _log(line);
}

} // namespace marlune
