// Benchmark of the supervision core, run by hand (build/release/bench/bench_supervisor):
//
//   bench_supervisor log [runs]       a child writes 200,000 lines of 80 bytes as fast as it can;
//                                     time until manager.log holds all of them, lines/s, CPU
//                                     time and peak RSS of the manager, and a check of every line
//   bench_supervisor restart [count]  a child that kills itself; time from its end to the first
//                                     output line of its replacement
//   bench_supervisor idle [seconds]   three idle children: RSS and CPU of the manager
//
// Everything goes through the real path: RealLauncher → ManagedService → StackController::_log.
#include "core/stack/stack_controller.h"
#include "core/supervisor/one_shot.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <QCoreApplication>
#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <sys/resource.h>
#include <vector>

using namespace marlune;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

const QString kHelper = QStringLiteral(CHILD_HELPER);

// The exit status of one part. A result type of this file's own keeps QCoro::waitFor's
// coroutine instantiation local, which the sanitizer build of clang 14 needs.
struct Outcome {
    int rc = 0;
};
constexpr int kFloodLines = 200'000;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in KiB (VmRSS, VmHWM, RssAnon, RssFile).
double statusKiB(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(key)) {
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble();
        }
    }
    return -1;
}

double mib(double kib) {
    return kib / 1024.0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0
                     : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Env {
    QTemporaryDir dir;
    InstallPaths paths{OsKind::Linux, dir.filePath("install"), dir.filePath("data")};
    AppConfig config{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")};
    ConfigStore store{paths};
    StackController c{config, paths, store};
};

ManagedService::Starter helperStarter(StackController& c, QStringList arguments) {
    return [&c, arguments] { return c.launcher->start(kHelper, arguments); };
}

// Checks manager.log line by line: every flood line present once, in order, whole, behind a
// time stamp and the service's prefix.
QString verifyLog(const QString& path, int& floodLines) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return QStringLiteral("manager.log missing");
    }
    floodLines = 0;
    int expected = 1;
    int lineNo = 0;
    QByteArray buffer;
    while (!f.atEnd()) {
        buffer = f.readLine();
        ++lineNo;
        if (!buffer.endsWith('\n')) {
            return QStringLiteral("last line without LF");
        }
        const QByteArrayView line(buffer.constData(), buffer.size() - 1);
        // 2025-03-01T08:15:02.118[245] [mariadb] payload
        const qsizetype space = line.indexOf(' ');
        if (!(space == 23 || space == 26) || line[4] != '-' || line[10] != 'T' || line[19] != '.') {
            return QStringLiteral("line %1 has no time stamp: %2")
                .arg(lineNo)
                .arg(QString::fromUtf8(line.first(std::min<qsizetype>(60, line.size()))));
        }
        const QByteArrayView rest = line.sliced(space + 1);
        if (!rest.startsWith(QByteArrayView("[mariadb] "))) {
            return QStringLiteral("line %1 has no prefix").arg(lineNo);
        }
        const QByteArrayView payload = rest.sliced(10);
        if (payload.size() == 79 && payload[7] == ' ') {
            const int seq = payload.first(7).toByteArray().toInt();
            if (seq != expected) {
                return QStringLiteral("line %1: sequence %2, expected %3 (lost, duplicated or reordered)")
                    .arg(lineNo)
                    .arg(seq)
                    .arg(expected);
            }
            const char fill = static_cast<char>('a' + seq % 26);
            for (qsizetype i = 8; i < 79; ++i) {
                if (payload[i] != fill) {
                    return QStringLiteral("line %1 is torn").arg(lineNo);
                }
            }
            ++expected;
            ++floodLines;
        } else if (!payload.startsWith(QByteArrayView("\xc4\x91\xc3\xa3 tho\xc3\xa1t"))) { // "đã thoát"
            return QStringLiteral("line %1 is torn: %2")
                .arg(lineNo)
                .arg(QString::fromUtf8(payload.first(std::min<qsizetype>(60, payload.size()))));
        }
    }
    if (floodLines != kFloodLines) {
        return QStringLiteral("%1 of %2 lines").arg(floodLines).arg(kFloodLines);
    }
    return QString();
}

// Starts a new peak-RSS measurement (Linux: writing 5 to clear_refs resets VmHWM).
void resetPeakRss() {
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly)) {
        f.write("5");
    }
}

QCoro::Task<Outcome> benchLog(int runs) {
    std::printf("Log pipeline: a child writes %d lines of 80 bytes as fast as it can\n", kFloodLines);
    std::printf("  RSS before: %.1f MiB\n", mib(statusKiB("VmRSS")));
    std::vector<double> times;
    std::vector<double> cpus;
    bool allGood = true;
    for (int run = 1; run <= runs; ++run) {
        Env env;
        StackController& c = env.c;
        int seen = 0;
        SteadyClock::time_point done{};
        bool finished = false;
        QObject::connect(&c, &StackController::logEvent, &c, [&](const QString& line) {
            if (line.size() == 89 && ++seen == kFloodLines) {
                // Runs after this turn's write to manager.log; flushLog() makes sure of it.
                QTimer::singleShot(0, &c, [&] {
                    c.flushLog();
                    done = SteadyClock::now();
                    finished = true;
                });
            }
        });
        const double rss0 = statusKiB("VmRSS");
        resetPeakRss();
        const double cpu0 = cpuSeconds();
        const auto t0 = SteadyClock::now();
        co_await c.db.start(helperStarter(c, {"flood", QString::number(kFloodLines)}));
        while (!finished) {
            co_await delay(1ms);
        }
        const double cpu = cpuSeconds() - cpu0;
        const double secs = std::chrono::duration<double>(done - t0).count();
        const double peak = statusKiB("VmHWM");
        const double rss1 = statusKiB("VmRSS");
        // Let the exit line come in, then check the file.
        while (c.db.state != ServiceState::failed) {
            co_await delay(1ms);
        }
        c.flushLog();
        int count = 0;
        const QString problem = verifyLog(env.paths.managerLog(), count);
        allGood = allGood && problem.isEmpty();
        std::printf(
            "  run %d: %.3f s, %.0f lines/s, manager CPU %.3f s, RSS %.1f → peak %.1f → %.1f MiB, %s\n", run,
            secs, kFloodLines / secs, cpu, mib(rss0), mib(peak), mib(rss1),
            problem.isEmpty() ? "all 200000 lines whole and in order" : qPrintable(problem));
        times.push_back(secs);
        cpus.push_back(cpu);
    }
    std::printf("  median: %.3f s (%.0f lines/s), best %.3f s, manager CPU median %.3f s\n", median(times),
                kFloodLines / median(times), *std::min_element(times.begin(), times.end()), median(cpus));
    std::printf("  RSS at the end: %.1f MiB\n", mib(statusKiB("VmRSS")));
    std::printf("  reference: supervisord 0.125 s (raw bytes), pm2 0.254 s / 0.98 s with time stamps\n");
    co_return Outcome{allGood ? 0 : 1};
}

QCoro::Task<Outcome> benchRestart(int count) {
    std::printf("Restart latency: a child that ends itself by SIGKILL, %d restarts\n", count);
    Env env;
    StackController& c = env.c;
    ManagedService& svc = c.web; // restarts on exit
    svc.maxRestarts = count + 10;
    std::vector<double> fromCrash; // the child's last moment → replacement's first line
    std::vector<double> fromExit;  // the manager sees the exit → replacement's first line
    long long crashNs = 0;
    SteadyClock::time_point exitSeen{};
    bool awaitingFirst = false;
    int restarts = 0;
    svc.onLine = [&](const QString& line) {
        const auto now = SteadyClock::now();
        if (line.startsWith(QStringLiteral("đã thoát"))) {
            exitSeen = now;
            awaitingFirst = true;
            return;
        }
        if (line.startsWith(QStringLiteral("up "))) {
            if (awaitingFirst && crashNs > 0) {
                const double nowNs = static_cast<double>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
                fromCrash.push_back((nowNs - static_cast<double>(crashNs)) / 1e6);
                fromExit.push_back(std::chrono::duration<double, std::milli>(now - exitSeen).count());
                ++restarts;
            }
            awaitingFirst = false;
        } else if (line.startsWith(QStringLiteral("stamp "))) {
            crashNs = line.mid(6).toLongLong();
        }
    };
    // First line "up", then after 3 ms a monotonic stamp and the end by SIGKILL.
    co_await svc.start(helperStarter(c, {"out", "up \\n", "sleep", "3", "stamp", "signal", "9"}));
    while (restarts < count && svc.state != ServiceState::failed) {
        co_await delay(5ms);
    }
    co_await svc.stop();
    std::printf("  child's end → first line of the replacement: median %.2f ms, p90 %.2f ms, max %.2f ms\n",
                median(fromCrash), percentile(fromCrash, 0.9),
                fromCrash.empty() ? 0 : *std::max_element(fromCrash.begin(), fromCrash.end()));
    std::printf("  exit seen by the manager → first line: median %.2f ms\n", median(fromExit));
    std::printf("  reference: pm2 22 ms, supervisord 54 ms (median)\n");
    co_return Outcome{0};
}

QCoro::Task<Outcome> benchIdle(int seconds) {
    std::printf("Idle footprint: the controller with three idle children, %d s\n", seconds);
    Env env;
    StackController& c = env.c;
    co_await c.db.start(helperStarter(c, {"hang"}));
    co_await c.web.start(helperStarter(c, {"hang"}));
    co_await c.tunnel.start(helperStarter(c, {"hang"}));
    co_await delay(1s);
    const double cpu0 = cpuSeconds();
    const auto t0 = SteadyClock::now();
    co_await delay(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    std::printf("  RSS %.1f MiB (anonymous %.1f MiB, file-backed %.1f MiB), CPU %.3f %% (%.4f s in %.1f s)\n",
                mib(statusKiB("VmRSS")), mib(statusKiB("RssAnon")), mib(statusKiB("RssFile")),
                100.0 * cpu / wall, cpu, wall);
    std::printf("  reference: supervisord 30.7 MiB RSS, 0.04 %% CPU\n");
    co_await c.stopAll();
    co_return Outcome{0};
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    const int n = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;
    if (mode == "log") {
        return QCoro::waitFor(benchLog(n > 0 ? n : 5)).rc;
    }
    if (mode == "restart") {
        return QCoro::waitFor(benchRestart(n > 0 ? n : 200)).rc;
    }
    if (mode == "idle") {
        return QCoro::waitFor(benchIdle(n > 0 ? n : 10)).rc;
    }
    // Each part in a fresh process, so that one's memory does not count for the next.
    int rc = 0;
    for (const char* part : {"log", "restart", "idle"}) {
        std::fflush(stdout);
        rc |= QProcess::execute(QCoreApplication::applicationFilePath(), {QString::fromLatin1(part)});
    }
    return rc;
}
