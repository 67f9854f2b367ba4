/*
 * Builds three stacked looks for the update card inside one zero-margin column, and _render shows
 * exactly one of them from the shared UpdateState. A release wins over a message, and with neither
 * the plain check button shows. The buttons only forward to the state's check and install. The
 * state's changed signal re-renders the card, so it follows checks and downloads without being
 * rebuilt, and only the widgets of the look being shown get new text.
 */
#include "ui/update_card.h"

#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace marlune::ui {

namespace {

// Progress from 0 to 1 maps onto this many integer steps: 0.4567 becomes 456.
constexpr int kProgressSteps = 1000;

QLabel* symbolLabel(char16_t symbol, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    const qreal dpr = parent->devicePixelRatioF();
    // Rendered at the parent's device pixel ratio, so at ratio 2 a 48×48 image fills the 24×24
    // label sharply.
    label->setPixmap(glyphIcon(symbol, color).pixmap(QSize(24, 24), dpr));
    label->setFixedSize(24, 24);
    label->setAccessibleName(QString());
    return label;
}

QLabel* textLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Messages come from the server and from errors: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

UpdateCard::UpdateCard(const UiContext& context, UpdateState* state, QWidget* parent)
    : QWidget(parent), state_(state ? state : new UpdateState(context, this)) {
    setObjectName(QStringLiteral("updateCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // No release, no message: one flat button at the right end.
    plain_ = new QWidget(this);
    auto* plainRow = new QHBoxLayout(plain_);
    plainRow->setContentsMargins(0, 0, 0, 0);
    checkButton_ = new Button(Button::Kind::flat, QString(), glyph::systemUpdate, plain_);
    checkButton_->setObjectName(QStringLiteral("updateCheckButton"));
    plainRow->addStretch(1);
    plainRow->addWidget(checkButton_);
    layout->addWidget(plain_);

    // No release, a message: the message in bold and "Kiểm tra lại".
    info_ = new Card(this);
    auto* infoRow = new QHBoxLayout;
    infoRow->setSpacing(12);
    infoMessage_ = textLabel(QStringLiteral("updateMessage"), info_);
    recheckButton_ = new Button(Button::Kind::flat, QStringLiteral("Kiểm tra lại"), glyph::refresh, info_);
    infoRow->addWidget(symbolLabel(glyph::info, color::accent, info_));
    infoRow->addWidget(infoMessage_, 1);
    infoRow->addWidget(recheckButton_);
    info_->body()->addLayout(infoRow);
    layout->addWidget(info_);

    // A release: the light blue card.
    offer_ = new Card(this, Card::Tone::info);
    auto* offerRow = new QHBoxLayout;
    offerRow->setSpacing(12);
    offerTitle_ = textLabel(QStringLiteral("updateMessage"), offer_);
    installButton_ =
        new Button(Button::Kind::filled, QStringLiteral("Cập nhật ngay"), glyph::download, offer_);
    offerRow->addWidget(symbolLabel(glyph::systemUpdate, color::accent, offer_));
    offerRow->addWidget(offerTitle_, 1);
    offerRow->addWidget(installButton_);
    offer_->body()->addLayout(offerRow);
    offerMessage_ = textLabel(QStringLiteral("errorText"), offer_);
    progressBar_ = new QProgressBar(offer_);
    progressBar_->setRange(0, kProgressSteps);
    progressBar_->setTextVisible(false);
    progressBar_->setAccessibleName(QStringLiteral("Tiến độ tải bản cập nhật"));
    note_ = textLabel(QStringLiteral("updateNote"), offer_);
    note_->setText(
        QStringLiteral("Dữ liệu và cài đặt được giữ nguyên. POS sẽ dừng vài chục giây trong lúc cập nhật."));
    offer_->body()->addWidget(offerMessage_);
    offer_->body()->addWidget(progressBar_);
    offer_->body()->addWidget(note_);
    layout->addWidget(offer_);

    // The lambdas call _check with no argument; connected directly, the checked flag of clicked
    // would land in quiet.
    connect(checkButton_, &QPushButton::clicked, this, [this] { _check(); });
    connect(recheckButton_, &QPushButton::clicked, this, [this] { _check(); });
    connect(installButton_, &QPushButton::clicked, this, &UpdateCard::_install);
    // Every change of the state re-renders the card, and the constructor's final call shows the
    // right look before the first change.
    connect(state_, &UpdateState::changed, this, &UpdateCard::_render);

    _render();
}

void UpdateCard::refresh() {
    _render();
}

void UpdateCard::_render() {
    const QString& version = state_->currentVersion();
    const bool busy = state_->busy();
    const std::optional<WindowsRelease>& release = state_->release();
    const std::optional<QString>& message = state_->message();
    const std::optional<double>& progress = state_->progress();
    // Example: version 1.2.0+3 gives " (đang dùng 1.2.0+3)"; an unknown version adds nothing.
    const QString inUse = version.isEmpty() ? QString() : QStringLiteral(" (đang dùng ") + version + u')';
    if (release) {
        setTextIfChanged(offerTitle_, QStringLiteral("Có bản mới ") + release->versionName() + inUse);
        installButton_->setEnabled(!busy);
        setTextIfChanged(offerMessage_, message.value_or(QString()));
        offerMessage_->setVisible(message.has_value());
        // The bar keeps its last value when there is no progress; values outside 0 to 1 are
        // clamped, so 1.2 gives 1000.
        if (progress) {
            progressBar_->setValue(static_cast<int>(std::clamp(*progress, 0.0, 1.0) * kProgressSteps));
        }
        // The note and the bar take turns: the note shows only while no download progress is
        // reported.
        progressBar_->setVisible(progress.has_value());
        note_->setVisible(!progress.has_value());
    } else if (message) {
        setTextIfChanged(infoMessage_, *message);
        recheckButton_->setEnabled(!busy);
    } else {
        // While busy, the button reads as checking and is disabled, so a second check cannot be
        // started from it.
        setTextIfChanged(checkButton_, busy ? QStringLiteral("Đang kiểm tra…")
                                            : QStringLiteral("Kiểm tra cập nhật") + inUse);
        checkButton_->setEnabled(!busy);
    }
    // The three visibility conditions mirror the branches above, so exactly one look is shown.
    offer_->setVisible(release.has_value());
    info_->setVisible(!release && message);
    plain_->setVisible(!release && !message);
}

} // namespace marlune::ui
