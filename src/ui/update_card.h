#pragma once

#include "ui/ui_context.h"
#include "ui/update_state.h"

#include <optional>
#include <QTimer>
#include <QWidget>

class QLabel;
class QProgressBar;

namespace marlune::ui {

class Button;
class Card;

// The update card at the top of the overview: it shows the window's UpdateState (the
// running version, the release found, the check or download under way) and lets the
// operator check by hand and install. The overview's refresh calls refresh() and never
// rebuilds it; the state outlives it, so a release found and a download under way are still
// there when the operator comes back to the overview.
//
// Three looks: a flat "Kiểm tra cập nhật" button while there is neither a release nor a
// message; a card with the message and "Kiểm tra lại" when there is a message only; the
// light blue release card with "Cập nhật ngay" when a newer release was found.
class UpdateCard : public QWidget {
    Q_OBJECT
public:
    // Without a state the card makes its own, which lives as long as the card.
    explicit UpdateCard(const UiContext& context, UpdateState* state = nullptr, QWidget* parent = nullptr);

    void refresh();

    UpdateState* state() const { return state_; }
    const QString& currentVersion() const { return state_->currentVersion(); }
    const std::optional<WindowsRelease>& release() const { return state_->release(); }
    const std::optional<QString>& message() const { return state_->message(); }
    bool busy() const { return state_->busy(); }
    const std::optional<double>& progress() const { return state_->progress(); }
    // The periodic check's timer.
    QTimer* checkTimer() { return state_->checkTimer(); }

    // One check of the update server; a quiet one never touches the message.
    void _check(bool quiet = false) { state_->check(quiet); }
    // Downloads the release found and hands it to the installer.
    void _install() { state_->install(); }

private:
    void _render();

    UpdateState* state_;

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
