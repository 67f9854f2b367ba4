#include "core/ngrok/ngrok_agent.h"
#include "core/ngrok/ngrok_api.h"
#include "core/stack/stack_controller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace marlune {

// What one run of startTunnel shares with its line observer and its probe. A later run
// has its own, so an earlier wait no longer sees the agent's errors.
struct StackController::TunnelRun {
    QString agentError;              // the last operator message from the agent's log
    std::optional<QString> foundUrl; // set by the probe
};

namespace {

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
    setTunnelNote(std::nullopt);
    if (!config.ngrok.enabled) {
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
        try {
            NgrokApi api(config.ngrok.apiKey, http, ngrokApiBase);
            const QString chosen = co_await pickDomain(api, config.ngrok.domain, config.shopName);
            config.ngrok.domain = chosen;
            store.save(config);
            _log(QStringLiteral("[ngrok] tên miền: ") + chosen);
        } catch (const NgrokException& e) {
            failure = e.message();
        } catch (const std::exception& e) {
            failure = kNgrokApiCallFailed + QString::fromUtf8(e.what());
        }
        if (failure) {
            setTunnelNote(*failure);
            co_return false;
        }
    }

    if (!ensureNgrokYml(paths.ngrokConfig())) {
        co_return false;
    }

    // The agent repeats a rejected authtoken in its error texts: keep it out of the
    // manager log and out of the messages shown.
    tunnel.onLog = [this](const QString& line) { _log(maskSecret(line, config.ngrok.authToken)); };

    auto run = std::make_shared<TunnelRun>();
    tunnel.onLine = [this, run](const QString& line) {
        if (const std::optional<QString> message = ngrokErrorFromLog(line)) {
            run->agentError = maskSecret(*message, config.ngrok.authToken);
        }
    };

    co_await tunnel.start([this] { return _launchAgent(); });

    run->foundUrl.reset();
    const bool answered = co_await _waitFor([this, run] { return _probeAgent(run); }, limits.tunnelAddress);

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

// The launch step of the tunnel service, also used for its automatic restarts: the
// arguments come from the live settings at each launch.
QCoro::Task<std::shared_ptr<RunningProcess>> StackController::_launchAgent() {
    const std::shared_ptr<ProcessLauncher> starter = launcher;
    const QStringList args =
        ngrokArgs(config.ngrok.authToken, paths.ngrokConfig(), config.ngrok.domain, config.serverPort);
    tunnelInUse_ = TunnelLaunch{config.serverPort, config.ngrok.domain, config.ngrok.authToken};
    co_return co_await starter->start(paths.ngrok(), args);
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
    QString line = QStringLiteral("[ngrok] địa chỉ công khai: ") + url;
    if (result.code != 0) {
        line +=
            QStringLiteral(" (chưa lưu được vào Cài đặt: ") + result.output.trimmed() + QStringLiteral(")");
    }
    _log(line);
}

} // namespace marlune
