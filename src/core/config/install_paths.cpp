/*
 * Works out where the program and its data live and builds every file path from those two folders.
 * detect(os, inputs) depends only on its inputs, so paths for either system can be computed on any
 * host; detect() fills the inputs from the running executable and the environment. Each path
 * getter joins installDir_ or dataDir_ with fixed names, using the separator of os_, not of the
 * host.
 */
#include "core/config/install_paths.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace marlune {

OsKind hostOs() {
#ifdef Q_OS_WIN
    return OsKind::Windows;
#else
    return OsKind::Linux;
#endif
}

namespace {

QChar separator(OsKind os) {
    return os == OsKind::Windows ? QChar(u'\\') : QChar(u'/');
}

// On Windows both slashes count, so paths holding forward slashes still split; on Linux only '/'
// does.
bool isSeparator(OsKind os, QChar c) {
    return c == u'/' || (os == OsKind::Windows && c == u'\\');
}

// The folder part of a path, without a trailing separator.
QString parentOf(OsKind os, const QString& path) {
    // Examples on Linux: "/opt/pos/app" gives "/opt/pos", "a//b" gives "a", "/app" gives "/", and
    // "app" gives an empty text; on Windows "C:\app.exe" gives "C:\".
    qsizetype i = path.size() - 1;
    while (i >= 0 && !isSeparator(os, path[i])) {
        --i;
    }
    if (i < 0) {
        return QString();
    }
    qsizetype end = i;
    while (end > 0 && isSeparator(os, path[end - 1])) {
        --end;
    }
    // Keep the root itself ("/" or "C:\").
    if (end == 0 || (os == OsKind::Windows && end == 2 && path[1] == u':')) {
        return path.left(end + 1);
    }
    return path.left(end);
}

// A trailing separator yields an empty text.
QString lastComponent(OsKind os, const QString& dir) {
    qsizetype i = dir.size() - 1;
    while (i >= 0 && !isSeparator(os, dir[i])) {
        --i;
    }
    return dir.mid(i + 1);
}

// Tells an unset variable from one set to empty: an empty MARLUNE_DATA_DIR is used as it is, an
// empty XDG_DATA_HOME falls back.
std::optional<QString> envVar(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) {
        return std::nullopt;
    }
    return qEnvironmentVariable(name);
}

} // namespace

InstallPaths::InstallPaths(OsKind os, QString installDir, QString dataDir)
    : os_(os), installDir_(std::move(installDir)), dataDir_(std::move(dataDir)) {}

InstallPaths InstallPaths::detect(OsKind os, const LayoutInputs& in) {
    // A folder named manager, in any case, is skipped: "/opt/pos/manager/app" gives "/opt/pos".
    QString candidate = parentOf(os, in.executablePath);
    if (lastComponent(os, candidate).compare(QStringLiteral("manager"), Qt::CaseInsensitive) == 0) {
        candidate = parentOf(os, candidate);
    }

    QString data;
    if (in.dataDirVar) {
        data = *in.dataDirVar;
    } else if (os == OsKind::Windows) {
        const QString base = in.programData ? *in.programData : QStringLiteral("C:\\ProgramData");
        // A temporary with empty folders is made only to join with the separator of `os`.
        data = InstallPaths(os, {}, {}).join({base, QStringLiteral("MarlunePOS")});
    } else {
        QString base;
        if (in.xdgDataHome && !in.xdgDataHome->isEmpty()) {
            base = *in.xdgDataHome;
        } else {
            // With HOME unset the first part is empty and join adds no separator, so the base
            // becomes the relative ".local/share".
            base =
                InstallPaths(os, {}, {}).join({in.home.value_or(QString()), QStringLiteral(".local/share")});
        }
        data = InstallPaths(os, {}, {}).join({base, QStringLiteral("MarlunePOS")});
    }

    const QString install = in.installDirVar ? *in.installDirVar : candidate;
    return InstallPaths(os, install, data);
}

InstallPaths InstallPaths::detect() {
    LayoutInputs in;
    const QString exe = QCoreApplication::applicationFilePath();
    // canonicalFilePath follows symbolic links and is empty when the file cannot be found; the
    // unresolved path is used then.
    const QString resolved = QFileInfo(exe).canonicalFilePath();
    in.executablePath = resolved.isEmpty() ? exe : resolved;
    if (hostOs() == OsKind::Windows) {
        // Qt reports forward slashes; they become backslashes so paths built from the install
        // folder use one separator.
        in.executablePath.replace(u'/', u'\\');
    }
    in.installDirVar = envVar("MARLUNE_INSTALL_DIR");
    in.dataDirVar = envVar("MARLUNE_DATA_DIR");
    in.programData = envVar("ProgramData");
    in.xdgDataHome = envVar("XDG_DATA_HOME");
    in.home = envVar("HOME");
    return detect(hostOs(), in);
}

// The first part is kept whole, so a root such as "/" survives; later parts lose leading
// separators, and one is added only after non-empty text not already ending in one. Example on
// Linux: {"/data/", "/logs"} gives "/data/logs".
QString InstallPaths::join(std::initializer_list<QString> parts) const {
    const QChar sep = separator(os_);
    QString out;
    bool first = true;
    for (QString part : parts) {
        if (!first) {
            while (!part.isEmpty() && isSeparator(os_, part.front())) {
                part.remove(0, 1);
            }
            if (!out.isEmpty() && !isSeparator(os_, out.back())) {
                out += sep;
            }
        }
        out += part;
        first = false;
    }
    return out;
}

// Only Windows executables carry a suffix; the base names are shared.
QString InstallPaths::program(const QString& base) const {
    return os_ == OsKind::Windows ? base + QStringLiteral(".exe") : base;
}

// Programs live under runtime in the install folder; the MariaDB tools share mariadbDir()/bin.
QString InstallPaths::node() const {
    return join(
        {installDir_, QStringLiteral("runtime"), QStringLiteral("node"), program(QStringLiteral("node"))});
}
QString InstallPaths::mariadbDir() const {
    return join({installDir_, QStringLiteral("runtime"), QStringLiteral("mariadb")});
}
QString InstallPaths::mariadbd() const {
    return join({mariadbDir(), QStringLiteral("bin"), program(QStringLiteral("mariadbd"))});
}
QString InstallPaths::mariadbClient() const {
    return join({mariadbDir(), QStringLiteral("bin"), program(QStringLiteral("mariadb"))});
}
QString InstallPaths::mariadbInstallDb() const {
    return join({mariadbDir(), QStringLiteral("bin"), program(QStringLiteral("mariadb-install-db"))});
}
QString InstallPaths::ariaChk() const {
    return join({mariadbDir(), QStringLiteral("bin"), program(QStringLiteral("aria_chk"))});
}
QString InstallPaths::ngrok() const {
    return join(
        {installDir_, QStringLiteral("runtime"), QStringLiteral("ngrok"), program(QStringLiteral("ngrok"))});
}
QString InstallPaths::serverDir() const {
    return join({installDir_, QStringLiteral("server")});
}
QString InstallPaths::serverEntry() const {
    return join({serverDir(), QStringLiteral("app.js")});
}
QString InstallPaths::setPublicUrlScript() const {
    return join({serverDir(), QStringLiteral("scripts"), QStringLiteral("set-public-url.js")});
}
QString InstallPaths::cloudSyncScript() const {
    return join({serverDir(), QStringLiteral("scripts"), QStringLiteral("cloud-sync.js")});
}

// From here on, files sit under the data folder, not the install folder.
QString InstallPaths::configFile() const {
    return join({dataDir_, QStringLiteral("config.json")});
}
QString InstallPaths::logsDir() const {
    return join({dataDir_, QStringLiteral("logs")});
}
QString InstallPaths::managerLog() const {
    return join({logsDir(), QStringLiteral("manager.log")});
}
QString InstallPaths::dbDataDir() const {
    return join({dataDir_, QStringLiteral("mariadb-data")});
}
QString InstallPaths::dbInitDir() const {
    return join({dataDir_, QStringLiteral("mariadb-data.new")});
}
QString InstallPaths::dbConfigFile() const {
    return join({dataDir_, QStringLiteral("db-config.json")});
}
QString InstallPaths::backupsDir() const {
    return join({dataDir_, QStringLiteral("backups")});
}
QString InstallPaths::exportsDir() const {
    return join({dataDir_, QStringLiteral("exports")});
}
QString InstallPaths::syncStatusFile() const {
    return join({dataDir_, QStringLiteral("cloud-sync-status.json")});
}
QString InstallPaths::ngrokConfig() const {
    return join({dataDir_, QStringLiteral("ngrok.yml")});
}

} // namespace marlune
