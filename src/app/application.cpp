/*
 * Assembles the manager at start-up and supplies two free helpers. The constructor's initialiser
 * list follows the header's member order. The paths feed the codec's protector and the store, and
 * the store, which holds the codec's raw pointer, loads the config. The controller then receives
 * all three. Afterwards the controller gets its launcher hooks, its detached-start and exit
 * functions, and any note the store left about resetting the settings.
 */
#include "app/application.h"

#include <QCoreApplication>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include "core/supervisor/real_launcher.h"
#include "platform/platform.h"

namespace marlune {

// codec_ is declared before store, so it is built first and destroyed last, and it outlives the
// raw pointer the store keeps.
Application::Application()
    : paths(InstallPaths::detect()),
      codec_(std::make_unique<PlatformSecretCodec>(
          platform::makeMachineSecretProtector(paths.dataDir().toStdString()))),
      store(paths, codec_.get()), config(store.loadOrCreate()),
      controller(std::make_unique<StackController>(config, paths, store)) {
    auto launcher = std::make_shared<RealLauncher>();
    launcher->childSetup = [] {
        // Children die with the manager, however it ends.
        platform::prepareChildProcess();
#ifdef Q_OS_UNIX
        // A group of their own: a Ctrl-C in the manager's terminal reaches the manager
        // only, which then stops the stack in order instead of every child at once.
        ::setpgid(0, 0);
#endif
    };
    // Ending a child ends what it started too (Debian's install tool runs a bootstrap server).
    launcher->endTree = [](qint64 pid, bool force) { platform::endProcessGroup(pid, force); };
    controller->launcher = launcher;

    controller->startDetached = startDetachedProcess;
    controller->exitProcess = [](int code) { QCoreApplication::exit(code); };

    // Logged through the controller before anything subscribes to it; HeadlessRunner::start
    // replays the lines logged this early.
    if (const std::optional<QString>& note = store.resetNote()) {
        controller->_log(*note);
    }
}

Application::~Application() = default;

bool Application::nodeRuntimePresent() const {
    return QFileInfo::exists(paths.node());
}

QString startDetachedProcess(const QString& program, const QStringList& arguments) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(arguments.size()));
    for (const QString& a : arguments) {
        args.push_back(a.toStdString());
    }
    return QString::fromStdString(platform::startDetached(program.toStdString(), args));
}

// Example: " sync = 20,run=-1,webHealth=x,=5,databasePort=3000" changes sync and databasePort and
// answers "sync=20, databasePort=3000". A repeated name applies its last value but is listed each
// time.
QString applyTestLimits(StackController& controller, const QString& limits) {
    QStringList changed;
    for (const QString& item : limits.split(u',', Qt::SkipEmptyParts)) {
        const qsizetype eq = item.indexOf(u'=');
        // -1 means the item has no '=', and 0 means nothing comes before it.
        if (eq <= 0) {
            continue;
        }
        const QString name = item.left(eq).trimmed();
        bool ok = false;
        // Everything after the first '=' must convert, so "run=1=2" is skipped; 0 is accepted.
        const qlonglong ms = item.mid(eq + 1).trimmed().toLongLong(&ok);
        if (!ok || ms < 0) {
            continue;
        }
        std::chrono::milliseconds* limit = nullptr;
        if (name == u"databasePort") {
            limit = &controller.limits.databasePort;
        } else if (name == u"webHealth") {
            limit = &controller.limits.webHealth;
        } else if (name == u"tunnelAddress") {
            limit = &controller.limits.tunnelAddress;
        } else if (name == u"run") {
            limit = &controller.limits.run;
        } else if (name == u"sync") {
            limit = &controller.limits.sync;
        }
        if (limit) {
            *limit = std::chrono::milliseconds(ms);
            changed << name + u'=' + QString::number(ms);
        }
    }
    return changed.join(QStringLiteral(", "));
}

} // namespace marlune
