#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QMap>
#include <QString>
#include <QUrl>
#include <stdexcept>

namespace marlune {

// The status code and the whole body of one HTTP exchange.
struct HttpAnswer {
    int status = 0;
    QString body;
};

struct HttpRequest {
    QString method = QStringLiteral("GET");
    QUrl url;
    QMap<QString, QString> headers;
    // When set (also to the empty text) the body goes out as UTF-8 JSON.
    std::optional<QString> body;
};

// An exchange that produced no answer: no connection, a time limit, TLS, a body that is
// not UTF-8. The text says which.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpLimits {
    std::chrono::milliseconds connect{10'000}; // to have the connection open
    std::chrono::milliseconds answer{20'000};  // from the request sent to the response headers
};

// The shape of every HTTP client of the system; `realHttp` fills it in the running program.
using HttpExchange = std::function<QCoro::Task<HttpAnswer>(HttpRequest)>;

// One request with its own client: every status code is an answer, every other outcome an
// HttpError. No connection is kept or reused. Reading the body has no time limit.
QCoro::Task<HttpAnswer> realHttp(HttpRequest request, HttpLimits limits = {});

// `realHttp` with the default limits, as an HttpExchange.
HttpExchange realHttpExchange();

// The one rule for the addresses the system's own services are asked at (the ngrok API,
// the domain claim service, the update server): https anywhere, plain http only to this
// machine, written exactly as http://127.0.0.1 or http://localhost (a port and a path may
// follow; no user part, no longer host that merely begins like these). Case-sensitive.
bool isSecureOrLocal(const QString& base);

} // namespace marlune
