#include "app/application.h"
#include "core/stack/stack_controller.h"
#include "core/update/windows_updater.h"
#include "support/fake_launcher.h"
#include "update_server.h"

#include <qcoro/qcorotask.h>
#include <QTemporaryDir>
#include <QtTest>

using namespace marlune;
using namespace marlune::test;
using namespace std::chrono_literals;

namespace {

QCoro::Task<bool> yes() {
    co_return true;
}

// Results handed to QCoro::waitFor are types of this file only (see tst_update_download).
struct Outcome {
    bool threwUpdate = false;
    bool threwOther = false;
    QString message;
    QString path;
};

QCoro::Task<Outcome> install(StackController* c, QString path) {
    Outcome o;
    try {
        co_await c->installUpdate(path);
    } catch (const UpdateException& e) {
        o.threwUpdate = true;
        o.message = e.message();
    } catch (const std::exception& e) {
        o.threwOther = true;
        o.message = QString::fromUtf8(e.what());
    }
    co_return o;
}

QCoro::Task<Outcome> fetch(QString base, QString dir) {
    Outcome o;
    try {
        WindowsUpdater updater(base);
        updater.downloadDir = dir;
        const std::optional<WindowsRelease> release = co_await updater.check(QStringLiteral("1.2.0"));
        if (!release) {
            throw std::runtime_error("no release");
        }
        o.path = co_await updater.download(*release, {});
    } catch (const std::exception& e) {
        o.threwOther = true;
        o.message = QString::fromUtf8(e.what());
    }
    co_return o;
}

QCoro::Task<void> startService(ManagedService* s, std::shared_ptr<FakeLauncher> launcher, QString program) {
    co_await s->start([launcher, program] { return launcher->start(program, {}); });
    s->markRunning();
}

// A controller over a private data folder whose three services run as fake children; every
// kill, the installer start and the exit are written to one event list.
struct Stack {
    QTemporaryDir dir;
    InstallPaths paths{OsKind::Linux, dir.filePath("install"), dir.filePath("data")};
    AppConfig config{QStringLiteral("db-secret"), QStringLiteral("root-secret"), QStringLiteral("tok3n")};
    ConfigStore store{paths};
    // Before the controller: its services may still kill children while it is destroyed.
    QStringList events;
    QString starterError; // what the detached start answers; empty: use the platform's
    QStringList logAtExit;
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
    StackController c{config, paths, store};

    Stack() {
        c.launcher = launcher;
        c.pollInterval = 5ms;
        c.tcpProbe = [](QString, int) { return yes(); };
        c.healthProbe = [](int) { return yes(); };
        c.limits.databasePort = 1s;
        c.limits.webHealth = 1s;
        c.limits.tunnelAddress = 100ms;
        launcher->prepare = [this](FakeProcess& p) {
            p.terminateKnown = false; // killed at once, as on Windows
            const QString tag = p.tag;
            p.onKill = [this, tag](FakeProcess&) { events.append(QStringLiteral("kill ") + tag); };
        };
        c.startDetached = [this](const QString& program, const QStringList& arguments) {
            events.append(QStringLiteral("launch with db=%1 web=%2 tunnel=%3")
                              .arg(toString(c.db.state), toString(c.web.state), toString(c.tunnel.state)));
            return starterError.isEmpty() ? startDetachedProcess(program, arguments) : starterError;
        };
        c.exitProcess = [this](int code) {
            events.append(QStringLiteral("exit %1").arg(code));
            QFile log(paths.managerLog());
            if (log.open(QIODevice::ReadOnly)) {
                logAtExit = QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
            }
        };
    }

    void bringUp() {
        QCoro::waitFor(startService(&c.db, launcher, QStringLiteral("mariadbd")));
        QCoro::waitFor(startService(&c.web, launcher, QStringLiteral("node")));
        QCoro::waitFor(startService(&c.tunnel, launcher, QStringLiteral("ngrok")));
    }
};

} // namespace

class TestInstallUpdate : public QObject {
    Q_OBJECT
private slots:
    void stopsTheStackLaunchesTheInstallerAndExits();
    void installerThatCannotStart_data();
    void installerThatCannotStart();
};

void TestInstallUpdate::stopsTheStackLaunchesTheInstallerAndExits() {
    Stack s;
    StandInUpdateServer server(kStandInInstaller);
    const Outcome fetched = QCoro::waitFor(fetch(server.baseUrl(), s.dir.filePath("download")));
    QVERIFY2(!fetched.threwOther, qPrintable(fetched.message));
    QVERIFY(fetched.path.endsWith(QLatin1String("/POS-Marlune-Server-Setup-1.3.0.exe")));

    s.bringUp();
    QVERIFY(s.c.web.state == ServiceState::running);
    const QString record = s.dir.filePath("installer-args.txt");
    qputenv("MARLUNE_TEST_INSTALLER_RECORD", record.toLocal8Bit());

    const Outcome o = QCoro::waitFor(install(&s.c, fetched.path));
    QVERIFY2(!o.threwUpdate && !o.threwOther, qPrintable(o.message));

    // Stopped in reverse order, each before the installer started; then the exit with 0.
    QCOMPARE(s.events, (QStringList{"kill ngrok", "kill node", "kill mariadbd",
                                    "launch with db=stopped web=stopped tunnel=stopped", "exit 0"}));
    // The installer really ran, detached, with the silent command line.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    QFile f(record);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(
        QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts),
        (QStringList{"/SILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/CLOSEAPPLICATIONS", "/RELAUNCH=1"}));
    // The manager log is on the disk before the program ends.
    QVERIFY(!s.logAtExit.isEmpty());
    QVERIFY(s.logAtExit.last().endsWith(
        QStringLiteral("[cập nhật] đã chạy trình cài đặt, chương trình tự đóng để cập nhật.")));
}

void TestInstallUpdate::installerThatCannotStart_data() {
    QTest::addColumn<bool>("stackWasUp");
    QTest::addColumn<QString>("starterError"); // empty: the platform's start of a missing file
    QTest::newRow("stack running, missing installer") << true << QString();
    QTest::newRow("stack running, start refused") << true << QStringLiteral("Access is denied.");
    QTest::newRow("stack stopped by the operator") << false << QStringLiteral("Access is denied.");
}

void TestInstallUpdate::installerThatCannotStart() {
    QFETCH(bool, stackWasUp);
    QFETCH(QString, starterError);
    Stack s;
    s.starterError = starterError;
    if (stackWasUp) {
        s.bringUp();
    }
    const qsizetype startsBefore = s.launcher->starts.size();

    const Outcome o =
        QCoro::waitFor(install(&s.c, s.dir.filePath("download/POS-Marlune-Server-Setup-1.3.0.exe")));

    // Never the exit: the manager stays, and says why.
    QVERIFY(!s.events.contains(QStringLiteral("exit 0")));
    QVERIFY(!o.threwOther);
    QVERIFY(o.threwUpdate);
    QVERIFY(o.message.startsWith(QStringLiteral("Không chạy được trình cài đặt: ")));
    if (!starterError.isEmpty()) {
        QVERIFY(o.message.contains(starterError));
    }
    const QString logLine = s.c.logLines.empty() ? QString() : s.c.logLines.back();
    const auto launch = std::find_if(s.events.cbegin(), s.events.cend(),
                                     [](const QString& e) { return e.startsWith(QLatin1String("launch ")); });
    QVERIFY(launch != s.events.cend());
    const qsizetype launchAt = launch - s.events.cbegin();
    if (stackWasUp) {
        // The services come back rather than leaving the shop without its point of sale.
        QVERIFY(o.message.endsWith(QStringLiteral(". Các dịch vụ đã được khởi động lại.")));
        QVERIFY(std::any_of(s.c.logLines.begin(), s.c.logLines.end(), [](const QString& l) {
            return l.startsWith(QStringLiteral("[cập nhật] không chạy được trình cài đặt: ")) &&
                   l.endsWith(QStringLiteral(", khởi động lại các dịch vụ."));
        }));
        QVERIFY(s.launcher->starts.size() > startsBefore);
        QCOMPARE(s.events.mid(0, launchAt),
                 (QStringList{"kill ngrok", "kill node", "kill mariadbd"})); // stopped before the attempt
    } else {
        // Nothing was running: nothing is started behind the operator's back.
        QVERIFY(!o.message.contains(QStringLiteral("khởi động lại")));
        QVERIFY(logLine.startsWith(QStringLiteral("[cập nhật] không chạy được trình cài đặt: ")));
        QCOMPARE(s.launcher->starts.size(), startsBefore);
        QVERIFY(s.c.web.state == ServiceState::stopped);
    }
    // The services brought back end with the test, their watchers with them.
    QCoro::waitFor(s.c.stopAll());
}

QTEST_GUILESS_MAIN(TestInstallUpdate)
#include "tst_install_update.moc"
