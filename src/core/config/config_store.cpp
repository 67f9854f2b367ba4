/*
 * Loads and saves the settings file, protecting the secret values with the optional codec on the
 * way out and opening them on the way in. loadOrCreate does not fail on a bad file: it copies the
 * file aside, saves a fresh or repaired record over it and leaves a note in resetNote_. Every save
 * goes through encode, so with a codec set the file on disk never holds the secrets unprotected.
 */
#include "core/config/config_store.h"

#include "core/util/durable_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

namespace marlune {

ConfigStore::ConfigStore(InstallPaths paths, SecretCodec* codec) : paths_(std::move(paths)), codec_(codec) {}

QByteArray ConfigStore::encode(const AppConfig& config) const {
    ordered_json j = config.toJson();
    if (codec_) {
        for (const char* key : kSecretKeys) {
            const ordered_json::json_pointer ptr(key);
            // get<std::string> throws unless the value is a string; toJson always writes these six
            // paths as strings.
            j[ptr] = codec_->protect(QString::fromStdString(j[ptr].get<std::string>())).toStdString();
        }
    }
    // Two-space indentation, no final line feed, non-ASCII written as UTF-8; only the
    // double quote, the backslash and control characters are escaped.
    const std::string text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    return QByteArray::fromStdString(text);
}

void ConfigStore::save(const AppConfig& config) {
    if (!QDir().mkpath(paths_.dataDir())) {
        throw StorageError(QStringLiteral("%1: không tạo được thư mục").arg(paths_.dataDir()).toStdString());
    }
    // writeFileDurably answers an empty text on success and the reason otherwise.
    const QString why = writeFileDurably(paths_.configFile(), paths_.configFile() + QStringLiteral(".tmp"),
                                         encode(config), beforeRename_);
    if (!why.isEmpty()) {
        throw StorageError(why.toStdString());
    }
}

QString ConfigStore::backUp() {
    const QString copy = paths_.configFile() + QStringLiteral(".broken-") +
                         QString::number(QDateTime::currentMSecsSinceEpoch());
    // QFile::copy does not overwrite, so a leftover copy with the same millisecond name is removed
    // first.
    QFile::remove(copy);
    if (!QFile::copy(paths_.configFile(), copy)) {
        throw StorageError(
            QStringLiteral("%1: không chép ra được bản sao của tệp cài đặt").arg(copy).toStdString());
    }
    return copy;
}

AppConfig ConfigStore::loadOrCreate() {
    // Cleared first, so the note only ever describes this call.
    resetNote_.reset();
    QFile file(paths_.configFile());
    if (file.exists()) {
        QString problem;
        if (!file.open(QIODevice::ReadOnly)) {
            problem = file.errorString();
        } else {
            const QByteArray bytes = file.readAll();
            file.close();
            try {
                ordered_json j = ordered_json::parse(bytes.constData(), bytes.constData() + bytes.size());
                if (!j.is_object()) {
                    throw ConfigError("the settings are not a JSON object");
                }
                bool unreadable = false;
                if (codec_) {
                    for (const char* key : kSecretKeys) {
                        const ordered_json::json_pointer ptr(key);
                        // A missing or non-string secret is left to AppConfig::fromJson, which
                        // reads it as text or supplies its fallback.
                        if (!j.contains(ptr) || !j[ptr].is_string()) {
                            continue;
                        }
                        QString plain;
                        switch (codec_->open(QString::fromStdString(j[ptr].get<std::string>()), plain)) {
                        // An unprotected value is kept as it is; the next save passes it through
                        // protect.
                        case SecretCodec::Outcome::Plain:
                            break;
                        case SecretCodec::Outcome::Opened:
                            j[ptr] = plain.toStdString();
                            break;
                        case SecretCodec::Outcome::Unreadable:
                            // Protected on another machine (or damaged): it cannot be used
                            // here. The setting reads as missing, and the file is kept
                            // whole beside it so that nothing is lost.
                            j[ptr] = nullptr;
                            unreadable = true;
                            break;
                        }
                    }
                }
                // Nulled secrets read as missing: the two database passwords get new random
                // values, while installToken and the ngrok and cloud secrets become empty.
                AppConfig config = AppConfig::fromJson(j);
                if (unreadable) {
                    // The secrets that could not be opened are new ones now; they are stored
                    // at once, so the next start opens them instead of making yet another
                    // set (and yet another copy).
                    const QString copy = backUp();
                    save(config);
                    resetNote_ =
                        QStringLiteral("[cài đặt] không mở được các mật khẩu đã lưu (thư mục dữ liệu "
                                       "chép từ máy khác?), đã đặt lại các mật khẩu; bản cũ: ") +
                        copy;
                }
                return config;
            } catch (const ordered_json::exception& e) {
                problem = QString::fromUtf8(e.what());
            } catch (const ConfigError& e) {
                problem = QString::fromUtf8(e.what());
            }
        }
        // Every failure, an unopenable file included, ends here: the old file is copied aside
        // before the fresh record overwrites it.
        Q_UNUSED(problem);
        const QString copy = backUp();
        AppConfig fresh = AppConfig::fresh();
        save(fresh);
        resetNote_ = QStringLiteral("[cài đặt] không đọc được cài đặt, đã tạo cài đặt mới; bản cũ: ") + copy;
        return fresh;
    }
    // No file yet: a fresh record is saved without a backup or a note.
    AppConfig fresh = AppConfig::fresh();
    save(fresh);
    return fresh;
}

} // namespace marlune
