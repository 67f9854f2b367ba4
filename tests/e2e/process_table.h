#pragma once

#include "support/free_port.h"

#include <QList>
#include <QString>
#include <set>
#include <sys/types.h>

namespace marlune::test {

// What /proc tells about one live process (zombies are left out: they hold no port and
// run no code).
struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    QString commandLine; // arguments joined with spaces
};

QList<ProcessInfo> liveProcesses();
QList<ProcessInfo> childrenOf(pid_t parent);
// Processes whose command line contains `text` (a test's own data folder, say).
QList<ProcessInfo> processesMentioning(const QString& text);
// Processes whose environment holds NAME=VALUE exactly: every child of the manager inherits
// its MARLUNE_DATA_DIR, so this finds them even after they lost their parent.
QList<ProcessInfo> processesWithEnv(const QString& name, const QString& value);
bool isAlive(pid_t pid);

} // namespace marlune::test
