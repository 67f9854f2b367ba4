#include "ui/settings_page.h"

#include <QLabel>

namespace marlune::ui {

SettingsPage::SettingsPage(const UiContext& context, QWidget* parent)
    : ScrollingPage(parent), context_(context) {
    setObjectName(QStringLiteral("settingsPage"));
    auto* title = new QLabel(QStringLiteral("Cài đặt"), this);
    title->setObjectName(QStringLiteral("pageTitle"));
    body()->addWidget(title);
    body()->addStretch(1);
}

void SettingsPage::refresh() {}

} // namespace marlune::ui
