#pragma once

#include "core/stack/stack_controller.h"

#include <cstdio>
#include <QObject>
#include <QString>

namespace marlune {

// The manager without a window: starts the stack, writes every manager log line to a
// stream as it happens, one line of its own for each change of a service's state and of
// the tunnel's note and public address (read from the stack's snapshot whenever the
// controller says it changed), and on a stop request stops the stack and ends.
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
    // Prints what changed since the last snapshot shown.
    void _show();
    void _showService(const ServiceSnapshot& before, const ServiceSnapshot& now);

    StackController& controller_;
    std::FILE* out_;
    bool stopping_ = false;
    StackSnapshot shown_;
};

} // namespace marlune
