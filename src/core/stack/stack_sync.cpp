#include "core/stack/stack_controller.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace marlune {

QCoro::Task<SyncOutcome> StackController::runSync(QString mode, bool dryRun, bool full) {
    const CloudConfig& cloud = config.cloud;
    if (!cloud.complete()) {
        co_return SyncOutcome{false, QStringLiteral("Chưa nhập đủ thông tin CSDL Hostinger.")};
    }
    Env env = _nodeEnv();
    env.insert(QStringLiteral("CLOUD_DB_HOST"), cloud.host);
    env.insert(QStringLiteral("CLOUD_DB_PORT"), QString::number(cloud.port));
    env.insert(QStringLiteral("CLOUD_DB_NAME"), cloud.name);
    env.insert(QStringLiteral("CLOUD_DB_USER"), cloud.user);
    env.insert(QStringLiteral("CLOUD_DB_PASSWORD"), cloud.password); // unchanged, spaces included

    QStringList arguments{paths.cloudSyncScript(), mode};
    if (dryRun) {
        arguments << QStringLiteral("--dry-run");
    }
    if (full) {
        arguments << QStringLiteral("--full");
    }
    // A script still running at the limit is ended, not left behind: its transactions roll
    // back with its connections and it releases the sync lock, so it can neither overlap the
    // next manual run nor keep the web server's background synchronisation waiting.
    RunControl control;
    control.killAtLimit = true;
    const RunResult result = co_await launcher->run(paths.node(), arguments, env, limits.sync,
                                                    paths.serverDir(), std::move(control));
    co_return SyncOutcome{result.code == 0, result.output.trimmed()};
}

std::optional<QJsonObject> StackController::syncStatus() const {
    QFile file(paths.syncStatusFile());
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

} // namespace marlune
