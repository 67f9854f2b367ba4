#pragma once

#include <exception>
#include <QString>

namespace marlune {

// Writes `text` to stderr as UTF-8 (no line end added) and flushes it.
void printErr(const QString& text);

// What ends a start whose settings can be neither read nor made, with the reason.
QString settingsFailureText(const std::exception& e);

} // namespace marlune
