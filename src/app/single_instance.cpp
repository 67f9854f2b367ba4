#include "app/single_instance.h"

#include "platform/platform.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

namespace marlune {

namespace {

constexpr int kConnectWaitMs = 2000;
// How long a later start keeps trying while the holder neither answers nor lets go.
constexpr int kHandOverWaitMs = 15000;
constexpr int kRetryMs = 200;
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

} // namespace

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent)
    : QObject(parent), dataDir_(dataDir), name_(serverName(dataDir)),
      lock_(QDir(dataDir).filePath(QStringLiteral("manager.lock"))) {
    // A lock is left behind only by a manager that is gone: it counts as free whatever its age.
    lock_.setStaleLockTime(0);
    // Only this user's processes may connect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            auto take = [this, socket] {
                if (socket->canReadLine()) {
                    if (socket->readLine(64) == kShowRequest) {
                        emit showRequested();
                    }
                    socket->disconnectFromServer();
                }
            };
            connect(socket, &QLocalSocket::readyRead, socket, take);
            take(); // the request may be there already
        }
    });
}

QString SingleInstance::serverName(const QString& dataDir) {
    QString path = QDir::cleanPath(QFileInfo(dataDir).absoluteFilePath());
#ifdef Q_OS_WIN
    path = path.toLower(); // one folder, however it is spelt
#endif
    const QByteArray digest = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("marlune-pos-") + QString::fromLatin1(digest.left(24));
}

bool SingleInstance::_askRunning() {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(kConnectWaitMs)) {
        return false;
    }
    // The running manager may bring its window to the front although this one was started
    // last (Windows refuses that to a background process otherwise).
    platform::allowOtherProcessToTakeForeground();
    socket.write(kShowRequest);
    // Once written, the request waits in the socket for the running manager to read it.
    const bool sent = socket.waitForBytesWritten(kConnectWaitMs);
    socket.disconnectFromServer();
    return sent;
}

void SingleInstance::_listen() {
    if (server_.listen(name_)) {
        return;
    }
    if (server_.serverError() == QAbstractSocket::AddressInUseError) {
        // The lock is ours, so nobody listens there: what is left of a manager that did not
        // end cleanly (Unix keeps the socket file). Clear it.
        QLocalServer::removeServer(name_);
        server_.listen(name_);
    }
    // Without the socket this manager runs all the same; later starts still find the lock.
}

SingleInstance::Outcome SingleInstance::claim(bool askToShow) {
    if (!QDir().mkpath(dataDir_)) {
        return Outcome::unguarded;
    }
    const QDeadlineTimer deadline(kHandOverWaitMs);
    while (true) {
        if (lock_.tryLock(0)) {
            _listen();
            return Outcome::first;
        }
        if (lock_.error() != QLockFile::LockFailedError) {
            return Outcome::unguarded; // the folder cannot be written: the start fails later, saying why
        }
        if (!askToShow || _askRunning()) {
            return Outcome::alreadyRunning;
        }
        if (deadline.hasExpired()) {
            // Held by a manager that does not answer: still no second stack on its files.
            return Outcome::alreadyRunning;
        }
        QThread::msleep(kRetryMs);
    }
}

} // namespace marlune
