/*
 * Builds the shared controls declared in widgets.h. Styling comes from object names and the "tone"
 * and "kind" properties set here, with colours from the theme's color namespace. StateChip and
 * Switch paint themselves. Snackbar is a direct child of the window, found again by of(), and
 * placed by _place on every show and every window resize through an event filter. The
 * setTextIfChanged pair keeps each control's accessible name equal to its text.
 */
#include "ui/widgets.h"

#include "core/stack/stack_snapshot.h"
#include "ui/theme.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

namespace marlune::ui {

// ---- Card --------------------------------------------------------------------------------

Card::Card(QWidget* parent, Tone tone) : QFrame(parent), body_(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("card"));
    // Tone::info gives "info"; every other tone gives "plain".
    setProperty("tone", tone == Tone::info ? QStringLiteral("info") : QStringLiteral("plain"));
    body_->setContentsMargins(20, 16, 20, 16);
    body_->setSpacing(8);
}

// ---- SectionHeading ----------------------------------------------------------------------

SectionHeading::SectionHeading(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setObjectName(QStringLiteral("sectionHeading"));
    setAccessibleName(text);
}

// ---- StateChip ---------------------------------------------------------------------------

StateChip::StateChip(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("stateChip"));
    setAlignment(Qt::AlignCenter);
    setContentsMargins(10, 3, 10, 3);
    // White window text makes the label's text read white over the chip colour that paintEvent
    // fills in.
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // state_ starts as stopped, so a new chip shows that label before any setState.
    setText(stateLabel(state_));
}

void StateChip::setState(ServiceState state) {
    // An unchanged state sets no text and schedules no repaint.
    if (state == state_) {
        return;
    }
    state_ = state;
    setText(stateLabel(state_));
    update();
}

QColor StateChip::color() const {
    return chipColor(state_);
}

void StateChip::paintEvent(QPaintEvent* event) {
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color());
        // The half-pixel inset keeps the antialiased edge inside the widget. A radius of half the
        // height gives round ends: a 24 px chip becomes a 23 px rect with radius 11.5.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }
    QLabel::paintEvent(event);
}

// ---- Switch ------------------------------------------------------------------------------

namespace {

constexpr int kTrackWidth = 40;
constexpr int kTrackHeight = 22;
constexpr int kGap = 16;
constexpr int kPadV = 8;

QFont subtitleFont(const QFont& base) {
    QFont f = base;
    // The subtitle is one pixel smaller than the title. A font sized in points reports pixelSize
    // -1 and falls back to 13, and max keeps a base of 1 px from giving 0.
    f.setPixelSize(std::max(1, base.pixelSize() > 0 ? base.pixelSize() - 1 : 13));
    return f;
}

} // namespace

Switch::Switch(const QString& title, const QString& subtitle, QWidget* parent)
    : QAbstractButton(parent), subtitle_(subtitle) {
    setObjectName(QStringLiteral("switch"));
    setCheckable(true);
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Switch::setSubtitle(const QString& subtitle) {
    if (subtitle == subtitle_) {
        return;
    }
    subtitle_ = subtitle;
    setAccessibleDescription(subtitle);
    updateGeometry();
    update();
}

QSize Switch::sizeHint() const {
    const QFontMetrics title(font());
    int w = title.horizontalAdvance(text());
    int h = title.height();
    if (!subtitle_.isEmpty()) {
        const QFontMetrics sub(subtitleFont(font()));
        w = std::max(w, sub.horizontalAdvance(subtitle_));
        h += 2 + sub.height();
    }
    // With a 100 px title, a 120 px subtitle and line heights 16 and 15, the width is 120+16+40+4
    // = 180 and the height is max(16+2+15, 22)+16 = 49.
    return {w + kGap + kTrackWidth + 4, std::max(h, kTrackHeight) + 2 * kPadV};
}

QSize Switch::minimumSizeHint() const {
    // This leaves 40 px for the elided text beside the gap and track, 96 px wide in all.
    return {kTrackWidth + kGap + 40, sizeHint().height()};
}

bool Switch::hitButton(const QPoint& pos) const {
    // The whole widget counts as the button, so a click on the text toggles it too.
    return rect().contains(pos);
}

void Switch::keyPressEvent(QKeyEvent* event) {
    // Enter toggles as well as the space bar: a shop keyboard's biggest key.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        // click() toggles the checked state and emits the same signals a mouse click would.
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool on = isChecked();
    const bool enabled = isEnabled();

    // Texts at the left, one above the other, vertically centred.
    const QRect textRect = rect().adjusted(0, kPadV, -(kTrackWidth + kGap), -kPadV);
    const QFontMetrics tm(font());
    const QFont subFont = subtitleFont(font());
    const QFontMetrics sm(subFont);
    const int blockHeight = tm.height() + (subtitle_.isEmpty() ? 0 : 2 + sm.height());
    // The text block is centred in the room left. max(0, ...) pins it to the top when the block is
    // taller than that room.
    int y = textRect.top() + std::max(0, (textRect.height() - blockHeight) / 2);
    p.setPen(enabled ? color::text : color::disabled);
    p.setFont(font());
    p.drawText(QRect(textRect.left(), y, textRect.width(), tm.height()), Qt::AlignLeft | Qt::AlignVCenter,
               tm.elidedText(text(), Qt::ElideRight, textRect.width()));
    if (!subtitle_.isEmpty()) {
        y += tm.height() + 2;
        p.setPen(enabled ? color::textMuted : color::disabled);
        p.setFont(subFont);
        p.drawText(QRect(textRect.left(), y, textRect.width(), sm.height()), Qt::AlignLeft | Qt::AlignVCenter,
                   sm.elidedText(subtitle_, Qt::ElideRight, textRect.width()));
    }

    // The track and its thumb at the right.
    const QRectF track(width() - kTrackWidth - 2, (height() - kTrackHeight) / 2.0, kTrackWidth, kTrackHeight);
    if (hasFocus()) {
        p.setPen(Qt::NoPen);
        // The focus halo extends 4 px beyond the track and is drawn first, so the track covers its
        // middle.
        p.setBrush(color::accentLight);
        p.drawRoundedRect(track.adjusted(-4, -4, 4, 4), (kTrackHeight + 8) / 2.0, (kTrackHeight + 8) / 2.0);
    }
    QColor trackColor = on ? color::accent : color::outline;
    if (!enabled) {
        trackColor = color::outline;
    }
    // Only the off track gets a thin outline; the on track is a plain accent fill.
    p.setPen(on ? Qt::NoPen : QPen(color::disabled, 1.5));
    p.setBrush(trackColor);
    p.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    // The thumb is 16 px across with 3 px margins: on, it starts at track.right()-19; off, at
    // track.left()+3.
    const qreal d = kTrackHeight - 6;
    const qreal x = on ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(Qt::white) : (enabled ? color::textMuted : color::disabled));
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

// ---- Button ------------------------------------------------------------------------------

Button::Button(Kind kind, const QString& text, char16_t symbol, QWidget* parent)
    : QPushButton(text, parent), kind_(kind) {
    // These names are indexed by Kind's order (filled, outlined, flat), so a new Kind needs a name
    // here too.
    static const char* const names[] = {"filled", "outlined", "flat"};
    setProperty("kind", QString::fromLatin1(names[static_cast<int>(kind)]));
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    if (symbol != 0) {
        // The symbol is white on a filled button and accent-coloured on the other kinds.
        setIcon(glyphIcon(symbol, kind == Kind::filled ? QColor(Qt::white) : color::accent));
        setIconSize(QSize(18, 18));
    }
}

// ---- TextField ---------------------------------------------------------------------------

TextField::TextField(const QString& label, QWidget* parent)
    : QWidget(parent), label_(new QLabel(label, this)), edit_(new QLineEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    label_->setObjectName(QStringLiteral("fieldLabel"));
    // Setting the buddy lets the label's mnemonic move focus to the edit.
    label_->setBuddy(edit_);
    edit_->setAccessibleName(label);
    layout->addWidget(label_);
    layout->addWidget(edit_);
    // Focusing the TextField focuses its line edit.
    setFocusProxy(edit_);
}

QString TextField::text() const {
    return edit_->text();
}

void TextField::setText(const QString& text) {
    edit_->setText(text);
}

// ---- Snackbar ----------------------------------------------------------------------------

Snackbar::Snackbar(QWidget* window) : QLabel(window) {
    setObjectName(QStringLiteral("snackbar"));
    setAlignment(Qt::AlignCenter);
    // Mouse clicks pass through the bar to the widgets beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hideTimer_.setSingleShot(true);
    connect(&hideTimer_, &QTimer::timeout, this, &QWidget::hide);
    // Watching the window lets eventFilter re-place the bar on each resize.
    window->installEventFilter(this);
    hide();
}

Snackbar* Snackbar::of(QWidget* anyWidget) {
    if (!anyWidget) {
        return nullptr;
    }
    // Only direct children are searched, because the constructor parents the bar to the window
    // itself.
    return anyWidget->window()->findChild<Snackbar*>(QString(), Qt::FindDirectChildrenOnly);
}

Snackbar* Snackbar::showMessage(QWidget* anyWidget, const QString& text, std::chrono::milliseconds duration) {
    if (!anyWidget) {
        return nullptr;
    }
    Snackbar* bar = of(anyWidget);
    if (!bar) {
        // The first message in a window creates its bar; later messages reuse it.
        bar = new Snackbar(anyWidget->window());
    }
    bar->setText(text);
    bar->setAccessibleName(text);
    // adjustSize runs before _place so sizeHint reflects the new text.
    bar->adjustSize();
    bar->_place();
    bar->QWidget::show();
    bar->raise();
    // Restarting the single-shot timer gives a replacing message its full duration.
    bar->hideTimer_.start(duration);
    return bar;
}

void Snackbar::_place() {
    const QWidget* w = parentWidget();
    // The width is capped at the window width less 48 (never under 120) and the height at 200,
    // then widened to at least 240. In a 400 px window, a 500×30 hint becomes 352×30, centred, 24
    // px above the bottom.
    const QSize s = sizeHint().boundedTo(QSize(std::max(120, w->width() - 48), 200));
    resize(std::max(s.width(), 240), s.height());
    move((w->width() - width()) / 2, w->height() - height() - 24);
}

bool Snackbar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        _place();
    }
    // Returning the base result leaves the resize to be delivered to the window as usual.
    return QLabel::eventFilter(watched, event);
}

void setTextIfChanged(QLabel* label, const QString& text) {
    // Equal text is left alone, so neither relayout nor repaint is triggered.
    if (label->text() != text) {
        label->setText(text);
        label->setAccessibleName(text);
    }
}

void setTextIfChanged(QAbstractButton* button, const QString& text) {
    if (button->text() != text) {
        button->setText(text);
        button->setAccessibleName(text);
    }
}

} // namespace marlune::ui
