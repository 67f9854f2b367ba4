#include "core/http/http.h"

#include "core/http/http_client.h"

#include <memory>
#include <qcoro/qcoronetworkreply.h>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>

namespace marlune {

namespace {

// Errors that mean the exchange broke off (no connection, TLS, a lost connection, a time
// limit, a malformed message). Qt also reports many HTTP statuses as errors of its own
// kinds (400 and 418 as an invalid operation, 407 as a proxy's demand, 401, 403, 409, 5xx
// ...): a reply that carried a status line is an answer with that status, whatever Qt
// calls it, unless the transfer itself broke.
bool transferBroke(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::NoError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::ProtocolInvalidOperationError:
        return false;
    default:
        break;
    }
    const int code = static_cast<int>(e);
    // 1..199: connection, TLS, time-out, proxy; 301..399: protocol. The 2xx and 4xx ranges
    // only mirror an HTTP status.
    return (code >= 1 && code <= 199) || (code >= 301 && code <= 399);
}

} // namespace

QCoro::Task<HttpAnswer> realHttp(HttpRequest request, HttpLimits limits) {
    const LaterPtr<QNetworkAccessManager> client = newHttpClient();
    QNetworkRequest req = newHttpRequest(request.url);
    for (auto it = request.headers.cbegin(); it != request.headers.cend(); ++it) {
        req.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    }
    QByteArray payload;
    if (request.body) {
        req.setRawHeader("Content-Type", "application/json; charset=utf-8");
        payload = request.body->toUtf8();
    }

    QNetworkReply* raw = request.body ? client->sendCustomRequest(req, request.method.toLatin1(), payload)
                                      : client->sendCustomRequest(req, request.method.toLatin1());
    const LaterPtr<QNetworkReply> reply(raw);

    // One precise timer covers both limits: armed for the connection at once, re-armed
    // for the answer when the request has gone out, stopped when the headers are in.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, raw, [&timedOut, raw] {
        timedOut = true;
        raw->abort();
    });
    QObject::connect(raw, &QNetworkReply::requestSent, &limit,
                     [&limit, answer = limits.answer] { limit.start(answer); });
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &limit, [&limit] { limit.stop(); });
    QObject::connect(raw, &QNetworkReply::readyRead, &limit, [&limit] { limit.stop(); });
    limit.start(limits.connect);

    if (!raw->isFinished()) {
        co_await raw;
    }
    limit.stop();

    if (timedOut) {
        throw HttpError(QStringLiteral("%1: no answer in time").arg(request.url.toString()).toStdString());
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || transferBroke(raw->error())) {
        throw HttpError(raw->errorString().toStdString());
    }
    const QByteArray bytes = raw->readAll();
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString body = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw HttpError(
            QStringLiteral("%1: the answer is not valid UTF-8").arg(request.url.toString()).toStdString());
    }
    co_return HttpAnswer{status.toInt(), std::move(body)};
}

bool isSecureOrLocal(const QString& base) {
    if (base.startsWith(QLatin1String("https://"))) {
        return true;
    }
    if (!base.startsWith(QLatin1String("http://"))) {
        return false;
    }
    // The host written must be exactly one of these names, and the URL parser must find
    // that same host (no user part in front of another one).
    const QStringView rest = QStringView(base).mid(7);
    for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
        if (!rest.startsWith(host)) {
            continue;
        }
        if (rest.size() > host.size() && !QStringLiteral(":/?#").contains(rest[host.size()])) {
            continue;
        }
        const QUrl url(base, QUrl::StrictMode);
        return url.isValid() && url.host() == host && url.userInfo().isEmpty();
    }
    return false;
}

HttpExchange realHttpExchange() {
    return [](HttpRequest request) -> QCoro::Task<HttpAnswer> { return realHttp(std::move(request)); };
}

} // namespace marlune
