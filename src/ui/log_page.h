#pragma once

#include "ui/page.h"
#include "ui/ui_context.h"

namespace marlune::ui {

// The log view: the newest manager log lines, newest first.
class LogPage : public Page {
    Q_OBJECT
public:
    explicit LogPage(const UiContext& context, QWidget* parent = nullptr);

    void refresh() override;

private:
    [[maybe_unused]] const UiContext& context_;
};

} // namespace marlune::ui
