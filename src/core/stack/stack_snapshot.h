#pragma once

#include "core/supervisor/managed_service.h"

#include <optional>
#include <QString>
#include <QtGlobal>

namespace marlune {

// What a screen shows of one service.
struct ServiceSnapshot {
    QString name;
    ServiceState state = ServiceState::stopped;
    std::optional<QString> lastError;

    bool operator==(const ServiceSnapshot&) const = default;
};

// A read-only picture of the stack at one moment, for the screens and the headless runner.
// Cheap to take (no log copy): the log is read from the controller when `logSerial` moved.
struct StackSnapshot {
    ServiceSnapshot db;
    ServiceSnapshot web;
    ServiceSnapshot tunnel;
    QString publicUrl;                 // empty while there is none
    std::optional<QString> tunnelNote; // why the tunnel has no public address
    QString localUrl;                  // the web server's address on this machine (live settings)
    quint64 logSerial = 0;             // changes whenever a manager log line is added
    // A running (or starting) service was launched with a port, shop name or tunnel setting
    // that the live settings no longer hold: the change takes effect at the next start.
    bool restartPending = false;

    bool operator==(const StackSnapshot&) const = default;
};

// The operator's name of a state: "Đã dừng", "Đang khởi động", "Đang chạy", "Lỗi".
QString stateLabel(ServiceState state);

} // namespace marlune
