#pragma once

#include <QString>
#include <stdexcept>

namespace marlune {

// A failure that carries one finished Vietnamese message for the operator, shown as it
// comes. The tunnel's and the self-update's failures are kinds of it (NgrokException,
// UpdateException), so a screen can catch either by name or both as this.
class OperatorError : public std::runtime_error {
public:
    explicit OperatorError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

} // namespace marlune
