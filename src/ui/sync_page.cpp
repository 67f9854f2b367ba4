#include "ui/sync_page.h"

#include <QLabel>

namespace marlune::ui {

SyncPage::SyncPage(const UiContext& context, QWidget* parent) : ScrollingPage(parent), context_(context) {
    setObjectName(QStringLiteral("syncPage"));
    auto* title = new QLabel(QStringLiteral("Hostinger"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    body()->addWidget(title);
    body()->addStretch(1);
}

void SyncPage::refresh() {}

} // namespace marlune::ui
