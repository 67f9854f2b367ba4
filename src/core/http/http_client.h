#pragma once

#include <memory>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QObject>
#include <QUrl>

namespace marlune {

// Deletes a Qt object on the next turn of the event loop: a reply resumes its awaiting
// coroutine from inside its own signal, so neither it nor its client may go at once.
struct LaterDeleter {
    void operator()(QObject* o) const {
        if (o) {
            o->deleteLater();
        }
    }
};

template <typename T> using LaterPtr = std::unique_ptr<T, LaterDeleter>;

// A client of its own for one exchange (no connection is shared or kept): redirects are
// followed unless they lead from https to http.
inline LaterPtr<QNetworkAccessManager> newHttpClient() {
    LaterPtr<QNetworkAccessManager> client(new QNetworkAccessManager);
    client->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    return client;
}

// A request that always goes to the network, over HTTP/1.1 (whose read buffer limit holds).
inline QNetworkRequest newHttpRequest(const QUrl& url) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    return request;
}

} // namespace marlune
