#pragma once

#include <chrono>
#include <QString>

namespace marlune {

// The time stamp of a manager.log line: local time as YYYY-MM-DDTHH:MM:SS.mmm, followed by
// three more digits for the microseconds only when they are not zero; no zone suffix.
QString managerLogTimestamp(std::chrono::system_clock::time_point when);
// The same, appended to `out` (the log appends it to each line without a separate text).
void appendManagerLogTimestamp(QString& out, std::chrono::system_clock::time_point when);

} // namespace marlune
