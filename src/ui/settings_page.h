#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"

#include <optional>
#include <QString>

class QCheckBox;
class QLabel;

namespace marlune::ui {

class Button;
class Switch;
class TextField;

// The settings destination: built afresh from the live settings each time it is selected,
// destroyed with its unsaved input when left. The shop, the web server's port, the two
// start switches, the public tunnel's settings, fetching a fixed domain, saving (and
// restarting the services). It works on the one live settings object in place.
class SettingsPage : public ScrollingPage {
    Q_OBJECT
public:
    explicit SettingsPage(const UiContext& context, QWidget* parent = nullptr);

    void refresh() override;

    // Validates the fields, writes them into the live settings and saves the file; with
    // `restart`, then stops and starts the services.
    void _save(bool restart = false);
    // Fills the domain field (and, from the claim service, the authtoken field).
    void _autoDomain();
    // Shows `text` as the screen's message, replacing the one before.
    void _say(const QString& text);

    bool busy() const { return busy_; }
    std::optional<QString> message() const { return message_; }

    // The controls, as the operator finds them.
    TextField* shopField() const { return shop_; }
    TextField* portField() const { return port_; }
    TextField* tokenField() const { return token_; }
    TextField* apiKeyField() const { return api_; }
    TextField* domainField() const { return domain_; }
    Switch* autoStartSwitch() const { return autoStart_; }
    Switch* startWithSystemSwitch() const { return startWithSystem_; }
    Switch* ngrokSwitch() const { return ngrok_; }
    QCheckBox* showTokensBox() const { return showTokens_; }
    Button* autoDomainButton() const { return autoDomainButton_; }
    Button* saveApplyButton() const { return saveApply_; }
    Button* saveOnlyButton() const { return saveOnly_; }
    QLabel* messageLabel() const { return messageLabel_; }

private:
    void _setBusy(bool busy);
    void _showTokens(bool show);
    void _startWithSystemClicked();
    void _startWithSystemAnswered(bool wanted, bool done);

    const UiContext& context_;
    TextField* shop_;
    TextField* port_;
    Switch* autoStart_;
    Switch* startWithSystem_;
    Switch* ngrok_;
    TextField* token_;
    TextField* api_;
    TextField* domain_;
    Button* autoDomainButton_;
    QCheckBox* showTokens_;
    Button* saveApply_;
    Button* saveOnly_;
    QLabel* messageLabel_;

    bool busy_ = false;
    // The entry as last read or changed on this screen; the switch shows it.
    bool startsWithSystem_ = false;
    std::optional<QString> message_;
};

} // namespace marlune::ui
