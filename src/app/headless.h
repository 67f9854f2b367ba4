#pragma once

#include "core/stack/stack_controller.h"

#include <cstdio>
#include <map>
#include <optional>
#include <QObject>
#include <QString>
#include <QTimer>

namespace marlune {

// The manager without a window: starts the stack, writes every manager log line to a
// stream as it happens, one line of its own for each change of a service's state and of
// the tunnel's note and public address, and on a stop request stops the stack and ends.
class HeadlessRunner : public QObject {
    Q_OBJECT
public:
    HeadlessRunner(StackController& controller, std::FILE* out, QObject* parent = nullptr);

    // Subscribes to the controller and starts the stack in the background.
    void start();
    // Stops the whole stack, writes the rest of the manager log, then emits finished(0).
    // A second request while stopping is only acknowledged.
    void requestStop(const QString& reason);
    // A line on the output stream, written at once.
    void print(const QString& line);

signals:
    void finished(int exitCode);

private:
    QCoro::Task<void> _stop();
    void _serviceChanged(ManagedService& service);
    void _checkTunnel();

    StackController& controller_;
    std::FILE* out_;
    QTimer tunnelTimer_;
    bool stopping_ = false;
    // What was printed last per service, so a republished state is not repeated.
    std::map<const ManagedService*, std::pair<ServiceState, std::optional<QString>>> shown_;
    std::optional<QString> shownNote_;
    QString shownUrl_;
};

} // namespace marlune
