#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"
#include "ui/widgets.h"

#include <QGridLayout>
#include <QStringList>
#include <vector>

namespace marlune::ui {

class AddressCard;
class UpdateCard;
class UpdateState;

// One service of the stack: its title, a subtitle (what it is, or why it failed) and its
// state chip at the right.
class ServiceRow : public QWidget {
    Q_OBJECT
public:
    explicit ServiceRow(const QString& title, QWidget* parent = nullptr);
    void setStatus(const QString& subtitle, ServiceState state);
    QString title() const { return title_->text(); }
    QString subtitle() const { return subtitle_->text(); }
    StateChip* chip() const { return chip_; }

private:
    QLabel* title_;
    QLabel* subtitle_;
    StateChip* chip_;
};

// The overview: the update card, the stack's three buttons, the three services with their
// state chips, the addresses (on this machine, on the LAN, public with its QR code) and the
// first-use card while the web server runs. Every refresh updates these widgets in place.
class OverviewPage : public ScrollingPage {
    Q_OBJECT
public:
    // `update` is the window's update state, shown by the update card (null: the card keeps its own).
    OverviewPage(const UiContext& context, const QStringList& lanAddresses, UpdateState* update = nullptr,
                 QWidget* parent = nullptr);

    void refresh() override;
    // The LAN addresses arrived (once, after the main screen was created).
    void setLanAddresses(const QStringList& addresses);

    UpdateCard* updateCard() const { return updateCard_; }
    Button* startAllButton() const { return startAll_; }
    Button* restartWebButton() const { return restartWeb_; }
    Button* stopAllButton() const { return stopAll_; }
    ServiceRow* serviceRow(int index) const { return rows_[index]; }
    // The address cards in their order: this machine, the LAN addresses, the public one.
    std::vector<AddressCard*> addressCards() const;
    Card* firstUseCard() const { return firstUse_; }
    QLabel* firstUseSubtitle() const { return firstUseSubtitle_; }

private:
    void _layoutAddresses();

    const UiContext& context_;
    UpdateCard* updateCard_;
    Button* startAll_;
    Button* restartWeb_;
    Button* stopAll_;
    ServiceRow* rows_[3];
    QGridLayout* addresses_;
    AddressCard* local_;
    std::vector<AddressCard*> lan_;
    AddressCard* public_ = nullptr;
    Card* firstUse_;
    QLabel* firstUseSubtitle_;
    QStringList lanAddresses_;
};

} // namespace marlune::ui
