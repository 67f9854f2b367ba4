/*
 * Adapts a platform::SecretProtector, which it owns, to the SecretCodec the settings store uses,
 * converting between QString and std::string as UTF-8 in both directions.
 */
#include "app/platform_secret_codec.h"

namespace marlune {

PlatformSecretCodec::PlatformSecretCodec(std::unique_ptr<platform::SecretProtector> protector)
    : protector_(std::move(protector)) {}

QString PlatformSecretCodec::protect(const QString& plain) {
    return QString::fromStdString(protector_->protect(plain.toStdString()));
}

// plain is written only on Unprotected; any protector outcome outside the three cases falls out of
// the switch and also ends as Unreadable.
SecretCodec::Outcome PlatformSecretCodec::open(const QString& text, QString& plain) {
    std::string out;
    switch (protector_->unprotect(text.toStdString(), out)) {
    case platform::SecretProtector::Outcome::NotProtected:
        return Outcome::Plain;
    case platform::SecretProtector::Outcome::Unprotected:
        plain = QString::fromStdString(out);
        return Outcome::Opened;
    case platform::SecretProtector::Outcome::Unreadable:
        break;
    }
    return Outcome::Unreadable;
}

} // namespace marlune
