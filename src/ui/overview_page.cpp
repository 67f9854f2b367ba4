#include "ui/overview_page.h"

#include "ui/update_card.h"

namespace marlune::ui {

OverviewPage::OverviewPage(const UiContext& context, const QStringList& lanAddresses, QWidget* parent)
    : ScrollingPage(parent), context_(context), updateCard_(new UpdateCard(context, this)),
      lan_(lanAddresses) {
    setObjectName(QStringLiteral("overviewPage"));
    body()->addWidget(updateCard_);
    body()->addStretch(1);
}

void OverviewPage::setLanAddresses(const QStringList& addresses) {
    lan_ = addresses;
}

void OverviewPage::refresh() {
    updateCard_->refresh();
}

} // namespace marlune::ui
