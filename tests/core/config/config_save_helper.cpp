// Saves new settings into the data folder given as argument and is killed by SIGKILL
// after config.json.tmp is on disk but before the rename.
#include "core/config/config_store.h"

#include <csignal>
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        return 2;
    }
    marlune::ConfigStore store(
        marlune::InstallPaths(marlune::hostOs(), QString(), QString::fromLocal8Bit(argv[1])));
    marlune::AppConfig config = store.loadOrCreate();
    config.shopName = QString::fromUtf8(argv[2]);
    store.setBeforeRenameHook([] { std::raise(SIGKILL); });
    store.save(config);
    return 0;
}
