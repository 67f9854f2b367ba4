#pragma once

#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

namespace marlune::ui {

// One destination of the main screen. The main screen calls refresh() at every tick of
// its timer and whenever the controller reports a change, while the page is shown.
class Page : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

    // Brings the page up to date with the controller and the settings in place: nothing is
    // rebuilt, so focus, text selections, scroll positions and typed input survive.
    virtual void refresh() {}
};

// A page whose content scrolls vertically when it is taller than the window: content goes
// into body(), top to bottom, in a column of readable width.
class ScrollingPage : public Page {
    Q_OBJECT
public:
    explicit ScrollingPage(QWidget* parent = nullptr) : Page(parent) {
        auto* outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        scroll_ = new QScrollArea(this);
        scroll_->setObjectName(QStringLiteral("pageScroll"));
        scroll_->setWidgetResizable(true);
        scroll_->setFrameShape(QFrame::NoFrame);
        scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget(scroll_);
        inner->setObjectName(QStringLiteral("pageBody"));
        body_ = new QVBoxLayout(inner);
        body_->setContentsMargins(24, 20, 24, 24);
        body_->setSpacing(12);
        scroll_->setWidget(inner);
        outer->addWidget(scroll_);
    }

    QVBoxLayout* body() const { return body_; }
    QScrollArea* scrollArea() const { return scroll_; }

private:
    QScrollArea* scroll_;
    QVBoxLayout* body_;
};

} // namespace marlune::ui
