#pragma once

#include "core/supervisor/process.h"
#include "ui/ui_context.h"

#include <chrono>
#include <memory>
#include <qcoro/qcorotask.h>
#include <QString>

namespace marlune {

// How the start-with-the-system entry is reached without blocking the event loop.
struct StartEntryAccess {
    // reg.exe and who runs it (Windows): each change or look-up is a child the loop awaits.
    // With no program, the platform's own entry is used in place (Linux: the XDG autostart
    // file, a few quick file operations).
    std::shared_ptr<ProcessLauncher> launcher;
    QString regProgram;
    // The running program's full path, written into the entry.
    QString executable;
    // A reg.exe still running after this is ended, and the change counts as failed.
    std::chrono::milliseconds limit{30'000};
};

// Writes (on) or removes (off) the entry; true when done. Removing an entry that is not
// there counts as done; a reg.exe that cannot be run or does not end in time is false.
QCoro::Task<bool> changeStartEntry(StartEntryAccess access, bool on);

// Whether the entry exists; false when that cannot be told.
QCoro::Task<bool> readStartEntry(StartEntryAccess access);

// This system's entry: the system's reg.exe through `launcher` on Windows, the platform's
// autostart file elsewhere.
StartEntryAccess systemStartEntry(std::shared_ptr<ProcessLauncher> launcher);

// Hands the settings screen the entry's two facilities.
void wireStartWithSystem(ui::UiContext& context, const StartEntryAccess& access);

} // namespace marlune
