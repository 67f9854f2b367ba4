#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace marlune {

// One manager per data folder. The first one listens on a local socket named after the
// data folder; a second start on the same folder finds it there, asks it to show its
// window and ends, instead of starting a second stack on the same ports and files.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        first,          // no other manager on this folder: this one listens now
        alreadyRunning, // another one runs and was asked to show its window
        unguarded,      // neither could be told (the socket cannot be made): run anyway
    };

    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);

    // The socket's name: derived from the data folder's absolute path, so two folders never
    // share one and the same folder always gets the same.
    static QString serverName(const QString& dataDir);

    // Asks a running manager to show itself, else starts listening. Waits at most a few
    // seconds for a running manager to take the request.
    Outcome claim();

signals:
    // A later start on the same data folder asked this one to show its window.
    void showRequested();

private:
    bool _askRunning();
    QString name_;
    QLocalServer server_;
};

} // namespace marlune
