#pragma once

#include "support/test_http_server.h"

#include <optional>
#include <QByteArray>
#include <QString>

namespace marlune::test {

// The stand-in installer: a script with a real release's name that writes its arguments,
// one a line, to the file named by MARLUNE_TEST_INSTALLER_RECORD.
inline const QByteArray kStandInInstaller =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$MARLUNE_TEST_INSTALLER_RECORD.part\"\n"
    "mv \"$MARLUNE_TEST_INSTALLER_RECORD.part\" \"$MARLUNE_TEST_INSTALLER_RECORD\"\n";

// The update server as the tests need it: serves the manifest and the installer it
// announces, and misbehaves on request.
class StandInUpdateServer {
public:
    enum class Installer {
        Good,         // exactly the announced bytes
        NotFound,     // 404
        ServerError,  // 500
        LongerBody,   // one byte more than announced
        ShorterBody,  // one byte less, ending normally
        WrongDigest,  // the announced length, one byte changed
        ResetMidway,  // announces the whole length, sends half, drops the connection
        SlowChunked,  // chunked in several pieces, a little apart
        NeverAnswers, // accepts the connection and says nothing
    };

    explicit StandInUpdateServer(QByteArray installer, QString version = QStringLiteral("1.3.0"),
                                 QString file = QStringLiteral("POS-Marlune-Server-Setup-1.3.0.exe"));

    QByteArray installer;
    QString version;
    QString file;
    Installer mode = Installer::Good;
    int chunkCount = 6;
    int chunkDelayMs = 20;
    // When set, served instead of the manifest built from the fields above.
    std::optional<QByteArray> manifestOverride;
    int manifestStatus = 200;

    QString baseUrl() const { return server_.baseUrl(); }
    const QList<ReceivedRequest>& requests() const { return server_.requests(); }
    // The manifest announcing `installer` under `version` and `file`.
    QByteArray manifest() const;
    QString installerSha256() const;

private:
    ScriptedResponse answer(const ReceivedRequest& request) const;

    TestHttpServer server_;
};

} // namespace marlune::test
