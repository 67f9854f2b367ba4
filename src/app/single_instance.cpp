#include "app/single_instance.h"

#include "platform/platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

namespace marlune {

namespace {

constexpr int kConnectWaitMs = 2000;
const QByteArray kShowRequest = QByteArrayLiteral("show\n");

} // namespace

SingleInstance::SingleInstance(const QString& dataDir, QObject* parent)
    : QObject(parent), name_(serverName(dataDir)) {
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

SingleInstance::Outcome SingleInstance::claim() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (_askRunning()) {
            return Outcome::alreadyRunning;
        }
        if (server_.listen(name_)) {
            return Outcome::first;
        }
        if (server_.serverError() != QAbstractSocket::AddressInUseError) {
            return Outcome::unguarded;
        }
        // Nobody answered on a name that is taken: what is left of a manager that did not
        // end cleanly (Unix keeps the socket file). Clear it and try again; a manager that
        // is just starting answers at the next round instead.
        QLocalServer::removeServer(name_);
    }
    return Outcome::unguarded;
}

} // namespace marlune
