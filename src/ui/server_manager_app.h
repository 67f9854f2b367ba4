#pragma once

#include "ui/home_page.h"
#include "ui/ui_context.h"

#include <QWidget>

namespace marlune::ui {

// The program's window: the main screen, and the close that stops the stack first. The
// first close request stops the tunnel, the web server and the database, in that order
// and each within its own limits, while the window says so; then the window closes. Later
// close requests while stopping are ignored.
class ServerManagerApp : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kWindowTitle = "pos_marlune_server";

    explicit ServerManagerApp(const UiContext& context, QWidget* parent = nullptr);

    HomePage* home() const { return home_; }
    bool stopping() const { return stopping_; }

signals:
    // The first close request: the stack is being stopped.
    void stoppingStarted();
    // The stack is stopped and the window is about to close.
    void stackStopped();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    const UiContext& context_;
    HomePage* home_;
    bool stopping_ = false;
    bool stopped_ = false;
};

} // namespace marlune::ui
