/*
 * Serves HTTP/1.1 on loopback, one scripted response per request. onConnection gives each socket
 * its own receive buffer and waits until the full head and Content-Length body have arrived. It
 * then records the request and asks the handler for a ScriptedResponse, whose mode picks what is
 * sent: nothing, raw bytes, a plain response, chunks paced by sendChunks, or a body followed by an
 * abort. Every response says Connection: close, and the socket deletes itself once disconnected.
 */
#include "support/test_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

namespace marlune::test {

TestHttpServer::TestHttpServer(Handler handler, quint16 port, QObject* parent)
    : QObject(parent), handler_(std::move(handler)) {
    connect(&server_, &QTcpServer::newConnection, this, &TestHttpServer::onConnection);
    // A failed listen is not reported here; callers check isListening().
    server_.listen(QHostAddress::LocalHost, port);
}

QString TestHttpServer::baseUrl() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

namespace {

// Sends one chunk per call and schedules the rest `delayMs` later. An empty list writes the
// zero-size last chunk and closes.
void sendChunks(QPointer<QTcpSocket> socket, QList<QByteArray> chunks, int delayMs) {
    if (!socket) {
        return;
    }
    if (chunks.isEmpty()) {
        socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    const QByteArray chunk = chunks.takeFirst();
    socket->write(QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
    socket->flush();
    // The timer uses the socket as its context, and the QPointer check at the top catches a socket
    // that has since gone away.
    QTimer::singleShot(delayMs, socket, [socket, chunks, delayMs] { sendChunks(socket, chunks, delayMs); });
}

} // namespace

void TestHttpServer::onConnection() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // The buffer outlives each readyRead through the lambda's capture, so a head or body split
        // across reads is put back together.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
            if (headEnd < 0) {
                return;
            }
            ReceivedRequest req;
            // Lines are split on '\n' only; trimming then removes each line's '\r'.
            const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            req.method = first.value(0);
            req.target = first.value(1);
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                // A line with no colon, or one that starts with a colon, is ignored.
                if (colon > 0) {
                    req.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
                }
            }
            // A request without Content-Length is taken to have an empty body.
            const qint64 length = req.headers.value("content-length", "0").toLongLong();
            // For example, a head ending at 40 with length 10 needs 40 + 4 + 10 = 54 bytes
            // buffered before it is handled.
            if (buffer->size() < headEnd + 4 + length) {
                return;
            }
            req.body = buffer->mid(headEnd + 4, length);
            // The consumed request is dropped from the buffer, leaving any bytes after it.
            buffer->remove(0, headEnd + 4 + length);
            requests_.append(req);

            const ScriptedResponse r = handler_(req);
            if (r.mode == ScriptedResponse::Mode::NeverAnswer) {
                // The socket stays open and unanswered until the client gives up.
                return;
            }
            if (r.mode == ScriptedResponse::Mode::Raw) {
                socket->write(r.body);
                socket->disconnectFromHost();
                return;
            }
            QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " " + r.reason + "\r\n";
            for (const auto& [k, v] : r.headers) {
                head += k + ": " + v + "\r\n";
            }
            head += "Connection: close\r\n";
            if (!r.chunks.isEmpty()) {
                head += "Transfer-Encoding: chunked\r\n\r\n";
                socket->write(head);
                sendChunks(socket, r.chunks, r.chunkDelayMs);
                return;
            }
            // A contentLength of 0 or more lets the announced length differ from the body actually
            // written.
            const qint64 announced = r.contentLength >= 0 ? r.contentLength : r.body.size();
            head += "Content-Length: " + QByteArray::number(announced) + "\r\n\r\n";
            socket->write(head + r.body);
            if (r.mode == ScriptedResponse::Mode::ResetAfterBody) {
                socket->flush();
                // abort() drops the connection right after the flush, instead of the orderly close
                // below.
                socket->abort();
                return;
            }
            socket->disconnectFromHost();
        });
    }
}

} // namespace marlune::test
