#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace marlune {

// One manager per data folder. The first one holds a lock file in the data folder for its
// whole run and listens on a local socket named after the folder; a later start on the same
// folder finds the lock taken, asks the holder over the socket to show its window and ends,
// instead of starting a second stack on the same ports and files. The lock decides, the
// socket only carries the request: two starts at the same moment never both go on.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        first,          // no other manager on this folder: this one holds it now
        alreadyRunning, // another one holds the folder (and was asked to show its window)
        unguarded,      // the lock cannot be made (the folder cannot be written): run anyway
    };

    explicit SingleInstance(const QString& dataDir, QObject* parent = nullptr);

    // The socket's name: derived from the data folder's absolute path, so two folders never
    // share one and the same folder always gets the same.
    static QString serverName(const QString& dataDir);

    // Takes the folder, or asks the manager holding it to show itself. A holder that does
    // not answer (it is starting or ending) is asked again, and the lock tried again, for a
    // few seconds. Without `askToShow` a folder held by another manager is reported at once.
    Outcome claim(bool askToShow = true);
    // Takes no more requests to show the window (the manager is ending).
    void stopListening() { server_.close(); }

signals:
    // A later start on the same data folder asked this one to show its window.
    void showRequested();

private:
    bool _askRunning();
    void _listen();
    QString dataDir_;
    QString name_;
    QLockFile lock_;
    QLocalServer server_;
};

} // namespace marlune
