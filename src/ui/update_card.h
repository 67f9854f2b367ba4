#pragma once

#include "ui/ui_context.h"

#include <QWidget>

namespace marlune::ui {

// The update card at the top of the overview. It lives as long as the overview; the
// overview's refresh calls refresh() and never rebuilds it.
class UpdateCard : public QWidget {
    Q_OBJECT
public:
    explicit UpdateCard(const UiContext& context, QWidget* parent = nullptr);

    void refresh();

private:
    [[maybe_unused]] const UiContext& context_;
};

} // namespace marlune::ui
