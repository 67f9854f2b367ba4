#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"

namespace marlune::ui {

// The settings destination: built afresh from the live settings each time it is selected,
// destroyed with its unsaved input when left.
class SettingsPage : public ScrollingPage {
    Q_OBJECT
public:
    explicit SettingsPage(const UiContext& context, QWidget* parent = nullptr);

    void refresh() override;

private:
    [[maybe_unused]] const UiContext& context_;
};

} // namespace marlune::ui
