/*
 * Builds the web server's environment as an ordered list of name and value pairs, read from the
 * settings, the install paths and the public address. The server's database, install and storage
 * settings come from `AppConfig` and the file locations from `InstallPaths`. `INSTALL_ID` is
 * derived from the settings by `installIdOf`. The public address and the cloud block are added
 * only when they apply.
 */
#include "core/env/env_builder.h"

#include "core/ngrok/ngrok_api.h"

namespace marlune {

EnvList serverEnv(const AppConfig& config, const InstallPaths& paths, const QString& publicUrl) {
    EnvList env;
    // The twenty fixed entries, one public address and seven cloud entries make 28, the longest
    // list this function can build, so no append has to grow the storage.
    env.reserve(28);
    const auto add = [&env](const char* name, const QString& value) {
        env.append({QString::fromLatin1(name), value});
    };

    add("NODE_ENV", QStringLiteral("production"));
    add("PORT", QString::number(config.serverPort));
    add("DB_HOST", QStringLiteral("127.0.0.1"));
    add("DB_PORT", QString::number(config.dbPort));
    add("DB_NAME", config.dbName);
    add("DB_USER", config.dbUser);
    add("DB_PASSWORD", config.dbPassword);
    add("DB_POOL_LIMIT", QStringLiteral("10"));
    add("AUTO_BOOTSTRAP_DB", QStringLiteral("true"));
    add("SEED_DEMO", QStringLiteral("false"));
    add("SEED_MENU", QStringLiteral("false"));
    add("INSTALL_WIZARD", QStringLiteral("true"));
    add("INSTALL_TOKEN", config.installToken);
    add("SHOP_NAME", config.shopName);
    add("SERVICE_MANAGED", QStringLiteral("1"));
    add("DB_CONFIG_FILE", paths.dbConfigFile());
    add("BACKUP_DIR", paths.backupsDir());
    add("TAX_EXPORT_DIR", paths.exportsDir());
    add("CLOUD_SYNC_STATUS_FILE", paths.syncStatusFile());
    // The installation's stable, non-secret identity: the cloud records which installation
    // writes it, so another one cannot overwrite the shop's data there.
    add("INSTALL_ID", installIdOf(config));

    if (!publicUrl.isEmpty()) {
        add("PUBLIC_BASE_URL", publicUrl);
    }

    const CloudConfig& cloud = config.cloud;
    // An enabled cloud setup that is not complete adds nothing, not even CLOUD_SYNC_ENABLED, so
    // the server sees it the same as a disabled one.
    if (cloud.enabled && cloud.complete()) {
        add("CLOUD_SYNC_ENABLED", QStringLiteral("true"));
        add("CLOUD_DB_HOST", cloud.host);
        add("CLOUD_DB_PORT", QString::number(cloud.port));
        add("CLOUD_DB_NAME", cloud.name);
        add("CLOUD_DB_USER", cloud.user);
        add("CLOUD_DB_PASSWORD", cloud.password);
        // An interval below one minute falls back to five: 0 or -3 gives "5", while 15 gives "15".
        add("CLOUD_SYNC_MINUTES", cloud.minutes >= 1 ? QString::number(cloud.minutes) : QStringLiteral("5"));
    }
    return env;
}

} // namespace marlune
