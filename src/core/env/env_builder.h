#pragma once

#include "core/config/app_config.h"
#include "core/config/install_paths.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace marlune {

// An ordered list of environment entries (the order is the documented one).
using EnvList = QList<QPair<QString, QString>>;

// The web server's environment built from the settings: the twenty fixed entries in
// order, PUBLIC_BASE_URL when `publicUrl` is set, and the cloud entries when the cloud
// synchronisation is on and complete. Pure: the same inputs give the same list.
EnvList serverEnv(const AppConfig& config, const InstallPaths& paths, const QString& publicUrl);

// The database server's eleven arguments.
QStringList mariadbArgs(const AppConfig& config, const InstallPaths& paths);

// The five provisioning statements, each ending with a line feed.
QString provisionSql(const AppConfig& config);

} // namespace marlune
