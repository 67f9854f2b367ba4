#pragma once

#include "core/config/app_config.h"
#include "core/config/install_paths.h"
#include "core/config/secret_codec.h"

#include <functional>
#include <optional>
#include <QString>
#include <stdexcept>

namespace marlune {

// A file-system failure of a load or a save, with the path and the system's reason.
class StorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads config.json once at start-up and writes it back, atomically and durably,
// whenever a setting changes. It caches nothing.
class ConfigStore {
public:
    // Without a codec, secrets are written as they are (only tests do that).
    explicit ConfigStore(InstallPaths paths, SecretCodec* codec = nullptr);

    const InstallPaths& paths() const { return paths_; }

    // The settings from config.json, or a fresh record that has just been saved. A file
    // that cannot be read or decoded is copied to config.json.broken-{ms} first.
    // Throws StorageError when the data directory cannot be written.
    AppConfig loadOrCreate();

    // Writes the whole record: config.json.tmp, flushed to disk, renamed over config.json.
    // Throws StorageError; config.json is unchanged when it does.
    void save(const AppConfig& config);

    // The exact text `save` writes (secrets already protected).
    QByteArray encode(const AppConfig& config) const;

    // Runs between the flush of config.json.tmp and its rename (tests end the process there).
    void setBeforeRenameHook(std::function<void()> hook) { beforeRename_ = std::move(hook); }

    // When the last loadOrCreate had to reset settings (a file it could not read, or secrets
    // it could not open): the manager log line that says so and where the old file is kept.
    const std::optional<QString>& resetNote() const { return resetNote_; }

private:
    // Copies config.json aside; answers the copy's path.
    QString backUp();

    InstallPaths paths_;
    SecretCodec* codec_;
    std::function<void()> beforeRename_;
    std::optional<QString> resetNote_;
};

} // namespace marlune
