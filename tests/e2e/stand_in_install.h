#pragma once

#include <QDir>
#include <QFile>
#include <QString>

namespace marlune::test {

// An install folder of one's own for a run with a public address: the shared runtime and
// web server of the end-to-end fixture (`shared`, see scripts/prepare-tests.sh), linked,
// and the ngrok agent stand-in `agent` as runtime/ngrok/ngrok.
inline bool makeInstallWithAgentStandIn(const QString& shared, const QString& installDir,
                                        const QString& agent) {
    return QDir().mkpath(installDir + "/runtime/ngrok") &&
           QFile::link(shared + "/runtime/mariadb", installDir + "/runtime/mariadb") &&
           QFile::link(shared + "/runtime/node", installDir + "/runtime/node") &&
           QFile::link(shared + "/server", installDir + "/server") &&
           QFile::link(agent, installDir + "/runtime/ngrok/ngrok");
}

} // namespace marlune::test
