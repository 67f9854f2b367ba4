#pragma once

#include "core/config/app_config.h"
#include "core/http/http.h"
#include "core/util/operator_error.h"

#include <qcoro/qcorotask.h>
#include <QMap>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace marlune {

// ngrok's REST API.
inline const QString kNgrokApiBase = QStringLiteral("https://api.ngrok.com");
// The domain of ngrok's free plan that new reservations are named under. ngrok hands out
// .ngrok-free.app (older accounts) and .ngrok-free.dev (accounts since late 2025); new
// names use the current one.
inline const QString kFreeDomainSuffix = QStringLiteral(".ngrok-free.dev");
// The description of every domain this system reserves.
inline const QString kReservationDescription = QStringLiteral("POS Marlune");

// A failure of the public address meant for the operator: one finished Vietnamese message.
class NgrokException : public OperatorError {
public:
    using OperatorError::OperatorError;
};

// An accepted ngrok answer whose body is not the JSON the call expects.
class NgrokFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The ngrok REST API with one API key. Keeps no state between calls.
class NgrokApi {
public:
    NgrokApi(QString apiKey, HttpExchange http, QString baseUrl = kNgrokApiBase);

    // The account's reserved domain names, in the order of the answer (first page only).
    QCoro::Task<QStringList> reservedDomains() const;
    // Reserves `name` with the description "POS Marlune"; yields the name the API reports.
    QCoro::Task<QString> reserve(QString name) const;

    // The header fields of every call.
    QMap<QString, QString> _h() const;
    // Accepts a status below 400; raises NgrokException for every other status.
    static void _check(const HttpAnswer& answer);

    QString apiKey;
    HttpExchange http;
    QString baseUrl;
};

// The domain to use: `current` when the account holds it (in any letter case), else the account's first
// reserved domain, else a newly reserved "<slug>-<4 random signs>" + kFreeDomainSuffix.
QCoro::Task<QString> pickDomain(NgrokApi api, QString current, QString shopName);

// The domain label made from a shop name: lower case, Vietnamese letters folded to their
// base letter, every other run of signs one hyphen, at most 30 long. May be empty.
QString slugOf(const QString& name);

// The fixed domain as the settings keep what was typed: trimmed, one leading "http://" or
// "https://" and every trailing "/" taken off, the letter case left as it is.
QString cleanedDomain(QString typed);
// Letters, digits, dots and hyphens, beginning and ending with a letter or digit; with
// Qt::CaseSensitive only lower-case letters count.
bool isDomainName(const QString& name, Qt::CaseSensitivity letters);

// `count` signs drawn uniformly from "abcdefghijkmnpqrstuvwxyz23456789" with the system's
// secure random source.
QString randomSigns(int count);

// A domain and its tunnel authtoken handed out by the claim service.
struct ClaimedDomain {
    QString authToken;
    QString domain;
};

// Asks the claim service at `baseUrl` for a domain for this installation. Raises
// NgrokException with the message for the operator on every failure.
QCoro::Task<ClaimedDomain> claimBrokerDomain(QString installId, QString baseUrl, QString shopName,
                                             HttpExchange http);

// The identification of this installation for the claim service: 32 hex digits derived
// one way (HMAC-SHA-256) from the installation's database root password, which is random
// per installation and never changes. It reveals nothing of the password.
QString installIdOf(const AppConfig& config);

} // namespace marlune
