#include "core/ngrok/ngrok_agent.h"

#include "core/ngrok/json_text.h"

namespace marlune {

using ngrok_detail::memberText;
using ngrok_detail::parseJson;

QStringList ngrokArgs(const QString& configPath, const QString& domain, int serverPort) {
    QStringList args{QStringLiteral("http"), QString::number(serverPort),
                     QStringLiteral("--config=") + configPath};
    if (!domain.isEmpty()) {
        args << QStringLiteral("--url=https://") + domain;
    }
    args << QStringLiteral("--log=stdout") << QStringLiteral("--log-format=json");
    return args;
}

std::optional<QString> publicUrlFromTunnels(const QString& body) {
    const auto doc = parseJson(body);
    if (!doc || !doc->is_object()) {
        return std::nullopt;
    }
    const auto tunnels = doc->find("tunnels");
    if (tunnels == doc->end()) {
        return std::nullopt; // absent reads as an empty list
    }
    if (!tunnels->is_array()) {
        return std::nullopt;
    }
    for (const auto& entry : *tunnels) {
        if (!entry.is_object()) {
            return std::nullopt;
        }
        const QString url = memberText(entry, "public_url");
        if (url.startsWith(QStringLiteral("https://"))) {
            return url;
        }
    }
    return std::nullopt;
}

namespace {

// Texts the agent writes for "no error": Go prints a nil error as <nil>.
bool isNoError(const QString& err) {
    return err.isEmpty() || err == u"null" || err == u"<nil>" || err == u"nil";
}

// The agent logs at dbug, info, warn, eror and crit. Records at the first three describe
// the agent's ordinary work: an info record carries err=<nil> on a normal start, a warn
// record carries the error of a failed update check while the tunnel is fine. They report
// a failure only when their error carries an ngrok error code. Records at eror and crit,
// and records without a known level, report their error.
bool reportsFailure(const nlohmann::json& record, const QString& err) {
    const QString level = memberText(record, "lvl");
    const bool ordinary = level == u"dbug" || level == u"info" || level == u"warn";
    return !ordinary || err.contains(QStringLiteral("ERR_NGROK_"));
}

struct Row {
    std::initializer_list<const char16_t*> parts;
    const char16_t* message;
};

// Codes first: the wording of the agent's messages changes between versions.
// ERR_NGROK_319 is "domain not reserved on this account"; 320 "reserved by another
// account"; 314 "custom domains need a paid plan".
const Row kRows[] = {
    {{u"ERR_NGROK_105", u"authentication failed"}, u"ngrok từ chối authtoken (sai hoặc đã bị thu hồi)."},
    {{u"ERR_NGROK_334", u"already online"},
     u"Tên miền này đang được dùng bởi một tunnel khác (tắt tunnel cũ trên máy khác hoặc trong dashboard "
     u"ngrok)."},
    {{u"ERR_NGROK_320", u"not reserved", u"ERR_NGROK_314", u"ERR_NGROK_319"},
     u"Tên miền chưa thuộc tài khoản ngrok này (đặt trước ở dashboard ngrok > Domains)."},
};

constexpr qsizetype kMaxRawError = 200; // UTF-16 code units

} // namespace

std::optional<QString> ngrokErrorFromLog(const QString& line) {
    const auto record = parseJson(line);
    if (!record || !record->is_object()) {
        return std::nullopt;
    }
    const QString err = memberText(*record, "err");
    if (isNoError(err) || !reportsFailure(*record, err)) {
        return std::nullopt;
    }
    for (const Row& row : kRows) {
        for (const char16_t* part : row.parts) {
            if (err.contains(QString::fromUtf16(part))) {
                return QString::fromUtf16(row.message);
            }
        }
    }
    if (err.size() <= kMaxRawError) {
        return err;
    }
    return err.left(kMaxRawError) + QChar(0x2026);
}

QString maskSecret(const QString& text, const QString& secret) {
    if (secret.isEmpty() || !text.contains(secret)) {
        return text;
    }
    QString out = text;
    out.replace(secret, QStringLiteral("********"));
    return out;
}

} // namespace marlune
