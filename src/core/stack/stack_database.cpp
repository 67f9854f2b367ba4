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
    const std::shared_ptr<Operation> op = _operation();
    if (_overtaken(*op)) {
        co_return false;
    }
    const QString dataDir = paths.dbDataDir();

    if (isFirstRun(dataDir)) {
        _log(QStringLiteral("[mariadb] tạo cơ sở dữ liệu lần đầu…"));
        // The files are made in a folder of their own and put in place only when complete:
        // an interrupted first run never leaves a half-made data folder that every later
        // start would take for a finished one. What an earlier interrupted run left is
        // incomplete and goes. A folder that cannot be made is reported by the tool itself.
        const QString initDir = paths.dbInitDir();
        QDir(initDir).removeRecursively();
        QDir().mkpath(initDir);
        const QStringList initArgs{
            QStringLiteral("--datadir=") + initDir,
            QStringLiteral("--password=") + config.dbRootPassword,
            QStringLiteral("--port=") + QString::number(config.dbPort),
        };
        // A tool that cannot be run at all (missing, past its time limit, output that is
        // not text) is the database's failure like any other: the operator reads why, and
        // the start sequence ends here instead of dying with the error.
        RunResult init;
        std::optional<QString> initError;
        bool calledOff = false;
        try {
            RunControl control;
            control.cancel = op->cancel;
            control.killAtLimit = true;
            init = co_await launcher->run(paths.mariadbInstallDb(), initArgs, std::nullopt, limits.run,
                                          std::nullopt, control);
        } catch (const RunCancelled&) {
            calledOff = true;
        } catch (const std::exception& e) {
            initError = errorText(e);
        }
        if (calledOff || _overtaken(*op)) {
            QDir(initDir).removeRecursively();
            co_return false;
        }
        if (initError || init.code != 0) {
            QDir(initDir).removeRecursively();
            db.markFailed(kInitFailed + (initError ? *initError : lastLine(init.output)));
            co_return false;
        }
        // An empty data folder (also a first run) gives way to the new one.
        if (QFileInfo(dataDir).isDir()) {
            QDir().rmdir(dataDir);
        }
        if (!QDir().rename(initDir, dataDir)) {
            db.markFailed(kInitFailed +
                          QStringLiteral("không đổi tên được %1 thành %2").arg(initDir, dataDir));
            co_return false;
        }
    }

    // The starter outlives this call (the service keeps it); it copies what it needs
    // before the launcher's first suspension.
    co_await db.start([this]() { return launcher->start(paths.mariadbd(), mariadbArgs(config, paths)); });
    if (_overtaken(*op) || db.state == ServiceState::failed) {
        co_return false;
    }

    const int port = config.dbPort;
    const bool open = co_await _waitFor(
        [this, port]() { return tcpProbe(QStringLiteral("127.0.0.1"), port); }, limits.databasePort);
    if (_overtaken(*op)) {
        co_return false;
    }
    if (!open) {
        db.markFailed(QStringLiteral("MariaDB không mở cổng ") + QString::number(port) +
                      QStringLiteral(" (cổng đang bị chương trình khác dùng?)."));
        co_return false;
    }

    // The root password travels in the client's environment only, and the statements (with
    // the application's password) on its standard input: neither is ever on a command line.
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
    };
    const Env clientEnv{{QStringLiteral("MYSQL_PWD"), config.dbRootPassword}};
    RunControl control;
    control.input = provisionSql(config);
    control.cancel = op->cancel;
    RunResult provision;
    std::optional<QString> provisionError;
    for (int attempt = 1;; ++attempt) {
        bool calledOff = false;
        try {
            provision = co_await launcher->run(paths.mariadbClient(), clientArgs, clientEnv, limits.run,
                                               std::nullopt, control);
        } catch (const RunCancelled&) {
            calledOff = true;
        } catch (const std::exception& e) {
            provisionError = errorText(e);
        }
        if (calledOff || _overtaken(*op)) {
            co_return false;
        }
        // A server that has just opened its port may not take connections yet (seen after a
        // crash of the previous run): the client then cannot connect at all. That is asked
        // again a few times while our server is still up; any other answer is final.
        if (provisionError || provision.code == 0 || attempt >= kConnectAttempts ||
            db.state != ServiceState::starting || !cannotConnect(provision.output)) {
            break;
        }
        const bool goOn = co_await _pause(op, pollInterval);
        if (!goOn) {
            co_return false;
        }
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
