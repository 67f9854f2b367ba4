#pragma once

#include "app/platform_secret_codec.h"
#include "core/config/app_config.h"
#include "core/config/config_store.h"
#include "core/config/install_paths.h"
#include "core/stack/stack_controller.h"

#include <memory>

namespace marlune {

// Everything the manager is made of, wired once at start-up: the install and data paths,
// the settings store with the machine-bound protection of secrets, the one live settings
// record, and the one stack controller with the real launcher and the platform's
// facilities. A QCoreApplication must exist first.
class Application {
public:
    // Detects the paths and loads or creates the settings. Throws std::exception when the
    // settings can neither be read nor written: start-up ends then.
    Application();
    ~Application();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    const InstallPaths paths;

private:
    std::unique_ptr<PlatformSecretCodec> codec_;

public:
    ConfigStore store;
    AppConfig config;
    std::unique_ptr<StackController> controller;

    // The Node runtime is installed: the condition of the automatic start.
    bool nodeRuntimePresent() const;
};

// The platform's detached start with Qt texts (the installer is started this way: on
// Windows a plain child would end with the manager's job). Empty on success, else why not.
QString startDetachedProcess(const QString& program, const QStringList& arguments);

// Test-only: shortens the controller's waiting limits from MARLUNE_TEST_LIMITS, a list
// such as "databasePort=3000,webHealth=20000" (milliseconds; names of
// StackController::Limits). Unknown names and bad values are ignored. Answers the text
// of what it changed, empty when nothing.
QString applyTestLimits(StackController& controller, const QString& limits);

} // namespace marlune
