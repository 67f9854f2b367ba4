// How the database takes its stops, run by hand against the real MariaDB of an install folder
// (scripts/prepare-tests.sh BUILD_DIR assembles one in BUILD_DIR/test-install):
//
//   bench_database_stop [cycles] [install folder]
//
// Two ways of stopping, each over `cycles` stop/start cycles (10 by default) on a data folder
// of its own: "kill" (the server is killed, as every stop did before) and "shutdown" (the
// stop asks the server to SHUTDOWN first, as it does now). In every cycle a client keeps
// adding accounts, grants and rows while the stop comes. After each restart the benchmark
// counts what the client had been told was done and is missing (rows, accounts, grants),
// runs CHECK TABLE … EXTENDED over every table of the mysql schema, and times the start
// (from startDatabase to the database running). It prints the figures; it asserts nothing.
//
// Everything goes through the real path: StackController::startDatabase and the db
// service's stop, with the real launcher.
#include "core/stack/stack_controller.h"
#include "core/supervisor/one_shot.h"
#include "core/supervisor/real_launcher.h"
#include "platform/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <QCoreApplication>
#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <unistd.h>
#include <vector>

using namespace marlune;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A result type of this file's own keeps QCoro::waitFor's instantiation local (clang 14's
// sanitizer build needs that).
struct Outcome {
    int rc = 0;
};

struct Figures {
    int cycles = 0;
    int startFailures = 0;
    int heals = 0;
    qint64 acked = 0; // additions the client was told were done, over all cycles
    qint64 rowsLost = 0;
    qint64 accountsLost = 0;
    qint64 grantsLost = 0;
    int checksNotOk = 0; // CHECK TABLE rows that were not "status OK", over all restarts
    QStringList checkProblems;
    std::vector<double> startMs;
    std::vector<double> stopMs;
};

double msSince(SteadyClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int freePort() {
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, 0) ? s.serverPort() : 0;
}

// One statement run to completion as root; the output, tab-separated, without headers.
QCoro::Task<RunResult> sql(StackController* c, QString statements) {
    const QStringList args{"-h", "127.0.0.1", "-P",      QString::number(c->config.dbPort),
                           "-u", "root",      "--batch", "--skip-column-names"};
    RunControl control;
    control.input = std::move(statements);
    const std::shared_ptr<ProcessLauncher> launcher = c->launcher;
    co_return co_await launcher->run(c->paths.mariadbClient(), args,
                                     Env{{"MYSQL_PWD", c->config.dbRootPassword}}, 60s, std::nullopt,
                                     control);
}

qint64 number(const RunResult& r) {
    return r.output.trimmed().toLongLong();
}

// A client that adds accounts, grants and rows from `first` on, one of each per step, and
// says the number of every step that the server confirmed.
struct Workload {
    std::shared_ptr<RunningProcess> process;
    std::shared_ptr<qint64> acked = std::make_shared<qint64>(0);
};

QCoro::Task<Workload> startWorkload(StackController* c, QString scriptDir, qint64 first) {
    QString script;
    for (qint64 n = first; n < first + 20'000; ++n) {
        script += QStringLiteral("CREATE USER IF NOT EXISTS 'bench_u%1'@'127.0.0.1' IDENTIFIED BY 'x';"
                                 "GRANT SELECT ON `pos`.* TO 'bench_u%1'@'127.0.0.1';"
                                 "INSERT IGNORE INTO pos.bench_rows VALUES (%1);SELECT %1;\n")
                      .arg(n);
    }
    const QString file = scriptDir + QStringLiteral("/workload.sql");
    QFile out(file);
    out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    out.write(script.toUtf8());
    out.close();
    Workload w;
    const QStringList args{"-h",
                           "127.0.0.1",
                           "-P",
                           QString::number(c->config.dbPort),
                           "-u",
                           "root",
                           "--batch",
                           "--skip-column-names",
                           "--unbuffered",
                           "-e",
                           "source " + file};
    const std::shared_ptr<ProcessLauncher> launcher = c->launcher;
    w.process = co_await launcher->start(c->paths.mariadbClient(), args,
                                         Env{{"MYSQL_PWD", c->config.dbRootPassword}});
    QObject::connect(w.process.get(), &RunningProcess::line, w.process.get(),
                     [acked = w.acked](const QString& l) {
                         bool ok = false;
                         const qint64 n = l.trimmed().toLongLong(&ok);
                         if (ok) {
                             *acked = n;
                         }
                     });
    co_return w;
}

QCoro::Task<bool> startAndTime(StackController* c, Figures* f) {
    const auto t0 = SteadyClock::now();
    const std::size_t logBefore = c->logLines.size();
    bool up = false;
    try {
        up = co_await c->startDatabase();
    } catch (...) {
        up = false;
    }
    f->startMs.push_back(msSince(t0));
    if (std::any_of(c->logLines.begin() + qsizetype(std::min(logBefore, c->logLines.size())),
                    c->logLines.end(),
                    [](const QString& l) { return l.contains(QStringLiteral("đang tự sửa")); })) {
        ++f->heals;
    }
    if (!up) {
        ++f->startFailures;
        std::printf("    start failed: %s\n", qPrintable(c->db.lastError.value_or(QStringLiteral("?"))));
    }
    co_return up;
}

QCoro::Task<void> checkAfterRestart(StackController* c, Figures* f, qint64 first, qint64 acked) {
    // What the client was told is done in this cycle (steps first..acked) must be there.
    if (acked >= first) {
        const QString range = QStringLiteral("BETWEEN %1 AND %2").arg(first).arg(acked);
        const QString mine =
            QStringLiteral("User LIKE 'bench\\_u%' AND CAST(SUBSTRING(User, 8) AS UNSIGNED) ") + range;
        const qint64 expected = acked - first + 1;
        const qint64 rows =
            number(co_await sql(c, "SELECT COUNT(*) FROM pos.bench_rows WHERE n " + range + ";"));
        const qint64 accounts =
            number(co_await sql(c, "SELECT COUNT(*) FROM mysql.global_priv WHERE " + mine + ";"));
        const qint64 grants = number(co_await sql(c, "SELECT COUNT(*) FROM mysql.db WHERE " + mine + ";"));
        f->rowsLost += std::max<qint64>(0, expected - rows);
        f->accountsLost += std::max<qint64>(0, expected - accounts);
        f->grantsLost += std::max<qint64>(0, expected - grants);
    }

    const RunResult tables = co_await sql(
        c, QStringLiteral(
               "SELECT GROUP_CONCAT(CONCAT('mysql.`', table_name, '`')) FROM information_schema.tables "
               "WHERE table_schema = 'mysql' AND table_type = 'BASE TABLE';"));
    const RunResult check = co_await sql(c, "CHECK TABLE " + tables.output.trimmed() + " EXTENDED;");
    for (const QString& row : check.output.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList cols = row.split(u'\t');
        if (cols.size() >= 4 && !(cols[2] == u"status" && cols[3] == u"OK")) {
            ++f->checksNotOk;
            if (f->checkProblems.size() < 5) {
                f->checkProblems << row;
            }
        }
    }
}

QCoro::Task<Outcome> runMode(QString install, bool shutdownFirst, int cycles, Figures* f) {
    QTemporaryDir tmp;
    const InstallPaths paths(OsKind::Linux, install, tmp.filePath("data"));
    ConfigStore store(paths);
    AppConfig config(QStringLiteral("app-pass"), QStringLiteral("root-pass"), QStringLiteral("token"));
    config.dbPort = freePort();
    StackController c(config, paths, store);
    auto launcher = std::make_shared<RealLauncher>();
    launcher->childSetup = [] {
        platform::prepareChildProcess();
        ::setpgid(0, 0);
    };
    launcher->endTree = [](qint64 pid, bool force) { platform::endProcessGroup(pid, force); };
    c.launcher = launcher;
    if (!shutdownFirst) {
        c.db.askToEnd = nullptr; // every stop kills the server, as before
    }

    // The first creation is not counted: only restarts are.
    Figures creation;
    const bool created = co_await startAndTime(&c, &creation);
    if (!created) {
        co_return Outcome{1};
    }
    co_await sql(&c, QStringLiteral("CREATE TABLE pos.bench_rows (n BIGINT PRIMARY KEY) ENGINE=InnoDB;"));

    qint64 next = 1;
    for (int i = 0; i < cycles; ++i) {
        const Workload w = co_await startWorkload(&c, tmp.path(), next);
        co_await delay(std::chrono::milliseconds(300 + 37 * i)); // the stop lands anywhere in a step
        const auto t0 = SteadyClock::now();
        co_await c.db.stop();
        f->stopMs.push_back(msSince(t0));
        co_await w.process->exitCode();
        const qint64 acked = *w.acked;
        ++f->cycles;
        f->acked += std::max<qint64>(0, acked - next + 1);

        const bool up = co_await startAndTime(&c, f);
        if (!up) {
            break;
        }
        co_await checkAfterRestart(&c, f, next, acked);
        const qint64 highest =
            number(co_await sql(&c, QStringLiteral("SELECT COALESCE(MAX(n), 0) FROM pos.bench_rows;")));
        next = std::max(acked, highest) + 1;
    }
    co_await c.db.stop();
    co_return Outcome{0};
}

void print(const char* mode, const Figures& f) {
    std::printf("%-9s cycles %d, confirmed additions %lld: lost rows %lld, accounts %lld, grants %lld; "
                "CHECK TABLE not OK %d; self-repairs %d; failed starts %d\n",
                mode, f.cycles, static_cast<long long>(f.acked), static_cast<long long>(f.rowsLost),
                static_cast<long long>(f.accountsLost), static_cast<long long>(f.grantsLost), f.checksNotOk,
                f.heals, f.startFailures);
    std::printf("%-9s start to running: median %.0f ms, p90 %.0f ms, max %.0f ms; stop: median %.0f ms, max "
                "%.0f ms\n",
                mode, percentile(f.startMs, 0.5), percentile(f.startMs, 0.9), percentile(f.startMs, 1.0),
                percentile(f.stopMs, 0.5), percentile(f.stopMs, 1.0));
    for (const QString& p : f.checkProblems) {
        std::printf("%-9s   %s\n", mode, qPrintable(p));
    }
}

QCoro::Task<Outcome> runAll(QString install, int cycles) {
    Figures kill;
    Figures shutdown;
    const Outcome a = co_await runMode(install, false, cycles, &kill);
    print("kill", kill);
    std::fflush(stdout);
    const Outcome b = co_await runMode(install, true, cycles, &shutdown);
    print("shutdown", shutdown);
    co_return Outcome{a.rc | b.rc};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const int cycles = args.value(0, QStringLiteral("10")).toInt();
    QString install = args.value(1, qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR"));
    if (install.isEmpty() || !QFileInfo::exists(install + "/runtime/mariadb/bin/mariadbd") || cycles <= 0) {
        std::fprintf(stderr, "usage: bench_database_stop [cycles] [install folder with runtime/mariadb]\n"
                             "(scripts/prepare-tests.sh BUILD_DIR makes BUILD_DIR/test-install)\n");
        return 2;
    }
    std::printf("bench_database_stop: %d stop/start cycles per way, client adding accounts, grants and rows "
                "during each stop\n",
                cycles);
    return QCoro::waitFor(runAll(install, cycles)).rc;
}
