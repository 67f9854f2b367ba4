#pragma once

// The one controller over a private data folder, as the application makes it, with nothing
// started: a test sets the services' states and children itself.

#include "core/config/app_config.h"
#include "core/config/config_store.h"
#include "core/config/install_paths.h"
#include "core/stack/stack_controller.h"

#include <QTemporaryDir>

namespace marlune::test {

struct ControllerFixture {
    QTemporaryDir dir;
    InstallPaths paths{OsKind::Linux, dir.filePath("install"), dir.filePath("data")};
    AppConfig config{QStringLiteral("db-secret"), QStringLiteral("root-secret"), QStringLiteral("tok3n-abc")};
    ConfigStore store{paths};
    StackController controller{config, paths, store};
};

} // namespace marlune::test
