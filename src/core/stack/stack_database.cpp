#include "core/env/env_builder.h"
#include "core/stack/stack_controller.h"
#include "core/supervisor/one_shot.h"

#include <exception>
#include <optional>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>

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
const QString kHealFailed = QStringLiteral("MariaDB không khởi động được dù đã thử sửa các bảng hệ thống: ");
const QString kHealing =
    QStringLiteral("[mariadb] Bảng hệ thống của MariaDB bị hỏng (thường do mất điện hoặc "
                   "máy bị tắt ngang): đang tự sửa…");
const QString kHealed = QStringLiteral("[mariadb] Đã sửa xong các bảng hệ thống của MariaDB.");

// Words of the server and the client that mean a table needs a repair.
bool speaksOfDamage(const QString& line) {
    static const QRegularExpression damage(
        QStringLiteral("crashed|corrupt|wrong checksum|Incorrect key file|try to repair"),
        QRegularExpression::CaseInsensitiveOption);
    return damage.match(line).hasMatch();
}

// The tables of the mysql schema that `text` names as damaged. The server names them by
// path ('./mysql/global_priv' or './mysql/global_priv.MAI'); the client, while it changes
// accounts (which live in the mysql schema), by their bare name ("Index for table
// 'global_priv' is corrupt") when `bareMeansMysql`.
QStringList damagedMysqlTables(const QString& text, bool bareMeansMysql) {
    static const QRegularExpression byPath(
        QStringLiteral(R"('(?:\.[/\\])?mysql[/\\]([A-Za-z0-9_]+)(?:\.MA[ID])?')"));
    static const QRegularExpression bare(
        QStringLiteral(R"((?:Index for table|Table|for table) '([A-Za-z0-9_]+)(?:\.MA[ID])?')"));
    QStringList tables;
    for (const QString& line : text.split(u'\n')) {
        if (!speaksOfDamage(line)) {
            continue;
        }
        auto it = byPath.globalMatch(line);
        while (it.hasNext()) {
            tables << it.next().captured(1);
        }
        if (bareMeansMysql) {
            auto b = bare.globalMatch(line);
            while (b.hasNext()) {
                tables << b.next().captured(1);
            }
        }
    }
    tables.removeDuplicates();
    return tables;
}

// `REPAIR TABLE` of the given tables of the mysql schema (names as found on disk).
QString repairStatement(const QStringList& tables) {
    QStringList quoted;
    for (const QString& t : tables) {
        quoted << QStringLiteral("mysql.`") + QString(t).remove(u'`') + u'`';
    }
    return QStringLiteral("REPAIR TABLE ") + quoted.join(QStringLiteral(", ")) + QStringLiteral(";\n");
}

QCoro::Task<bool> yes() {
    co_return true;
}

} // namespace

void StackController::_databaseLine(const QString& line) {
    if (line.contains(QStringLiteral("Aria recovery failed"))) {
        dbTrouble_.recoveryFailed = true;
        dbTrouble_.line = line;
    }
    const QStringList tables = damagedMysqlTables(line, false);
    if (!tables.isEmpty()) {
        dbTrouble_.tables << tables;
        dbTrouble_.tables.removeDuplicates();
        if (!dbTrouble_.recoveryFailed) {
            dbTrouble_.line = line;
        }
    }
}

QCoro::Task<RunResult> StackController::_runAsRoot(int port, QString input, std::chrono::milliseconds limit,
                                                   std::shared_ptr<CancelToken> cancel) {
    // The root password travels in the client's environment only, and the statements on
    // its standard input: neither is ever on a command line. The character set is named
    // because the client otherwise follows the system's locale (Latin-1 under a C locale,
    // the ANSI code page on Windows) and would store a name or a password with Vietnamese
    // letters as different text from the one in the settings.
    const QStringList args{
        QStringLiteral("-h"),
        QStringLiteral("127.0.0.1"),
        QStringLiteral("-P"),
        QString::number(port),
        QStringLiteral("-u"),
        QStringLiteral("root"),
        QStringLiteral("--default-character-set=utf8mb4"),
        QStringLiteral("--batch"),
    };
    const Env env{{QStringLiteral("MYSQL_PWD"), config.dbRootPassword}};
    RunControl control;
    control.input = std::move(input);
    control.cancel = std::move(cancel);
    control.killAtLimit = true;
    const std::shared_ptr<ProcessLauncher> with = launcher;
    co_return co_await with->run(paths.mariadbClient(), args, env, limit, std::nullopt, control);
}

QCoro::Task<bool> StackController::_askDatabaseToEnd(std::shared_ptr<RunningProcess> child,
                                                     std::chrono::milliseconds limit) {
    // Only a server that finished starting takes root's login: one that is still being
    // created, starting or provisioned is killed as before.
    if (!child || dbReady_.lock() != child) {
        co_return false;
    }
    try {
        const RunResult result =
            co_await _runAsRoot(dbPortInUse_, QStringLiteral("SHUTDOWN;\n"), limit, nullptr);
        // A server that goes down under the statement may drop the connection before it answers.
        co_return result.code == 0 || lastLine(result.output).startsWith(QStringLiteral("ERROR 2013"));
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<std::optional<QString>> StackController::_healAria(std::shared_ptr<Operation> op,
                                                               QStringList* tables) {
    QPointer<StackController> self(this);
    const QString dataDir = paths.dbDataDir();
    // The logs are moved, never deleted: beside the data folder, in a folder of the hour.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = paths.join({paths.dataDir(), QStringLiteral("mariadb-aria-log-") + stamp});
    for (int n = 2; QFileInfo::exists(aside); ++n) {
        aside = paths.join({paths.dataDir(), QStringLiteral("mariadb-aria-log-%1-%2").arg(stamp).arg(n)});
    }
    if (!QDir().mkpath(aside)) {
        co_return QStringLiteral("không tạo được thư mục ") + aside;
    }
    const QStringList logs = QDir(dataDir).entryList(
        {QStringLiteral("aria_log.*"), QStringLiteral("aria_log_control")}, QDir::Files);
    for (const QString& name : logs) {
        if (!QFile::rename(QDir(dataDir).filePath(name), QDir(aside).filePath(name))) {
            co_return QStringLiteral("không chuyển được %1 sang %2").arg(name, aside);
        }
    }
    _log(QStringLiteral("[mariadb] đã chuyển nhật ký Aria (%1) sang %2")
             .arg(logs.join(QStringLiteral(", ")), aside));

    const QDir mysqlDir(QDir(dataDir).filePath(QStringLiteral("mysql")));
    QStringList files;
    tables->clear();
    for (const QFileInfo& f : mysqlDir.entryInfoList({QStringLiteral("*.MAI")}, QDir::Files, QDir::Name)) {
        files << QDir::toNativeSeparators(f.absoluteFilePath());
        *tables << f.completeBaseName();
    }
    RunResult check;
    try {
        RunControl control;
        control.cancel = op->cancel;
        control.killAtLimit = true;
        const std::shared_ptr<ProcessLauncher> with = launcher;
        check = co_await with->run(paths.ariaChk(), QStringList{QStringLiteral("-r")} + files, std::nullopt,
                                   limits.run, std::nullopt, control);
    } catch (const std::exception& e) {
        co_return QStringLiteral("aria_chk: ") + errorText(e);
    }
    if (!self) {
        co_return std::nullopt;
    }
    if (check.code != 0) {
        const QString why = lastLine(check.output);
        _log(QStringLiteral("[mariadb] aria_chk -r thất bại (mã %1): %2").arg(check.code).arg(why));
        co_return why.isEmpty() ? QStringLiteral("aria_chk (mã %1)").arg(check.code) : why;
    }
    _log(QStringLiteral("[mariadb] aria_chk -r: đã sửa %1 bảng của mysql.").arg(files.size()));
    co_return std::nullopt;
}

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

    // A server that ends during its start over damaged system tables (what a killed server
    // or a power cut can leave) is healed once: the Aria logs go aside, aria_chk repairs
    // the mysql tables, and the server starts again. A second such end is final.
    bool healed = false;
    QStringList healedTables;
    const int port = config.dbPort;
    for (;;) {
        dbTrouble_ = {};
        // The start ends a server that still runs first; one that finished starting is asked
        // to shut down, on its own port: the ready marker and the port go only after it.
        // The starter outlives this call (the service keeps it); it copies what it needs
        // before the launcher's first suspension.
        co_await db.start([this]() { return launcher->start(paths.mariadbd(), mariadbArgs(config, paths)); });
        dbReady_.reset();
        dbPortInUse_ = port;
        if (_overtaken(*op) || db.state == ServiceState::failed) {
            co_return false;
        }
        // The wait ends early only when the server has ended over damage it named; the
        // service stays starting meanwhile (endTakenOver), through the healing below.
        const auto endedOverDamage = [this] { return !db.process && dbTrouble_.seen(); };
        dbAwaitingPort_ = true;
        const bool open = co_await _waitFor(
            [this, port, endedOverDamage]() {
                return endedOverDamage() ? yes() : tcpProbe(QStringLiteral("127.0.0.1"), port);
            },
            limits.databasePort);
        dbAwaitingPort_ = false;
        if (_overtaken(*op)) {
            co_return false;
        }
        if (endedOverDamage()) {
            if (healed) {
                db.markFailed(kHealFailed + dbTrouble_.line.trimmed());
                co_return false;
            }
            healed = true;
            _log(kHealing);
            const std::optional<QString> failure = co_await _healAria(op, &healedTables);
            if (_overtaken(*op)) {
                co_return false;
            }
            if (failure) {
                db.markFailed(kHealFailed + *failure);
                co_return false;
            }
            continue;
        }
        if (!open) {
            db.markFailed(QStringLiteral("MariaDB không mở cổng ") + QString::number(port) +
                          QStringLiteral(" (cổng đang bị chương trình khác dùng?)."));
            co_return false;
        }
        break;
    }

    // Tables repaired by aria_chk belong to the new Aria log only once the server has
    // rewritten them (otherwise it takes them for tables of another system): that comes
    // first, with the provisioning.
    QString statements = provisionSql(config);
    if (!healedTables.isEmpty()) {
        statements = repairStatement(healedTables) + statements;
    }
    bool repaired = healed;
    RunResult provision;
    std::optional<QString> provisionError;
    for (int attempt = 1;; ++attempt) {
        bool calledOff = false;
        provisionError.reset();
        try {
            provision = co_await _runAsRoot(port, statements, limits.run, op->cancel);
        } catch (const RunCancelled&) {
            calledOff = true;
        } catch (const std::exception& e) {
            provisionError = errorText(e);
        }
        if (calledOff || _overtaken(*op)) {
            co_return false;
        }
        if (!provisionError && provision.code != 0 && db.state == ServiceState::starting && !repaired) {
            // A system table the server names crashed or corrupt while it runs (a clean
            // stop does not mend an index that a power cut damaged): REPAIR TABLE, then
            // provision again, once.
            QStringList tables = damagedMysqlTables(provision.output, true);
            tables << dbTrouble_.tables;
            tables.removeDuplicates();
            if (!tables.isEmpty()) {
                repaired = true;
                _log(kHealing);
                _log(QStringLiteral("[mariadb] REPAIR TABLE %1")
                         .arg(QStringLiteral("mysql.") + tables.join(QStringLiteral(", mysql."))));
                statements = repairStatement(tables) + provisionSql(config);
                dbTrouble_.tables.clear();
                continue;
            }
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
    if (db.state != ServiceState::running) {
        co_return false;
    }
    dbReady_ = db.process;
    if (repaired) {
        _log(kHealed);
    }
    co_return true;
}

} // namespace marlune
