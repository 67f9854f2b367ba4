#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"

#include <QStringList>

namespace marlune::ui {

class UpdateCard;

// The overview: the update card, the stack's buttons, the three services with their state
// chips, the addresses (on this machine, on the LAN, public with its QR code) and the
// first-use card. Every refresh updates these widgets in place.
class OverviewPage : public ScrollingPage {
    Q_OBJECT
public:
    OverviewPage(const UiContext& context, const QStringList& lanAddresses, QWidget* parent = nullptr);

    void refresh() override;
    // The LAN addresses arrived (once, after the main screen was created).
    void setLanAddresses(const QStringList& addresses);

    UpdateCard* updateCard() const { return updateCard_; }

private:
    [[maybe_unused]] const UiContext& context_;
    UpdateCard* updateCard_;
    QStringList lan_;
};

} // namespace marlune::ui
