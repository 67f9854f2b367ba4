#include "ui/log_page.h"

namespace marlune::ui {

LogPage::LogPage(const UiContext& context, QWidget* parent) : Page(parent), context_(context) {
    setObjectName(QStringLiteral("logPage"));
}

void LogPage::refresh() {}

} // namespace marlune::ui
