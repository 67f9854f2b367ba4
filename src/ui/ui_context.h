#pragma once

#include "core/stack/stack_controller.h"

#include <chrono>
#include <functional>
#include <qcoro/qcorotask.h>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace marlune::ui {

// What the application hands to the screens: the one controller (and through it the live
// settings and their store) and the facilities that reach outside the program. A screen
// takes these from here and never from the platform itself, so tests can replace each one.
// The application owns the context; it outlives every screen.
struct UiContext {
    StackController* controller = nullptr;
    // The running program's version as its resource states it ("1.2.0+3"); empty when unknown.
    QString version;
    // The data folder (settings, logs, the database files).
    QString dataDir;
    // Opens an address in the default browser; the answer is not used by the screens.
    std::function<void(const QUrl& url)> openUrl;
    // The machine's private IPv4 addresses for the address cards (lanAddresses by default).
    std::function<QStringList()> lanAddresses;
    // The main screen's periodic refresh.
    std::chrono::milliseconds refreshInterval{2000};
    // How often the update card checks by itself while automatic checking is on.
    std::chrono::milliseconds updateCheckInterval{std::chrono::hours(6)};
    // Where the update card downloads installers; empty: the updater's own folder in the
    // system's temporary directory.
    QString updateDownloadDir;

    // The start-with-the-system entry of the settings screen (Windows: the Run value of the
    // current user; Linux: the XDG autostart file). `setStartWithSystem` writes (true) or
    // removes (false) the entry and answers whether that was done; `startsWithSystem`
    // answers whether the entry exists. Both wait without blocking the event loop. Unset,
    // the switch shows off and every change fails.
    std::function<QCoro::Task<bool>(bool on)> setStartWithSystem;
    std::function<QCoro::Task<bool>()> startsWithSystem;
};

} // namespace marlune::ui
