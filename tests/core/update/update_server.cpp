/*
 * Serves a scripted update server for the tests: a JSON manifest at a fixed path, and the
 * installer bytes at the path named by `file`. Each incoming request goes through `answer`, which
 * reads `mode`, `manifestStatus` and `manifestOverride` at request time, so a test can change them
 * between requests. The manifest's size and SHA-256 are always computed from `installer` itself,
 * so the faulty modes differ from what the manifest announces by a known amount.
 */
#include "update_server.h"

#include <nlohmann/json.hpp>
#include <QCryptographicHash>

namespace marlune::test {

// `server_` is declared last, so the callback it is given only runs after the other fields are
// set.
StandInUpdateServer::StandInUpdateServer(QByteArray installer_, QString version_, QString file_)
    : installer(std::move(installer_)), version(std::move(version_)), file(std::move(file_)),
      server_([this](const ReceivedRequest& r) { return answer(r); }) {}

QString StandInUpdateServer::installerSha256() const {
    return QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
}

QByteArray StandInUpdateServer::manifest() const {
    // `ordered_json` keeps the keys in insertion order, and `dump(2)` indents by two spaces, so
    // the manifest's text is the same every time.
    nlohmann::ordered_json m;
    m["version_name"] = version.toStdString();
    m["file"] = file.toStdString();
    m["size"] = installer.size();
    m["sha256"] = installerSha256().toStdString();
    m["notes"] = "Sửa lỗi in hóa đơn";
    return QByteArray::fromStdString(m.dump(2));
}

ScriptedResponse StandInUpdateServer::answer(const ReceivedRequest& request) const {
    ScriptedResponse r;
    if (request.target == "/download/windows/manifest.json") {
        r.status = manifestStatus;
        // A status other than 200 still carries the manifest body, so a test checks the status
        // handling alone.
        r.reason = manifestStatus == 200 ? "OK" : "Not OK";
        r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        r.body = manifestOverride.value_or(manifest());
        return r;
    }
    // Any other path gets a 404 whatever `mode` is, so the faulty modes only apply to the
    // announced file.
    if (request.target != "/download/windows/" + file.toUtf8()) {
        r.status = 404;
        r.reason = "Not Found";
        return r;
    }
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/octet-stream")));
    r.body = installer;
    switch (mode) {
    case Installer::Good:
        break;
    case Installer::NotFound:
        r.status = 404;
        r.reason = "Not Found";
        r.body = "không có";
        break;
    case Installer::ServerError:
        r.status = 500;
        r.reason = "Internal Server Error";
        r.body = "lỗi";
        break;
    case Installer::LongerBody:
        r.body.append('!');
        break;
    case Installer::ShorterBody:
        r.body.chop(1);
        break;
    case Installer::WrongDigest:
        // Flips the lowest bit of the middle byte, so the length still matches but the digest does
        // not: with 10 bytes, index 5 changes.
        r.body[r.body.size() / 2] = static_cast<char>(r.body[r.body.size() / 2] ^ 0x01);
        break;
    case Installer::ResetMidway:
        r.mode = ScriptedResponse::Mode::ResetAfterBody;
        r.contentLength = installer.size();
        // The announced length is the full size but only half is sent: with 101 bytes, 50 are sent
        // before the reset.
        r.body = installer.left(installer.size() / 2);
        break;
    case Installer::SlowChunked: {
        // Rounds up so that at most `chunkCount` pieces cover everything: with 100 bytes and 6
        // chunks, pieces are 17 bytes at 0, 17, …, 85, and the last one is 15 bytes.
        const qsizetype piece = (installer.size() + chunkCount - 1) / chunkCount;
        for (qsizetype at = 0; at < installer.size(); at += piece) {
            r.chunks.append(installer.mid(at, piece));
        }
        r.chunkDelayMs = chunkDelayMs;
        break;
    }
    case Installer::NeverAnswers:
        r.mode = ScriptedResponse::Mode::NeverAnswer;
        break;
    }
    return r;
}

} // namespace marlune::test
