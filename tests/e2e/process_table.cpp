/*
 * Builds a snapshot of live processes from /proc, with each one's pid, parent, process group and
 * command line, and skips zombies and processes that vanish mid-scan. Each filter calls
 * liveProcesses afresh, so every answer is a new read that may already be out of date. No state is
 * kept between calls.
 */
#include "process_table.h"

#include <QDir>
#include <QFile>

namespace marlune::test {

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        // An unreadable file gives empty bytes, so readStat finds no ')' and the process is
        // dropped.
        return {};
    }
    return f.readAll();
}

// "pid (comm) S ppid ...": the command may hold spaces and parentheses, so read after the
// last ')'. Answers false for a zombie or a process that is gone.
bool readStat(pid_t pid, pid_t& ppid, pid_t* pgid = nullptr) {
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0) {
        return false;
    }
    // Skipping ") " leaves the state letter first, then ppid and pgid: "42 (a) b) S 1 42" gives S,
    // 1, 42.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields[0] == "Z" || fields[0] == "X") {
        return false;
    }
    ppid = fields[1].toInt();
    if (pgid) {
        *pgid = fields[2].toInt();
    }
    return true;
}

} // namespace

QList<ProcessInfo> liveProcesses() {
    QList<ProcessInfo> out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        const pid_t pid = e.toInt(&ok);
        // Entries such as "self" are not numbers and are skipped.
        if (!ok) {
            continue;
        }
        ProcessInfo info;
        info.pid = pid;
        if (!readStat(pid, info.ppid, &info.pgid)) {
            continue;
        }
        QByteArray cmd = readAll(QStringLiteral("/proc/%1/cmdline").arg(pid));
        // Arguments are NUL-separated with a trailing NUL. trimmed() removes the extra space, and
        // a process with no arguments gets an empty line.
        cmd.replace('\0', ' ');
        info.commandLine = QString::fromUtf8(cmd).trimmed();
        out << info;
    }
    return out;
}

QList<ProcessInfo> childrenOf(pid_t parent) {
    QList<ProcessInfo> out;
    for (const ProcessInfo& p : liveProcesses()) {
        if (p.ppid == parent) {
            out << p;
        }
    }
    return out;
}

QList<ProcessInfo> processesMentioning(const QString& text) {
    QList<ProcessInfo> out;
    for (const ProcessInfo& p : liveProcesses()) {
        if (p.commandLine.contains(text)) {
            out << p;
        }
    }
    return out;
}

QList<ProcessInfo> processesWithEnv(const QString& name, const QString& value) {
    const QByteArray wanted = (name + u'=' + value).toUtf8();
    QList<ProcessInfo> out;
    for (const ProcessInfo& p : liveProcesses()) {
        // An unreadable environ splits into one empty entry, so it never matches.
        const QList<QByteArray> entries = readAll(QStringLiteral("/proc/%1/environ").arg(p.pid)).split('\0');
        if (entries.contains(wanted)) {
            out << p;
        }
    }
    return out;
}

bool isAlive(pid_t pid) {
    pid_t ppid = 0;
    // A zombie counts as not alive.
    return readStat(pid, ppid);
}

} // namespace marlune::test
