#pragma once

// What a screen test needs: a controller over a private data folder (nothing is started:
// states are set by the test), a context whose outside facilities are recorded instead of
// used, and the theme on the application.

#include "support/controller_fixture.h"
#include "ui/theme.h"
#include "ui/ui_context.h"

#include <QApplication>
#include <QUrl>

namespace marlune::test {

// Once per test program, before any screen exists.
inline void applyTestTheme() {
    static bool done = false;
    if (!done) {
        ui::applyTheme(*qApp);
        done = true;
    }
}

struct UiFixture : ControllerFixture {
    QList<QUrl> opened;
    QStringList lan;
    ui::UiContext context;

    UiFixture() {
        applyTestTheme();
        context.controller = &controller;
        context.version = QStringLiteral("1.2.0+3");
        context.dataDir = paths.dataDir();
        context.openUrl = [this](const QUrl& url) { opened.append(url); };
        context.lanAddresses = [this] { return lan; };
        // Ticks come quickly, so a test sees the periodic refresh without long waits.
        context.refreshInterval = std::chrono::milliseconds(20);
        // The update card checks only where a test points it at its own server.
        config.autoUpdateCheck = false;
    }

    // Sets a service's state as the supervisor does (stateChanged included, so the
    // controller reports the change); `error` becomes lastError.
    static void setState(ManagedService& service, ServiceState state, std::optional<QString> error = {}) {
        service.lastError = std::move(error);
        service.state = state;
        emit service.stateChanged(state);
    }
};

} // namespace marlune::test
