#pragma once

#include <QString>

namespace marlune {

// How secret settings are kept at rest. The application wires in the platform's
// machine-bound protection; tests may use a fake.
class SecretCodec {
public:
    virtual ~SecretCodec() = default;

    enum class Outcome { Plain, Opened, Unreadable };

    // The protected text form of `plain`. Throws on failure.
    virtual QString protect(const QString& plain) = 0;
    // `Plain`: `text` is not in the protected form and is taken as it is.
    // `Opened`: `plain` holds the secret. `Unreadable`: protected, but it does not open here.
    virtual Outcome open(const QString& text, QString& plain) = 0;
};

} // namespace marlune
