#pragma once

#include "ui/page.h"
#include "ui/sync_run.h"
#include "ui/ui_context.h"
#include "ui/update_state.h"

#include <QButtonGroup>
#include <QLabel>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QToolButton>

namespace marlune::ui {

// The main screen: the top bar (brand mark, "POS Marlune Server · " + shop name), the
// navigation rail with its four destinations, and the content area showing only the
// selected destination's page. Only that page exists: leaving a page destroys it, with
// whatever was typed into it, and coming back builds it afresh.
class HomePage : public QWidget {
    Q_OBJECT
public:
    enum Destination { overview = 0, settings = 1, sync = 2, logs = 3 };

    explicit HomePage(const UiContext& context, QWidget* parent = nullptr);

    int selected() const { return selected_; }
    void select(int destination);
    Page* currentPage() const { return page_; }
    QToolButton* railButton(int destination) const;
    QString title() const { return title_->text(); }
    const QStringList& lanAddresses() const { return lan_; }
    // What the window knows about updates; the overview's update card shows it.
    UpdateState* updateState() { return &update_; }
    // The sync screen's action in progress and its latest outcome.
    SyncRun* syncRun() { return &syncRun_; }

    // Brings the top bar and the shown page up to date, in place.
    void refresh();

private:
    Page* _build(int destination);
    void _lanAddressesArrived(const QStringList& addresses);

    const UiContext& context_;
    UpdateState update_;
    SyncRun syncRun_;
    QLabel* title_;
    QButtonGroup rail_;
    QWidget* content_;
    QPointer<Page> page_;
    int selected_ = -1;
    QStringList lan_;
    QTimer timer_;
};

} // namespace marlune::ui
