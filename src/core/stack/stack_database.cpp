#include "core/env/env_builder.h"
#include "core/stack/stack_controller.h"
#include "core/supervisor/one_shot.h"

#include <exception>
#include <optional>
#include <QDir>
#include <QFileInfo>

namespace marlune {

namespace {

// The database is new when its folder is missing or holds no entry at all (only the
// first level counts: a folder holding an empty subfolder is not new).
bool isFirstRun(const QString& dataDir) {
    const QFileInfo info(dataDir);
    if (!info.exists()) {
        return true;
    }
    if (!info.isDir()) {
        return false;
    }
    return QDir(dataDir).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The line an operator needs from a tool's output: the last one, once the white space
// around the whole output is gone; empty for an empty output.
QString lastLine(const QString& output) {
    const QString trimmed = output.trimmed();
    const qsizetype cut = trimmed.lastIndexOf(u'\n');
    return cut < 0 ? trimmed : trimmed.mid(cut + 1);
}

// How often provisioning is tried when the client cannot reach the server at all.
constexpr int kConnectAttempts = 10;

// The client's own "cannot connect" and "lost the connection while connecting" errors.
bool cannotConnect(const QString& output) {
    const QString last = lastLine(output);
    return last.startsWith(QStringLiteral("ERROR 2002")) || last.startsWith(QStringLiteral("ERROR 2013"));
}

QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

const QString kInitFailed = QStringLiteral("Không tạo được cơ sở dữ liệu cục bộ: ");
const QString kProvisionFailed = QStringLiteral("Không tạo được tài khoản CSDL cho ứng dụng: ");

} // namespace

QCoro::Task<bool> StackController::startDatabase() {
    const QString dataDir = paths.dbDataDir();

    if (isFirstRun(dataDir)) {
        _log(QStringLiteral("[mariadb] tạo cơ sở dữ liệu lần đầu…"));
        // A folder that cannot be made is reported by the tool itself.
        QDir().mkpath(dataDir);
        const QStringList initArgs{
            QStringLiteral("--datadir=") + dataDir,
            QStringLiteral("--password=") + config.dbRootPassword,
            QStringLiteral("--port=") + QString::number(config.dbPort),
        };
        // A tool that cannot be run at all (missing, past its time limit, output that is
        // not text) is the database's failure like any other: the operator reads why, and
        // the start sequence ends here instead of dying with the error.
        RunResult init;
        std::optional<QString> initError;
        try {
            init = co_await launcher->run(paths.mariadbInstallDb(), initArgs, std::nullopt, limits.run);
        } catch (const std::exception& e) {
            initError = errorText(e);
        }
        if (initError) {
            db.markFailed(kInitFailed + *initError);
            co_return false;
        }
        if (init.code != 0) {
            db.markFailed(kInitFailed + lastLine(init.output));
            co_return false;
        }
    }

    // The starter outlives this call (the service keeps it); it copies what it needs
    // before the launcher's first suspension.
    co_await db.start([this]() { return launcher->start(paths.mariadbd(), mariadbArgs(config, paths)); });
    if (db.state == ServiceState::failed) {
        co_return false;
    }

    const int port = config.dbPort;
    const bool open = co_await _waitFor(
        [this, port]() { return tcpProbe(QStringLiteral("127.0.0.1"), port); }, limits.databasePort);
    if (!open) {
        db.markFailed(QStringLiteral("MariaDB không mở cổng ") + QString::number(port) +
                      QStringLiteral(" (cổng đang bị chương trình khác dùng?)."));
        co_return false;
    }

    // The root password travels in the client's environment only, never in its arguments.
    // The character set is named because the client otherwise follows the system's locale
    // (Latin-1 under a C locale, the ANSI code page on Windows) and would store a name or a
    // password with Vietnamese letters as different text from the one in the settings.
    const QStringList clientArgs{
        QStringLiteral("-h"),
        QStringLiteral("127.0.0.1"),
        QStringLiteral("-P"),
        QString::number(port),
        QStringLiteral("-u"),
        QStringLiteral("root"),
        QStringLiteral("--default-character-set=utf8mb4"),
        QStringLiteral("--batch"),
        QStringLiteral("-e"),
        provisionSql(config),
    };
    const Env clientEnv{{QStringLiteral("MYSQL_PWD"), config.dbRootPassword}};
    RunResult provision;
    std::optional<QString> provisionError;
    for (int attempt = 1;; ++attempt) {
        try {
            provision = co_await launcher->run(paths.mariadbClient(), clientArgs, clientEnv, limits.run);
        } catch (const std::exception& e) {
            provisionError = errorText(e);
        }
        // A server that has just opened its port may not take connections yet (seen after a
        // crash of the previous run): the client then cannot connect at all. That is asked
        // again a few times while our server is still up; any other answer is final.
        if (provisionError || provision.code == 0 || attempt >= kConnectAttempts ||
            db.state != ServiceState::starting || !cannotConnect(provision.output)) {
            break;
        }
        co_await delay(pollInterval);
    }
    if (provisionError) {
        db.markFailed(kProvisionFailed + *provisionError);
        co_return false;
    }
    if (provision.code != 0) {
        db.markFailed(kProvisionFailed + lastLine(provision.output));
        co_return false;
    }

    db.markRunning();
    // The server may have died while the client talked to something else on its port (a
    // stale server): then the service is failed, and the web server must not start.
    co_return db.state == ServiceState::running;
}

} // namespace marlune
