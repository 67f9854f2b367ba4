#pragma once

#include <functional>
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpServer>

namespace marlune::test {

struct ReceivedRequest {
    QByteArray method;
    QByteArray target;                    // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

struct ScriptedResponse {
    enum class Mode {
        Normal,        // status line, headers, body
        NeverAnswer,   // keep the connection open and say nothing
        Raw,           // write `body` as the whole response, then close
        ResetAfterBody // write the head and `body`, then drop the connection (Content-Length stays)
    };
    Mode mode = Mode::Normal;
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When set, the body goes out in chunked encoding, one chunk per entry, `chunkDelayMs` apart.
    QList<QByteArray> chunks;
    int chunkDelayMs = 0;
    qint64 contentLength = -1; // -1: the body's size
};

// A loopback HTTP/1.1 server for tests: each request goes to `handler`, which returns the
// scripted response. Every request is recorded.
class TestHttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<ScriptedResponse(const ReceivedRequest&)>;

    explicit TestHttpServer(Handler handler, quint16 port = 0, QObject* parent = nullptr);
    bool isListening() const { return server_.isListening(); }
    quint16 port() const { return server_.serverPort(); }
    QString baseUrl() const;
    const QList<ReceivedRequest>& requests() const { return requests_; }
    void setHandler(Handler h) { handler_ = std::move(h); }

private:
    void onConnection();

    QTcpServer server_;
    Handler handler_;
    QList<ReceivedRequest> requests_;
};

} // namespace marlune::test
