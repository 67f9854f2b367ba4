#pragma once

#include <optional>
#include <QString>

namespace marlune {

// The two operating-system rules the install layout depends on. They are pure functions
// of this kind, so the Windows layout can be checked on Linux too.
enum class OsKind { Windows, Linux };

OsKind hostOs();

// What `InstallPaths::detect` reads from the running system; a variable that is not in
// the environment is nullopt, one that is present but empty is an empty text.
struct LayoutInputs {
    QString executablePath;
    std::optional<QString> installDirVar; // MARLUNE_INSTALL_DIR
    std::optional<QString> dataDirVar;    // MARLUNE_DATA_DIR
    std::optional<QString> programData;   // ProgramData (Windows)
    std::optional<QString> xdgDataHome;   // XDG_DATA_HOME (Linux)
    std::optional<QString> home;          // HOME (Linux)
};

// The single place where file-system locations are made. Every getter computes its path
// on each call; nothing is cached.
class InstallPaths {
public:
    InstallPaths(OsKind os, QString installDir, QString dataDir);

    // Reads the running executable's path and the environment. Never fails.
    static InstallPaths detect();
    // The same rules over explicit inputs.
    static InstallPaths detect(OsKind os, const LayoutInputs& inputs);

    OsKind os() const { return os_; }
    const QString& installDir() const { return installDir_; }
    const QString& dataDir() const { return dataDir_; }

    QString node() const;
    QString mariadbDir() const;
    QString mariadbd() const;
    QString mariadbClient() const;
    QString mariadbInstallDb() const;
    // MariaDB's Aria table checker (aria_chk.exe in MariaDB's Windows zip).
    QString ariaChk() const;
    QString ngrok() const;
    QString serverDir() const;
    QString serverEntry() const;
    QString setPublicUrlScript() const;
    QString cloudSyncScript() const;

    QString configFile() const;
    QString logsDir() const;
    QString managerLog() const;
    QString dbDataDir() const;
    // Where the first initialisation creates the database files; renamed to dbDataDir
    // only once they are complete.
    QString dbInitDir() const;
    QString dbConfigFile() const;
    QString backupsDir() const;
    QString exportsDir() const;
    QString syncStatusFile() const;
    QString ngrokConfig() const;

    // Joins parts with this system's separator, one separator between parts.
    QString join(std::initializer_list<QString> parts) const;

private:
    QString program(const QString& base) const;

    OsKind os_;
    QString installDir_;
    QString dataDir_;
};

} // namespace marlune
