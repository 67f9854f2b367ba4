/*
 * Runs the sync screen's actions one at a time and keeps the latest outcome. start refuses while
 * busy; otherwise it marks the run busy, signals the change and starts a coroutine. The coroutine
 * hands the action's result, or the text of its exception, to _finish, which clears busy and
 * signals again.
 */
#include "ui/sync_run.h"

namespace marlune::ui {

bool SyncRun::start(const QString& label, Action action) {
    if (busy_) {
        return false;
    }
    busy_ = true;
    label_ = label;
    elapsed_.start();
    emit changed();
    _runTask(this, label, std::move(action));
    return true;
}

void SyncRun::fail(const QString& label, const QString& text) {
    _finish(label, false, text);
}

QCoro::Task<void> SyncRun::_runTask(QPointer<SyncRun> run, QString label, Action action) {
    bool ok = false;
    QString text;
    try {
        const SyncOutcome outcome = co_await action();
        ok = outcome.ok;
        text = outcome.output;
    } catch (const std::exception& e) {
        // The script could not start or ran out of time, the restart failed: say what.
        text = QString::fromUtf8(e.what());
    }
    // The run may be gone by now; then nothing is recorded.
    if (run) {
        run->_finish(label, ok, text);
    }
}

void SyncRun::_finish(const QString& label, bool ok, const QString& text) {
    busy_ = false;
    output_ = (ok ? QStringLiteral("✔ ") : QStringLiteral("✖ ")) + label + u'\n' + text;
    emit changed();
}

} // namespace marlune::ui
