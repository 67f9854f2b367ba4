#pragma once

#include "core/update/windows_updater.h"
#include "ui/ui_context.h"

#include <optional>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace marlune::ui {

// What the window knows about updates: the running version, the release found, the message
// to show, the check or download under way and its progress. It lives as long as the main
// screen, so leaving the overview neither forgets a release found nor abandons a download;
// the update card shows it and is made afresh with the overview.
//
// A quiet check when it is made and at every interval while automatic checking is on; a
// check by hand; the download of a newer release and the hand-over to the installer.
class UpdateState : public QObject {
    Q_OBJECT
public:
    explicit UpdateState(const UiContext& context, QObject* parent = nullptr);

    // The running version without its build part ("1.2.0+3" gives "1.2.0"); empty when the
    // program's version could not be read.
    const QString& currentVersion() const { return currentVersion_; }
    const std::optional<WindowsRelease>& release() const { return release_; }
    const std::optional<QString>& message() const { return message_; }
    bool busy() const { return busy_; }
    const std::optional<double>& progress() const { return progress_; }
    // The periodic check's timer.
    QTimer* checkTimer() { return &timer_; }

    // One check of the update server; a quiet one never touches the message.
    void check(bool quiet = false);
    // Downloads the release found and hands it to the installer.
    void install();

signals:
    void changed();

private:
    static QCoro::Task<void> _checkTask(QPointer<UpdateState> state, QString server, QString version,
                                        bool quiet);
    static QCoro::Task<void> _installTask(QPointer<UpdateState> state, StackController* controller,
                                          QString server, QString downloadDir, WindowsRelease release);
    void _tick();

    const UiContext& context_;
    QString currentVersion_;
    std::optional<WindowsRelease> release_;
    std::optional<QString> message_;
    bool busy_ = false;
    std::optional<double> progress_;
    QTimer timer_;
};

} // namespace marlune::ui
