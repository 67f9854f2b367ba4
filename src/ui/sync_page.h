#pragma once

#include "ui/page.h"
#include "ui/sync_run.h"
#include "ui/ui_context.h"

#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QDialog>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

class QAction;
class QLabel;
class QTextEdit;

namespace marlune::ui {

class Button;
class Card;
class Switch;
class TextField;

// The cloud synchronisation destination ("Hostinger"): the connection to the hosted MySQL
// database, the web server's background synchronisation switch, the four actions and the
// status of the background synchronisation. Built afresh each time it is selected (the
// fields are filled from the settings then), destroyed with unsaved input when left; the
// action in progress and the latest outcome belong to the window's SyncRun and outlive it.
class SyncPage : public ScrollingPage {
    Q_OBJECT
public:
    using Action = SyncRun::Action;

    // `run` is the window's; without one the page keeps its own.
    explicit SyncPage(const UiContext& context, SyncRun* run = nullptr, QWidget* parent = nullptr);

    // Reads the status file again; everything else stays as it is.
    void refresh() override;

    TextField* hostField() const { return host_; }
    TextField* portField() const { return port_; }
    TextField* nameField() const { return name_; }
    TextField* userField() const { return user_; }
    TextField* passwordField() const { return pass_; }
    TextField* minutesField() const { return minutes_; }
    Switch* autoSyncSwitch() const { return autoSync_; }
    QAction* eyeAction() const { return eye_; }
    Button* applyButton() const { return applyButton_; }
    Button* previewButton() const { return previewButton_; }
    Button* pushButton() const { return pushButton_; }
    Button* pullButton() const { return pullButton_; }
    // The pull's question while it is open.
    QDialog* pullDialog() const { return pullDialog_; }

    bool busy() const { return run_->busy(); }
    // "Trạng thái đồng bộ nền: " and the status text, as shown.
    QString statusLine() const;
    // The output text as shown; the box exists only while it is not empty.
    QString output() const;
    bool outputShown() const;

    // The status text of a status file's content (nothing: no usable file).
    static QString statusText(const std::optional<QJsonObject>& status);

    // Writes the fields into the live settings and saves them. Throws StorageError.
    void _apply();
    // Saves, then runs `action` with `label` shown while busy and its outcome after.
    void _run(const QString& label, Action action);
    // Asks before the pull; only "Lấy về" goes on.
    void _confirmPull();

private:
    void _runChanged();
    void _setShowPassword(bool show);
    void _renderOutput();
    void _renderButtons();

    const UiContext& context_;
    SyncRun* run_;
    TextField* host_;
    TextField* port_;
    TextField* name_;
    TextField* user_;
    TextField* pass_;
    TextField* minutes_;
    QAction* eye_;
    Switch* autoSync_;
    Button* applyButton_;
    Button* previewButton_;
    Button* pushButton_;
    Button* pullButton_;
    QLabel* status_;
    Card* outputCard_;
    QTextEdit* outputBox_;
    QPointer<QDialog> pullDialog_;

    bool showPassword_ = false;
    QTimer elapsedTick_;
};

} // namespace marlune::ui
