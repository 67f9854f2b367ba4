#pragma once

#include "core/update/windows_updater.h"
#include "ui/ui_context.h"

#include <optional>
#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace marlune::ui {

class Button;
class Card;

// The update card at the top of the overview: the running version, a quiet check when it is
// made and at every interval while automatic checking is on, a check by hand, and the
// download and installation of a newer release with its progress. It lives as long as the
// overview; the overview's refresh calls refresh() and never rebuilds it, so what it found
// survives.
//
// Three looks: a flat "Kiểm tra cập nhật" button while there is neither a release nor a
// message; a card with the message and "Kiểm tra lại" when there is a message only; the
// light blue release card with "Cập nhật ngay" when a newer release was found.
class UpdateCard : public QWidget {
    Q_OBJECT
public:
    explicit UpdateCard(const UiContext& context, QWidget* parent = nullptr);

    void refresh();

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
    void _check(bool quiet = false);
    // Downloads the release found and hands it to the installer.
    void _install();

private:
    static QCoro::Task<void> _checkTask(QPointer<UpdateCard> card, QString server, QString version,
                                        bool quiet);
    static QCoro::Task<void> _installTask(QPointer<UpdateCard> card, StackController* controller,
                                          QString server, QString downloadDir, WindowsRelease release);
    void _tick();
    void _render();

    const UiContext& context_;
    QString currentVersion_;
    std::optional<WindowsRelease> release_;
    std::optional<QString> message_;
    bool busy_ = false;
    std::optional<double> progress_;
    QTimer timer_;

    // No release, no message.
    QWidget* plain_;
    Button* checkButton_;
    // No release, a message.
    Card* info_;
    QLabel* infoMessage_;
    Button* recheckButton_;
    // A release.
    Card* offer_;
    QLabel* offerTitle_;
    Button* installButton_;
    QLabel* offerMessage_;
    QProgressBar* progressBar_;
    QLabel* note_;
};

} // namespace marlune::ui
