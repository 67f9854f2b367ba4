// Feeds arbitrary bytes to the settings loader: as a decoded object to AppConfig::fromJson,
// and as the file config.json to ConfigStore::loadOrCreate. Nothing may crash, hang or
// leak; a bad file must end as a fresh, loadable one.
#include "core/config/config_store.h"

#include <cstdint>
#include <cstdlib>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace marlune;

namespace {

// Recognises "ENC:" + text as protected, and "ENC:!" as protected but unreadable.
class FakeCodec final : public SecretCodec {
public:
    QString protect(const QString& plain) override { return QStringLiteral("ENC:") + plain; }
    Outcome open(const QString& text, QString& plain) override {
        if (!text.startsWith(QStringLiteral("ENC:"))) {
            return Outcome::Plain;
        }
        if (text.startsWith(QStringLiteral("ENC:!"))) {
            return Outcome::Unreadable;
        }
        plain = text.mid(4);
        return Outcome::Opened;
    }
};

QTemporaryDir* workDir() {
    static int argc = 1;
    static char name[] = "fuzz_config";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static QTemporaryDir dir;
    return &dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTemporaryDir* dir = workDir();
    const ordered_json j = ordered_json::parse(data, data + size, nullptr, false);
    if (!j.is_discarded()) {
        try {
            const AppConfig c = AppConfig::fromJson(j);
            // Whatever loads must encode and load back to the same record.
            if (AppConfig::fromJson(ordered_json::parse(c.toJson().dump(2))) != c) {
                std::abort();
            }
        } catch (const ConfigError&) {
        }
    }

    const QString folder = dir->path();
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        QFile::remove(folder + "/" + name);
    }
    QFile f(folder + "/config.json");
    if (!f.open(QIODevice::WriteOnly)) {
        std::abort();
    }
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    f.close();
    FakeCodec codec;
    ConfigStore store(InstallPaths(hostOs(), QString(), folder), &codec);
    // Whatever loads (or replaces a broken file) saves and loads back unchanged.
    const AppConfig loaded = store.loadOrCreate();
    store.save(loaded);
    if (store.loadOrCreate() != loaded) {
        std::abort();
    }
    return 0;
}
