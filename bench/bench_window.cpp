// Benchmark of the window, run by hand (build/release/bench/bench_window):
//
//   bench_window refresh [runs]   one refresh of the overview with the stack running (all
//                                 green, public address, two LAN cards) and of the log view
//                                 holding 1,000 lines: unchanged (the usual tick), with one
//                                 change, and with the event loop's layout and painting
//                                 that follow (only what changed is drawn again)
//   bench_window idle [seconds]   the real program with its window on a private X display
//                                 (Xvfb) and the real stack (MariaDB, the web server, the
//                                 agent stand-in): CPU over the idle period and RSS
//
// `idle` needs the install folder of the end-to-end tests (scripts/prepare-tests.sh
// build/release): MARLUNE_TEST_INSTALL_DIR, else build/release/test-install.
#include "e2e/stand_in_install.h"
#include "ui/home_page.h"
#include "ui/log_page.h"
#include "ui/overview_page.h"
#include "ui/theme.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

using namespace marlune;
using Clock = std::chrono::steady_clock;

namespace {

// Median and 95th percentile of a set of timings, in milliseconds; both stay 0 when there were no
// timings.
struct Figures {
    double median = 0;
    double p95 = 0;
};

// Sorts its own copy, so the caller's order does not matter. The median is the element at size/2,
// which for an even count is the upper of the two middle ones. The p95 index is size*95/100, kept
// within the last index: 2000 runs give indices 1000 and 1900, and 10 runs give 5 and 9.
Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        return {};
    }
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

// Each call gets its run index, so a body can alternate between two states. Each call is timed
// alone on the steady clock and counts only what runs inside `f`, such as any event processing the
// body does itself.
template <typename F> Figures timeEach(int runs, F&& f) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f(i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    return figures(std::move(ms));
}

// The label is padded to 58 columns so the figures of all lines sit in one column.
void print(const char* what, Figures f) {
    std::printf("  %-58s median %7.3f ms   p95 %7.3f ms\n", what, f.median, f.p95);
}

// No process is started. The three services are marked running by hand, and the log is filled
// through `_log`, so the overview shows a running stack without one. The function always returns
// 0.
int refresh(int runs) {
    ui::applyTheme(*qApp);
    QTemporaryDir dir;
    InstallPaths paths(OsKind::Linux, dir.filePath("install"), dir.filePath("data"));
    AppConfig config(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("tok3n"));
    ConfigStore store(paths);
    StackController controller(config, paths, store);
    for (ManagedService* s : {&controller.db, &controller.web, &controller.tunnel}) {
        s->state = ServiceState::running;
    }
    controller.setPublicUrl(QStringLiteral("https://ca-phe-sang.ngrok-free.dev"));
    for (int i = 0; i < 1000; ++i) {
        controller._log(QStringLiteral("[web] GET /api/orders?page=%1 200 12 ms — bàn số %1").arg(i));
    }
    ui::UiContext context;
    context.controller = &controller;
    context.lanAddresses = [] { return QStringList{"192.168.1.20", "10.0.0.5"}; };
    context.refreshInterval = std::chrono::hours(1); // refreshes are called here, not by the timer

    // A 1280×662 window that is shown. Refresh and paint work on real widgets even on the
    // offscreen platform.
    ui::HomePage home(context);
    home.resize(1280, 662);
    home.show();
    // Lets the show, the first layout and the first painting be handled before timing starts, so
    // the first timed run does not pay for them.
    QApplication::processEvents();
    QApplication::processEvents();
    auto* overview = qobject_cast<ui::OverviewPage*>(home.currentPage());

    std::printf("Refresh, %d runs each (%s platform)\n", runs, qPrintable(QGuiApplication::platformName()));
    print("overview, stack running, nothing changed", timeEach(runs, [&](int) { home.refresh(); }));
    // On odd runs the note is set and on even runs it is cleared. Each refresh therefore sees a
    // value different from the one before it and must update the page.
    print("overview, the tunnel's note changes each time", timeEach(runs, [&](int i) {
              controller.tunnelNote =
                  (i % 2) ? std::optional<QString>(QStringLiteral("ghi chú")) : std::nullopt;
              home.refresh();
          }));
    // The processEvents call inside the timed body adds the layout and painting that the refresh
    // posted. The gap to the previous line is therefore the cost of drawing only what changed.
    print("overview, a change, then the loop's layout and painting", timeEach(runs, [&](int i) {
              controller.tunnelNote =
                  (i % 2) ? std::optional<QString>(QStringLiteral("ghi chú")) : std::nullopt;
              home.refresh();
              QApplication::processEvents();
          }));
    // repaint() paints the whole widget at once, which gives a scale for the partial paints above.
    print("overview, whole window painted (for scale)", timeEach(runs, [&](int) { home.repaint(); }));
    static_cast<void>(overview);

    // Switches to the log page and lets its first layout and painting happen before the log
    // timings.
    home.select(ui::HomePage::logs);
    QApplication::processEvents();
    print("log view, 1,000 lines, nothing new", timeEach(runs, [&](int) { home.refresh(); }));
    // Every run adds one line. The log therefore grows past 1,000 lines over the runs, and each
    // refresh has exactly one new line to show.
    print("log view, 1,000 lines, one new line each time", timeEach(runs, [&](int i) {
              controller._log(QStringLiteral("[mariadb] dòng mới %1").arg(i));
              home.refresh();
          }));
    print("log view, one new line, then the loop's layout and painting", timeEach(runs, [&](int i) {
              controller._log(QStringLiteral("[ngrok] dòng mới %1").arg(i));
              home.refresh();
              QApplication::processEvents();
          }));
    print("log view, whole window painted (for scale)", timeEach(runs, [&](int) { home.repaint(); }));
    return 0;
}

// ---- idle --------------------------------------------------------------------------------

int freePort() {
    // Port 0 makes the system choose a free port. A failed listen leaves serverPort() at 0. The
    // port is released when `s` is destroyed on return.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// A value of -1 means the matching /proc file or field could not be read.
struct ProcStat {
    double cpuSeconds = -1;
    double rssMiB = -1;
    double hwmMiB = -1;
};

// Reads the process from outside through /proc. The command name in stat sits in parentheses and
// may contain spaces, so splitting starts two bytes after the last ')'. CPU ticks are divided by
// _SC_CLK_TCK to give seconds. VmRSS and VmHWM are read in KiB and divided by 1024 to give MiB.
ProcStat procStat(qint64 pid) {
    ProcStat out;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
        out.cpuSeconds =
            (f.value(11).toDouble() + f.value(12).toDouble()) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                out.rssMiB = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
            } else if (line.startsWith("VmHWM:")) {
                out.hwmMiB = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
            }
        }
    }
    return out;
}

// Blocks the thread with no event loop and checks `done` about every 100 ms. It checks `done`
// first, so a condition that already holds returns true at once. It returns false once more than
// `ms` have elapsed.
bool waitFor(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) {
            return false;
        }
        QThread::msleep(100);
    }
    return true;
}

// Runs the real program as a child against a copy of the shared install, with its window on Xvfb.
// It waits until the stack is up, then measures the child's CPU and memory over `seconds`.
int idle(int seconds) {
    QString installShared = qEnvironmentVariable("MARLUNE_TEST_INSTALL_DIR");
    if (installShared.isEmpty()) {
        installShared = QDir(QStringLiteral(BUILD_DIR)).filePath("test-install");
    }
    if (!QFileInfo::exists(installShared + "/runtime/mariadb/bin/mariadbd")) {
        std::fprintf(stderr, "no runtime in %s (scripts/prepare-tests.sh BUILD_DIR)\n",
                     qPrintable(installShared));
        return 1;
    }
    QTemporaryDir tmp;
    const QString install = tmp.filePath("install");
    const QString data = tmp.filePath("data");
    const QString xdg = tmp.filePath("xdg");
    QDir().mkpath(data);
    QDir().mkpath(xdg);
    // Owner-only permissions on the runtime directory, which Qt expects for XDG_RUNTIME_DIR.
    QFile::setPermissions(xdg, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!test::makeInstallWithAgentStandIn(installShared, install, QStringLiteral(STANDIN_NGROK))) {
        std::fprintf(stderr, "cannot make the install folder in %s\n", qPrintable(install));
        return 1;
    }
    // Each freePort() call releases its port before returning, so a second call can return the
    // same number. The loop keeps the web and database ports apart.
    const int dbPort = freePort();
    int webPort = freePort();
    while (webPort == dbPort) {
        webPort = freePort();
    }
    QFile config(data + "/config.json");
    config.open(QIODevice::WriteOnly);
    // With autoStartServices set, the program brings up the stack by itself. The benchmark only
    // has to watch the log.
    config.write(QJsonDocument(QJsonObject{
                                   {"serverPort", webPort},
                                   {"dbPort", dbPort},
                                   {"autoStartServices", true},
                                   {"autoUpdateCheck", false}, // no update server here
                                   {"ngrok", QJsonObject{{"enabled", true},
                                                         {"authToken", "bench-token"},
                                                         {"domain", "bench.ngrok-free.dev"}}},
                               })
                     .toJson());
    config.close();

    QProcess xvfb;
    // The child is killed if the benchmark dies, so Xvfb does not outlive it.
    xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // With -displayfd 1, Xvfb picks a free display number and writes it to its standard output,
    // followed by a newline. The loop below reads until that newline arrives.
    xvfb.start(QStringLiteral("Xvfb"),
               {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    QByteArray number;
    if (!xvfb.waitForStarted(10'000) || !waitFor(
                                            [&] {
                                                xvfb.waitForReadyRead(100);
                                                number += xvfb.readAllStandardOutput();
                                                return number.contains('\n');
                                            },
                                            15'000)) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removing QT_QPA_PLATFORM keeps an inherited platform (such as offscreen) from the program,
    // so it uses the Xvfb display given in DISPLAY.
    env.remove("QT_QPA_PLATFORM");
    env.insert("DISPLAY", u':' + QString::fromLatin1(number.trimmed()));
    env.insert("XDG_RUNTIME_DIR", xdg);
    env.insert("MARLUNE_INSTALL_DIR", install);
    env.insert("MARLUNE_DATA_DIR", data);
    env.insert("MARLUNE_TEST_LIMITS", "webHealth=60000");
    env.insert("NGROK_STANDIN_DELAY_MS", "300");
    QProcess manager;
    manager.setProcessEnvironment(env);
    manager.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    manager.setStandardOutputFile(QProcess::nullDevice());
    manager.start(QStringLiteral(MANAGER_EXE), {});
    if (!manager.waitForStarted(10'000)) {
        std::fprintf(stderr, "the program did not start\n");
        return 1;
    }
    const qint64 pid = manager.processId();
    // The stack is up once the agent's address was adopted.
    const bool up = waitFor(
        [&] {
            QFile log(data + "/logs/manager.log");
            return log.open(QIODevice::ReadOnly) && log.readAll().contains("[ngrok] địa chỉ công khai:");
        },
        120'000);
    if (!up) {
        std::fprintf(stderr, "the stack did not come up\n");
        return 1;
    }
    QThread::sleep(3); // the last refresh after the start
    // CPU is the difference between two samples of the child's utime and stime. Only the idle
    // period between them counts, not the start of the stack.
    const ProcStat before = procStat(pid);
    const auto t0 = Clock::now();
    QThread::sleep(static_cast<unsigned long>(seconds));
    const ProcStat after = procStat(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

    std::printf("Idle window: the program with its window and the stack running, %d s\n", seconds);
    std::printf("  CPU of the program        %.3f s over %.1f s = %.3f %%\n",
                after.cpuSeconds - before.cpuSeconds, wall,
                100.0 * (after.cpuSeconds - before.cpuSeconds) / wall);
    std::printf("  RSS with the window open  %.1f MiB (peak %.1f MiB)\n", after.rssMiB, after.hwmMiB);

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // Waits up to 60 s after the SIGTERM. The printed exit code shows how the program ended on
    // that signal.
    manager.waitForFinished(60'000);
    std::printf("  exit after SIGTERM        %d\n", manager.exitCode());
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    return 0;
}

} // namespace

// "idle" needs only a QCoreApplication, because the window lives in the child process. The other
// modes need a QApplication. The offscreen platform is forced only when neither a platform nor a
// display is set, and this must happen before the QApplication is built.
int main(int argc, char** argv) {
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("all");
    const int n = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;
    if (mode == "idle") {
        QCoreApplication app(argc, argv);
        return idle(n > 0 ? n : 60);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    if (mode == "refresh") {
        return refresh(n > 0 ? n : 2000);
    }
    // With no mode or an unknown one, the program runs refresh with 2000 runs, then idle for 60 s
    // if refresh returned 0.
    const int rc = refresh(2000);
    return rc != 0 ? rc : idle(60);
}
