#pragma once

#include <nlohmann/json.hpp>
#include <QString>
#include <stdexcept>

namespace marlune {

using ordered_json = nlohmann::ordered_json;

// The update server (and the domain claim service) when the settings name none.
inline const QString kDefaultUpdateServer = QStringLiteral("https://update.marlune.vn");

// A settings file that cannot be taken as it is: a value of the wrong kind.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A random text of `length` characters from the 56-character alphabet without the
// look-alikes l, o, I, O, 0 and 1, drawn from the system's secure random source.
QString randomSecret(int length = 24);

struct NgrokConfig {
    bool enabled = true;
    QString authToken;
    QString apiKey;
    QString domain;

    static NgrokConfig fromJson(const ordered_json& object);
    ordered_json toJson() const;
    bool operator==(const NgrokConfig&) const = default;
};

struct CloudConfig {
    bool enabled = false;
    QString host;
    int port = 3306;
    QString name;
    QString user;
    QString password;
    int minutes = 5;

    // Host, name, user and password all non-empty (no trimming).
    bool complete() const {
        return !host.isEmpty() && !name.isEmpty() && !user.isEmpty() && !password.isEmpty();
    }

    static CloudConfig fromJson(const ordered_json& object);
    ordered_json toJson() const;
    bool operator==(const CloudConfig&) const = default;
};

// The persisted settings. One instance is live for the whole run and shared by everybody.
struct AppConfig {
    AppConfig(QString dbPassword, QString dbRootPassword, QString installToken);

    QString shopName = QStringLiteral("Quán của tôi");
    int serverPort = 3000;
    int dbPort = 3307;
    QString dbName = QStringLiteral("pos");
    QString dbUser = QStringLiteral("pos");
    QString dbPassword;
    QString dbRootPassword;
    NgrokConfig ngrok;
    CloudConfig cloud;
    bool autoStartServices = true;
    QString installToken;
    QString updateServer = kDefaultUpdateServer;
    bool autoUpdateCheck = true;

    // Every default and three newly generated secrets.
    static AppConfig fresh();
    // Throws ConfigError when a value has the wrong kind.
    static AppConfig fromJson(const ordered_json& object);
    ordered_json toJson() const;
    bool operator==(const AppConfig&) const = default;
};

// The settings keys whose values are secrets and are stored protected.
// Paths are JSON pointers into the settings object.
inline constexpr const char* kSecretKeys[] = {"/dbPassword",      "/dbRootPassword", "/installToken",
                                              "/ngrok/authToken", "/ngrok/apiKey",   "/cloud/password"};

} // namespace marlune
