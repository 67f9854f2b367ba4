/*
 * Talks to the ngrok REST API and to a domain claim service so the tunnel gets a fixed public
 * domain. Typed domains are cleaned and checked, slugs are made from shop names, and an
 * installation id is derived. `pickDomain` asks `reservedDomains` first and calls `reserve` only
 * when the account holds no domain; the new name is built from `slugOf`, `randomSigns` and the
 * free-domain suffix. Each API call checks the base address, sends the `_h` headers, filters the
 * status through `_check` and then requires a JSON object from `objectBody`. `claimBrokerDomain`
 * follows its own path and turns every failure into an `NgrokException` with an operator message.
 */
#include "core/ngrok/ngrok_api.h"

#include "core/ngrok/json_text.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

namespace marlune {

using ngrok_detail::memberText;
using ngrok_detail::parseJson;

namespace {

HttpRequest request(QString method, const QString& url, QMap<QString, QString> headers,
                    std::optional<QString> body = std::nullopt) {
    return HttpRequest{std::move(method), QUrl(url), std::move(headers), std::move(body)};
}

const QString kApiBadAddress = QStringLiteral("Địa chỉ ngrok API phải bắt đầu bằng https://");

// This runs before every API call, so the Bearer key in `_h` only goes to an https address or to
// this machine.
void checkBase(const QString& baseUrl) {
    if (!isSecureOrLocal(baseUrl)) {
        throw NgrokException(kApiBadAddress);
    }
}

// This is called only after `_check`, so an error status never reaches it. A body that is not
// JSON, or is JSON but not an object, such as `[]`, throws a format error.
nlohmann::json objectBody(const HttpAnswer& answer, const char* what) {
    auto doc = parseJson(answer.body);
    if (!doc || !doc->is_object()) {
        throw NgrokFormatError(std::string("ngrok API: the answer to ") + what + " is not a JSON object");
    }
    return std::move(*doc);
}

} // namespace

// The base address is stored without checking it; a bad one fails at the first call, inside
// `checkBase`.
NgrokApi::NgrokApi(QString key, HttpExchange exchange, QString base)
    : apiKey(std::move(key)), http(std::move(exchange)), baseUrl(std::move(base)) {}

QMap<QString, QString> NgrokApi::_h() const {
    return {{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + apiKey},
            {QStringLiteral("Ngrok-Version"), QStringLiteral("2")},
            {QStringLiteral("Accept"), QStringLiteral("application/json")}};
}

// A status below 400 passes, including 3xx. 401, 403 and 429 get fixed messages. Any other status,
// such as 404 with body {"msg":"not found"}, gives "ngrok trả lỗi 404: not found", and a body
// without msg gives only the status.
void NgrokApi::_check(const HttpAnswer& answer) {
    if (answer.status < 400) {
        return;
    }
    if (answer.status == 401 || answer.status == 403) {
        throw NgrokException(QStringLiteral("ngrok từ chối API key (sai, hết hạn hoặc không đủ quyền)."));
    }
    if (answer.status == 429) {
        throw NgrokException(QStringLiteral("ngrok đang giới hạn tốc độ, thử lại sau ít phút."));
    }
    QString detail;
    if (const auto doc = parseJson(answer.body); doc && doc->is_object()) {
        detail = memberText(*doc, "msg");
    }
    QString message = QStringLiteral("ngrok trả lỗi ") + QString::number(answer.status);
    if (!detail.isEmpty()) {
        message += QStringLiteral(": ") + detail;
    }
    throw NgrokException(message);
}

QCoro::Task<QStringList> NgrokApi::reservedDomains() const {
    checkBase(baseUrl);
    // The exchange is copied into the coroutine frame, so the awaited call runs on a copy that
    // lives for the whole suspension.
    const HttpExchange exchange = http;
    const HttpAnswer answer = co_await exchange(
        request(QStringLiteral("GET"), baseUrl + QStringLiteral("/reserved_domains"), _h()));
    _check(answer);
    const nlohmann::json doc = objectBody(answer, "GET /reserved_domains");
    QStringList names;
    const auto list = doc.find("reserved_domains");
    // An absent or null list reads as no domains. A list that is not an array, or any entry that
    // is not an object, fails the whole call instead.
    if (list == doc.end() || list->is_null()) {
        co_return names;
    }
    if (!list->is_array()) {
        throw NgrokFormatError("ngrok API: reserved_domains is not a list");
    }
    for (const auto& entry : *list) {
        if (!entry.is_object()) {
            throw NgrokFormatError("ngrok API: a reserved domain is not an object");
        }
        // An entry without a name cannot be used as a domain; skip it rather than choose it.
        const QString name = memberText(entry, "domain");
        if (!name.isEmpty()) {
            names << name;
        }
    }
    co_return names;
}

QCoro::Task<QString> NgrokApi::reserve(QString name) const {
    checkBase(baseUrl);
    const HttpExchange exchange = http;
    const nlohmann::json payload = {{"domain", name.toStdString()},
                                    {"description", kReservationDescription.toStdString()}};
    const HttpAnswer answer =
        co_await exchange(request(QStringLiteral("POST"), baseUrl + QStringLiteral("/reserved_domains"), _h(),
                                  QString::fromStdString(payload.dump())));
    _check(answer);
    const nlohmann::json doc = objectBody(answer, "POST /reserved_domains");
    // Absent or null: the API took the requested name as it is.
    const QString reported = memberText(doc, "domain");
    const auto it = doc.find("domain");
    co_return (it == doc.end() || it->is_null()) ? name : reported;
}

// The 32 signs leave out l, o, 0 and 1. Four signs give 32^4 = 1,048,576 possible names, and a
// count of zero or less gives the empty text.
QString randomSigns(int count) {
    static constexpr char16_t kAlphabet[] = u"abcdefghijkmnpqrstuvwxyz23456789";
    // The size includes the terminating null, hence 32 + 1.
    static_assert(sizeof(kAlphabet) / sizeof(kAlphabet[0]) == 32 + 1);
    QString out;
    out.reserve(count);
    for (int i = 0; i < count; ++i) {
        // 32 divides 2^32, so the bounded draw is uniform.
        out += QChar(kAlphabet[QRandomGenerator::system()->bounded(32u)]);
    }
    return out;
}

// The order is the current domain if the account holds it, else the first reserved one, else a new
// reservation. `api` is taken by value, so the coroutine owns its copy.
QCoro::Task<QString> pickDomain(NgrokApi api, QString current, QString shopName) {
    const QStringList domains = co_await api.reservedDomains();
    // Domain names ignore letter case: a domain typed "Quan.ngrok-free.dev" is the one the
    // account holds as "quan.ngrok-free.dev", and stays as it was typed.
    if (!current.isEmpty() && domains.contains(current, Qt::CaseInsensitive)) {
        co_return current;
    }
    if (!domains.isEmpty()) {
        co_return domains.first();
    }
    QString slug = slugOf(shopName);
    if (slug.isEmpty()) {
        slug = QStringLiteral("pos");
    }
    // For shop "Quán Cà Phê" the slug is "quan-ca-phe" and the name becomes "quan-ca-phe-"
    // followed by four random signs and the suffix.
    const QString name = slug + QChar(u'-') + randomSigns(4) + kFreeDomainSuffix;
    co_return co_await api.reserve(name);
}

QString cleanedDomain(QString typed) {
    QString domain = typed.trimmed();
    for (const QString& scheme : {QStringLiteral("http://"), QStringLiteral("https://")}) {
        if (domain.startsWith(scheme)) {
            domain.remove(0, scheme.size());
            break;
        }
    }
    while (domain.endsWith(u'/')) {
        domain.chop(1);
    }
    return domain;
}

// Accepts only letters, digits, dots and hyphens, starting and ending with a letter or digit. A
// single character matches and the empty text does not. CaseSensitive requires lower case.
bool isDomainName(const QString& name, Qt::CaseSensitivity letters) {
    static const QString kPattern =
        QRegularExpression::anchoredPattern(QStringLiteral("[a-z0-9]([a-z0-9.-]*[a-z0-9])?"));
    static const QRegularExpression kLower(kPattern);
    static const QRegularExpression kAnyCase(kPattern, QRegularExpression::CaseInsensitiveOption);
    return (letters == Qt::CaseSensitive ? kLower : kAnyCase).match(name).hasMatch();
}

// Lowercases, maps accented Vietnamese letters to their base letters, keeps a-z and 0-9, and turns
// each run of other characters into one hyphen. "Cà Phê  Sữa!" gives "ca-phe-sua": the trailing
// "-" left by "!" is trimmed.
QString slugOf(const QString& name) {
    static const QString kLetters =
        QStringLiteral("àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ");
    static const QString kBases =
        QStringLiteral("aaaaaaaaaaaaaaaaaeeeeeeeeeeeiiiiiooooooooooooooooouuuuuuuuuuuyyyyyd");
    // The two tables pair up by index: kBases[i] is the base letter of kLetters[i].
    Q_ASSERT(kLetters.size() == 67 && kBases.size() == 67);

    const QString lower = name.toLower();
    QString slug;
    slug.reserve(lower.size());
    bool inRun = false;
    for (QChar c : lower) {
        if (const qsizetype i = kLetters.indexOf(c); i >= 0) {
            c = kBases[i];
        }
        const bool keep = (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
        if (keep) {
            slug += c;
            inRun = false;
        } else if (!inRun) {
            slug += QChar(u'-');
            inRun = true;
        }
    }
    auto trimHyphens = [](QString& s, bool front) {
        while (front && s.startsWith(u'-')) {
            s.remove(0, 1);
        }
        while (s.endsWith(u'-')) {
            s.chop(1);
        }
    };
    trimHyphens(slug, true);
    // Cutting at 30 can end on a hyphen, so only the end is trimmed again; the front is already
    // clear.
    if (slug.size() > 30) {
        slug.truncate(30);
        trimHyphens(slug, false);
    }
    return slug;
}

namespace {

const QString kClaimBadAddress = QStringLiteral("Địa chỉ máy chủ cấp tên miền phải là https://");
const QString kClaimNoConnection = QStringLiteral("Không kết nối được máy chủ cấp tên miền. Kiểm tra mạng.");
const QString kClaimBadData = QStringLiteral("Máy chủ cấp tên miền trả dữ liệu không hợp lệ.");

// Any exception, HttpError or otherwise, becomes nullopt, so the caller reports one "no
// connection" message for every transfer failure.
QCoro::Task<std::optional<HttpAnswer>> tryExchange(HttpExchange http, HttpRequest req) {
    try {
        co_return co_await http(std::move(req));
    } catch (...) {
        co_return std::nullopt;
    }
}

} // namespace

// Posts shopName and installId to <base>/api/ngrok/claim. A 200 answer needs a lower-case domain
// name and a non-empty authtoken. Any other status shows the body's error.message, or "… trả lỗi
// <status>." when there is none.
QCoro::Task<ClaimedDomain> claimBrokerDomain(QString installId, QString baseUrl, QString shopName,
                                             HttpExchange http) {
    QString base = baseUrl.trimmed();
    while (base.endsWith(u'/')) {
        base.chop(1);
    }
    if (!isSecureOrLocal(base)) {
        throw NgrokException(kClaimBadAddress);
    }

    // A URL that does not parse strictly or has no host is reported as no connection rather than
    // as a bad address.
    const QUrl url(base + QStringLiteral("/api/ngrok/claim"), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw NgrokException(kClaimNoConnection);
    }
    const nlohmann::json payload = {{"shopName", shopName.toStdString()},
                                    {"installId", installId.toStdString()}};
    HttpRequest req{QStringLiteral("POST"),
                    url,
                    {{QStringLiteral("Accept"), QStringLiteral("application/json")}},
                    QString::fromStdString(payload.dump())};
    const std::optional<HttpAnswer> answer = co_await tryExchange(std::move(http), std::move(req));
    if (!answer) {
        throw NgrokException(kClaimNoConnection);
    }

    std::optional<nlohmann::json> doc = parseJson(answer->body);
    // A JSON body that is not an object is treated like no JSON at all.
    if (doc && !doc->is_object()) {
        doc.reset();
    }
    if (answer->status == 200) {
        const QString domain = doc ? memberText(*doc, "domain") : QString();
        const QString authToken = doc ? memberText(*doc, "authtoken") : QString();
        if (isDomainName(domain, Qt::CaseSensitive) && !authToken.isEmpty()) {
            co_return ClaimedDomain{authToken, domain};
        }
        throw NgrokException(kClaimBadData);
    }
    QString message;
    if (doc) {
        const auto error = doc->find("error");
        if (error != doc->end() && error->is_object()) {
            message = memberText(*error, "message");
        }
    }
    if (message.isEmpty()) {
        message = QStringLiteral("Máy chủ cấp tên miền trả lỗi ") + QString::number(answer->status) +
                  QStringLiteral(".");
    }
    throw NgrokException(message);
}

// An HMAC-SHA256 of a fixed label, keyed with the database root password, shortened to its first
// 32 hex digits (128 bits). The id stays the same while the root password does, and the password
// cannot be read back from it.
QString installIdOf(const AppConfig& config) {
    const QByteArray mac =
        QMessageAuthenticationCode::hash(QByteArrayLiteral("marlune/claim/install-id/v1"),
                                         config.dbRootPassword.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex().left(32));
}

} // namespace marlune
