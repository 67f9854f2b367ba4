#include "ui/update_card.h"

namespace marlune::ui {

UpdateCard::UpdateCard(const UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    setObjectName(QStringLiteral("updateCard"));
    // Nothing to show yet: the card takes no room.
    setVisible(false);
}

void UpdateCard::refresh() {}

} // namespace marlune::ui
