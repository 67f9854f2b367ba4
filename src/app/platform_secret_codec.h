#pragma once

#include "core/config/secret_codec.h"
#include "platform/platform.h"

#include <memory>

namespace marlune {

// The platform's machine-bound secret protection as the settings store sees it.
class PlatformSecretCodec final : public SecretCodec {
public:
    explicit PlatformSecretCodec(std::unique_ptr<platform::SecretProtector> protector);
    QString protect(const QString& plain) override;
    Outcome open(const QString& text, QString& plain) override;

private:
    std::unique_ptr<platform::SecretProtector> protector_;
};

} // namespace marlune
