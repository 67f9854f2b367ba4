/*
 * Hosts the home page as the window's only content and makes closing a two-step process. The first
 * close request is refused while the controller stops the stack. When stopAll finishes, the window
 * closes itself again, and that close is accepted because stopped_ is now set.
 */
#include "ui/server_manager_app.h"

#include "ui/widgets.h"

#include <QCloseEvent>
#include <qcoro/qcorotask.h>
#include <QTimer>
#include <QVBoxLayout>

namespace marlune::ui {

ServerManagerApp::ServerManagerApp(const UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), home_(new HomePage(context, this)) {
    setObjectName(QStringLiteral("serverManagerApp"));
    setWindowTitle(QString::fromLatin1(kWindowTitle));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(home_);
    setMinimumSize(800, 500);
}

void ServerManagerApp::closeEvent(QCloseEvent* event) {
    if (stopped_) {
        event->accept();
        return;
    }
    // Refused until stopped_ is set; a repeated close while stopping_ only reaches this point and
    // returns.
    event->ignore();
    if (stopping_) {
        return;
    }
    stopping_ = true;
    emit stoppingStarted();
    home_->setEnabled(false);
    Snackbar::showMessage(this, QStringLiteral("Đang tắt các dịch vụ, xin chờ…"), std::chrono::hours(1));
    QCoro::connect(context_.controller->stopAll(), this, [this] {
        stopped_ = true;
        emit stackStopped();
        // Closed on the next turn: the stop may have finished inside this very close request.
        QTimer::singleShot(0, this, &QWidget::close);
    });
}

} // namespace marlune::ui
