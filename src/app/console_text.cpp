/*
 * Console helpers: printErr writes the UTF-8 bytes to stderr unbuffered by flushing at once, and
 * settingsFailureText appends the exception's UTF-8 message to a fixed start-up failure text.
 */
#include "app/console_text.h"

#include <cstdio>
#include <QByteArray>

namespace marlune {

void printErr(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

QString settingsFailureText(const std::exception& e) {
    return QStringLiteral("Không đọc hay ghi được cài đặt, không thể khởi động: ") +
           QString::fromUtf8(e.what());
}

} // namespace marlune
