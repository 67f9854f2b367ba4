/*
 * Shared fixture for the tunnel tests. TunnelFixture builds a StackController over a fresh install
 * and data folder in a temporary directory, with a known authtoken and a 20 ms poll interval. It
 * also offers checks on the in-memory log and on the manager log file. The free helpers wrap the
 * controller's coroutines so that QCoro::waitFor can run them, and build JSON answers in the
 * agent's format.
 */
#pragma once

#include "core/stack/stack_controller.h"
#include "core/supervisor/process.h"
#include "support/fake_launcher.h"
#include "support/test_http_server.h"

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

namespace marlune::test {

// A controller over a fresh install and data folder in a temporary directory.
struct TunnelFixture {
    // Declared first, because members are built in declaration order: paths is made from it, and
    // it is removed only after the controller is gone.
    QTemporaryDir dir;
    InstallPaths paths{hostOs(), dir.filePath("install"), dir.filePath("data")};
    AppConfig config = AppConfig::fresh();
    ConfigStore store{paths};
    // Created in the constructor body, once the data folder and the authtoken are in place.
    std::unique_ptr<StackController> controller;

    TunnelFixture() {
        QDir().mkpath(paths.dataDir());
        config.ngrok.authToken = QStringLiteral("2tok3nSECRET");
        controller = std::make_unique<StackController>(config, paths, store);
        controller->pollInterval = std::chrono::milliseconds(20);
    }

    StackController& c() { return *controller; }

    bool logHas(const QString& line) const {
        return std::find(controller->logLines.begin(), controller->logLines.end(), line) !=
               controller->logLines.end();
    }
    bool logMentions(const QString& part) const {
        return std::any_of(controller->logLines.begin(), controller->logLines.end(),
                           [&](const QString& l) { return l.contains(part); });
    }
    QByteArray managerLogFile() const {
        QFile f(paths.managerLog());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// startTunnel as a task that never throws (QCoro::waitFor hangs on one that does).
inline QCoro::Task<std::optional<bool>> startTunnelSafely(StackController* c) {
    try {
        co_return co_await c->startTunnel();
    } catch (...) {
        co_return std::nullopt;
    }
}

inline QCoro::Task<bool> stopTunnel(StackController* c) {
    co_await c->tunnel.stop();
    co_return true;
}

inline ScriptedResponse jsonAnswer(int status, QByteArray body) {
    ScriptedResponse r;
    r.status = status;
    r.reason = "X";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// A tunnel list in the agent's format holding one https tunnel whose public_url is url.
inline QByteArray tunnelList(const QString& url) {
    return R"({"tunnels":[{"name":"command_line","ID":"1","uri":"/api/tunnels/command_line","public_url":")" +
           url.toUtf8() + R"(","proto":"https","config":{"addr":"http://localhost:3000","inspect":true}}],)" +
           R"("uri":"/api/tunnels"})";
}

} // namespace marlune::test
