/*
 * Lays out the main screen: a top bar with the brand mark and a title built from the shop name, a
 * rail of four checkable buttons, and a content area that holds one page at a time. select builds
 * the chosen page through _build and deletes the previous one. refresh updates the title and the
 * current page, and it runs both on a timer and on each changed signal from the controller. lan_,
 * update_ and syncRun_ live in HomePage rather than in a page, so they outlast page switches; they
 * are handed to the pages that take them.
 */
#include "ui/home_page.h"

#include "ui/log_page.h"
#include "ui/overview_page.h"
#include "ui/settings_page.h"
#include "ui/sync_page.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPixmap>
#include <QVBoxLayout>

namespace marlune::ui {

namespace {

// One rail destination: its UTF-8 label and its icon glyph.
struct RailEntry {
    const char* label;
    char16_t symbol;
};

// An entry's index is the button id passed to select, so this order has to match the settings,
// sync and logs values _build switches on, with the overview first.
const RailEntry kRail[] = {
    {"Tổng quan", glyph::dashboard},
    {"Cài đặt", glyph::tune},
    {"Hostinger", glyph::cloudSync},
    {"Nhật ký", glyph::description},
};

// Used both at construction and on each refresh, so the title follows a change of shop name.
QString titleFor(const QString& shopName) {
    return QStringLiteral("POS Marlune Server · ") + shopName;
}

} // namespace

HomePage::HomePage(const UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), update_(context), title_(new QLabel(this)),
      content_(new QWidget(this)) {
    setObjectName(QStringLiteral("homePage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Top bar: the brand mark on a small white square, then the title.
    auto* topBar = new QWidget(this);
    topBar->setObjectName(QStringLiteral("topBar"));
    topBar->setAttribute(Qt::WA_StyledBackground);
    auto* top = new QHBoxLayout(topBar);
    top->setContentsMargins(16, 10, 16, 10);
    top->setSpacing(12);
    auto* mark = new QLabel(topBar);
    mark->setObjectName(QStringLiteral("brandMark"));
    QPixmap pm(QStringLiteral(":/ui/assets/brand/mark.png"));
    // The mark is scaled to 30 device-independent pixels times the pixel ratio and tagged with
    // that ratio so it stays sharp on high-density screens; the 38x38 label leaves room around it.
    const qreal dpr = devicePixelRatioF();
    pm = pm.scaled(QSize(30, 30) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pm.setDevicePixelRatio(dpr);
    mark->setPixmap(pm);
    mark->setFixedSize(38, 38);
    mark->setAlignment(Qt::AlignCenter);
    mark->setAccessibleName(QStringLiteral("POS Marlune Server"));
    title_->setObjectName(QStringLiteral("topBarTitle"));
    title_->setText(titleFor(context_.controller->config.shopName));
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(mark);
    top->addWidget(title_, 1);
    outer->addWidget(topBar);

    // Below: the rail, a thin vertical line, the content area.
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* railBox = new QWidget(this);
    railBox->setObjectName(QStringLiteral("navRail"));
    railBox->setAttribute(Qt::WA_StyledBackground);
    auto* rail = new QVBoxLayout(railBox);
    rail->setContentsMargins(8, 12, 8, 12);
    rail->setSpacing(6);
    // Exclusive grouping keeps at most one rail button checked at a time.
    rail_.setExclusive(true);
    // The bound of 4 matches kRail's four entries and the 0 to 3 range that select accepts.
    for (int i = 0; i < 4; ++i) {
        const QString label = QString::fromUtf8(kRail[i].label);
        auto* b = new QToolButton(railBox);
        b->setObjectName(QStringLiteral("railButton"));
        b->setText(label);
        b->setAccessibleName(label);
        b->setIcon(glyphIcon(kRail[i].symbol, color::textMuted, color::accentDark));
        b->setIconSize(QSize(24, 24));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setCheckable(true);
        // Reached with Tab; a click does not leave a focus ring behind.
        b->setFocusPolicy(Qt::TabFocus);
        b->setCursor(Qt::PointingHandCursor);
        b->setFixedWidth(88);
        rail_.addButton(b, i);
        rail->addWidget(b);
    }
    rail->addStretch(1);
    // idClicked passes the button's id, which is the destination index.
    connect(&rail_, &QButtonGroup::idClicked, this, &HomePage::select);
    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("railDivider"));
    divider->setFrameShape(QFrame::VLine);
    content_->setObjectName(QStringLiteral("contentArea"));
    content_->setAttribute(Qt::WA_StyledBackground);
    auto* contentLayout = new QVBoxLayout(content_);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    row->addWidget(railBox);
    row->addWidget(divider);
    row->addWidget(content_, 1);
    outer->addLayout(row, 1);

    // select ends with refresh, so the first page is filled before the timer starts.
    select(overview);

    timer_.setInterval(context_.refreshInterval);
    connect(&timer_, &QTimer::timeout, this, &HomePage::refresh);
    timer_.start();
    connect(context_.controller, &StackController::changed, this, &HomePage::refresh);

    // The machine's addresses are asked once, after the screen is up; the list is not
    // refreshed while the program runs.
    if (context_.lanAddresses) {
        // The lambda is bound to this, so it is dropped if the page is destroyed first; the list
        // is kept in lan_ for overview pages built later.
        QTimer::singleShot(0, this, [this] { _lanAddressesArrived(context_.lanAddresses()); });
    }
}

QToolButton* HomePage::railButton(int destination) const {
    return qobject_cast<QToolButton*>(rail_.button(destination));
}

void HomePage::select(int destination) {
    // Ids out of range are ignored, so a bad id never reaches _build's default branch.
    if (destination < 0 || destination > 3) {
        return;
    }
    // Checks the matching rail button when select is called from code rather than by a click.
    if (auto* b = rail_.button(destination); b && !b->isChecked()) {
        b->setChecked(true);
    }
    // Choosing the current destination again keeps the page and its input; the page_ test lets the
    // first call build a page even when selected_ already equals the id.
    if (destination == selected_ && page_) {
        return;
    }
    selected_ = destination;
    // The page that is left goes at once, with its unsaved input.
    delete page_.data();
    // The new page is parented to content_ and lives until the next switch deletes it.
    page_ = _build(destination);
    // A screen reader announces the page's scrolling region by the destination's name on
    // the rail, which the keyboard reaches it from.
    if (auto* scrolling = qobject_cast<ScrollingPage*>(page_.data())) {
        scrolling->scrollArea()->setAccessibleName(rail_.button(destination)->text());
    }
    content_->layout()->addWidget(page_);
    page_->show();
    refresh();
}

Page* HomePage::_build(int destination) {
    switch (destination) {
    case settings:
        return new SettingsPage(context_, content_);
    case sync:
        return new SyncPage(context_, &syncRun_, content_);
    case logs:
        return new LogPage(context_, content_);
    default:
        // Any other id gives the overview page, which receives lan_ as it stands now; addresses
        // that arrive later reach it through setLanAddresses.
        return new OverviewPage(context_, lan_, &update_, content_);
    }
}

void HomePage::_lanAddressesArrived(const QStringList& addresses) {
    lan_ = addresses;
    // Only an overview page shows the addresses; when another page is open the list just waits in
    // lan_.
    if (auto* o = qobject_cast<OverviewPage*>(page_.data())) {
        o->setLanAddresses(lan_);
    }
}

void HomePage::refresh() {
    const QString title = titleFor(context_.controller->config.shopName);
    // The title is set only when it changed, so the selectable label is not reset on every timer
    // tick.
    if (title_->text() != title) {
        title_->setText(title);
    }
    if (page_) {
        page_->refresh();
    }
}

} // namespace marlune::ui
