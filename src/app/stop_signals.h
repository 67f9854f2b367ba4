#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace marlune {

// Turns the system's requests to end (SIGINT, SIGTERM on POSIX) into a Qt signal on the
// event loop: the handler only writes the signal's number into a pipe that the loop
// watches. One instance per process. On systems without these signals it never fires.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    // False when the handlers could not be installed.
    bool active() const { return notifier_ != nullptr; }

signals:
    // `name` is the signal's name, e.g. "SIGTERM".
    void received(const QString& name);

private:
    void _drain();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace marlune
