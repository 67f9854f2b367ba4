#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"

namespace marlune::ui {

// The cloud synchronisation destination ("Hostinger"): built afresh each time it is
// selected, destroyed when left.
class SyncPage : public ScrollingPage {
    Q_OBJECT
public:
    explicit SyncPage(const UiContext& context, QWidget* parent = nullptr);

    void refresh() override;

private:
    [[maybe_unused]] const UiContext& context_;
};

} // namespace marlune::ui
