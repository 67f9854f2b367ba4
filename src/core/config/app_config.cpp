/*
 * Reads and writes the persisted settings as ordered JSON and makes their random secrets. Each
 * fromJson starts from the struct's in-class defaults and overwrites only the keys that are
 * present and not null, so a partial file still loads; a value of the wrong kind throws
 * ConfigError. Each toJson writes every field, empty ones included, so every path in kSecretKeys
 * exists as a string when ConfigStore::encode protects it.
 */
#include "core/config/app_config.h"

#include <cmath>
#include <limits>
#include <QRandomGenerator>

namespace marlune {

// Each 32-bit word gives four bytes, low byte first, and each accepted byte adds one character, so
// a call uses about length × 8/7 random bytes on average; bytes left over once the text is full
// are discarded.
QString randomSecret(int length) {
    static constexpr char16_t kAlphabet[] = u"abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    constexpr unsigned kSize = 56;
    static_assert(sizeof(kAlphabet) / sizeof(kAlphabet[0]) == kSize + 1);
    // Rejection sampling: 224 = 4 * 56, so bytes below it map uniformly; the rest are drawn again.
    constexpr unsigned kLimit = 256 - (256 % kSize);
    QString out;
    out.reserve(length);
    auto* rng = QRandomGenerator::system();
    while (out.size() < length) {
        quint32 words[8];
        rng->fillRange(words);
        for (quint32 w : words) {
            for (int b = 0; b < 4 && out.size() < length; ++b) {
                const unsigned byte = (w >> (8 * b)) & 0xffu;
                // Example: byte 100 is below 224 and picks index 100 % 56 = 44; byte 230 is
                // dropped, since keeping 224 to 255 would make indices 0 to 31 come up more often
                // than the rest.
                if (byte < kLimit) {
                    out += QChar(kAlphabet[byte % kSize]);
                }
            }
        }
    }
    return out;
}

namespace {

// Any JSON value becomes text instead of being rejected, so a text setting stored as a number or
// boolean still loads: 42 gives "42", true gives "true".
QString textOf(const ordered_json& v) {
    switch (v.type()) {
    case ordered_json::value_t::string:
        return QString::fromStdString(v.get<std::string>());
    case ordered_json::value_t::boolean:
        return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        // Numbers in their shortest decimal form (5 → "5", 5.0 → "5.0"); arrays and
        // objects in their compact JSON text.
        return QString::fromStdString(v.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    }
}

// Answers null both for a missing key and for an explicit JSON null, so every caller treats null
// like an absent key and uses its fallback.
const ordered_json* member(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

QString text(const ordered_json& object, const char* key, const QString& fallback) {
    const ordered_json* v = member(object, key);
    return v ? textOf(*v) : fallback;
}

// Only JSON numbers that fit in an int are accepted; strings and booleans throw. Unsigned and
// signed integers are checked separately because the library keeps them as distinct kinds.
int integer(const ordered_json& object, const char* key, int fallback) {
    const ordered_json* v = member(object, key);
    if (!v) {
        return fallback;
    }
    if (v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            const auto u = v->get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
                throw ConfigError(std::string(key) + " is out of range");
            }
            return static_cast<int>(u);
        }
        const auto i = v->get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
            throw ConfigError(std::string(key) + " is out of range");
        }
        return static_cast<int>(i);
    }
    // Fractions are cut toward zero before the range check: 3000.9 gives 3000, -1.5 gives -1, and
    // 1e20 throws.
    if (v->is_number_float()) {
        const double d = std::trunc(v->get<double>());
        if (!std::isfinite(d) || d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) {
            throw ConfigError(std::string(key) + " is out of range");
        }
        return static_cast<int>(d);
    }
    throw ConfigError(std::string(key) + " must be a number");
}

// False only for the literal false.
bool trueUnlessFalse(const ordered_json& object, const char* key) {
    // A missing key, null, the string "false" or the number 0 all leave the setting on.
    const auto it = object.find(key);
    return !(it != object.end() && it->is_boolean() && !it->get<bool>());
}

// True only for the literal true.
bool falseUnlessTrue(const ordered_json& object, const char* key) {
    // The string "true" or the number 1 still reads as off.
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A missing or null section yields a shared empty object, so the section's fromJson keeps all its
// defaults; an array or other non-object throws.
const ordered_json& nested(const ordered_json& object, const char* key) {
    static const ordered_json empty = ordered_json::object();
    const ordered_json* v = member(object, key);
    if (!v) {
        return empty;
    }
    if (!v->is_object()) {
        throw ConfigError(std::string(key) + " must be an object");
    }
    return *v;
}

std::string utf8(const QString& s) {
    return s.toStdString();
}

} // namespace

NgrokConfig NgrokConfig::fromJson(const ordered_json& o) {
    NgrokConfig c;
    c.enabled = trueUnlessFalse(o, "enabled");
    c.authToken = text(o, "authToken", {});
    c.apiKey = text(o, "apiKey", {});
    c.domain = text(o, "domain", {});
    return c;
}

ordered_json NgrokConfig::toJson() const {
    ordered_json o = ordered_json::object();
    o["enabled"] = enabled;
    o["authToken"] = utf8(authToken);
    o["apiKey"] = utf8(apiKey);
    o["domain"] = utf8(domain);
    return o;
}

// The fallbacks 3306 and 5 match the struct's own defaults, so an absent key and a fresh record
// agree.
CloudConfig CloudConfig::fromJson(const ordered_json& o) {
    CloudConfig c;
    c.enabled = falseUnlessTrue(o, "enabled");
    c.host = text(o, "host", {});
    c.port = integer(o, "port", 3306);
    c.name = text(o, "name", {});
    c.user = text(o, "user", {});
    c.password = text(o, "password", {});
    c.minutes = integer(o, "minutes", 5);
    return c;
}

ordered_json CloudConfig::toJson() const {
    ordered_json o = ordered_json::object();
    o["enabled"] = enabled;
    o["host"] = utf8(host);
    o["port"] = port;
    o["name"] = utf8(name);
    o["user"] = utf8(user);
    o["password"] = utf8(password);
    o["minutes"] = minutes;
    return o;
}

AppConfig::AppConfig(QString dbPassword_, QString dbRootPassword_, QString installToken_)
    : dbPassword(std::move(dbPassword_)), dbRootPassword(std::move(dbRootPassword_)),
      installToken(std::move(installToken_)) {}

// The two database passwords get the default 24 characters, the install token 12.
AppConfig AppConfig::fresh() {
    return AppConfig(randomSecret(), randomSecret(), randomSecret(12));
}

// The remaining fallbacks are read from `c`, which still holds the in-class defaults, so a missing
// serverPort stays 3000.
AppConfig AppConfig::fromJson(const ordered_json& o) {
    if (!o.is_object()) {
        throw ConfigError("the settings are not a JSON object");
    }
    // A missing password is generated anew; it is stored by the next save.
    const ordered_json* dbPassword = member(o, "dbPassword");
    const ordered_json* dbRootPassword = member(o, "dbRootPassword");
    AppConfig c(dbPassword ? textOf(*dbPassword) : randomSecret(),
                dbRootPassword ? textOf(*dbRootPassword) : randomSecret(), text(o, "installToken", {}));
    c.shopName = text(o, "shopName", c.shopName);
    c.serverPort = integer(o, "serverPort", c.serverPort);
    c.dbPort = integer(o, "dbPort", c.dbPort);
    c.dbName = text(o, "dbName", c.dbName);
    c.dbUser = text(o, "dbUser", c.dbUser);
    c.ngrok = NgrokConfig::fromJson(nested(o, "ngrok"));
    c.cloud = CloudConfig::fromJson(nested(o, "cloud"));
    c.autoStartServices = trueUnlessFalse(o, "autoStartServices");
    c.updateServer = text(o, "updateServer", c.updateServer);
    c.autoUpdateCheck = trueUnlessFalse(o, "autoUpdateCheck");
    return c;
}

// The secrets go out in plain text here; protecting them is left to ConfigStore::encode.
ordered_json AppConfig::toJson() const {
    ordered_json o = ordered_json::object();
    o["shopName"] = utf8(shopName);
    o["serverPort"] = serverPort;
    o["dbPort"] = dbPort;
    o["dbName"] = utf8(dbName);
    o["dbUser"] = utf8(dbUser);
    o["dbPassword"] = utf8(dbPassword);
    o["dbRootPassword"] = utf8(dbRootPassword);
    o["ngrok"] = ngrok.toJson();
    o["cloud"] = cloud.toJson();
    o["autoStartServices"] = autoStartServices;
    o["installToken"] = utf8(installToken);
    o["updateServer"] = utf8(updateServer);
    o["autoUpdateCheck"] = autoUpdateCheck;
    return o;
}

} // namespace marlune
