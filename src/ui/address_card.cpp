/*
 * Builds the card's widgets once, in the constructor: a left column holding the label, the address
 * and the two buttons, plus an optional QR view at the right, all placed in the Card's body().
 * Both buttons read the address back from url_ when clicked. That makes setUrl the one place that
 * changes what is opened, copied, encoded in the QR code and announced to assistive tools.
 */
#include "ui/address_card.h"

#include "ui/qr_code.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

namespace marlune::ui {

// context_ is a reference, so the UiContext must outlive the card.
AddressCard::AddressCard(const UiContext& context, const QString& label, bool withQr, QWidget* parent)
    : Card(parent), context_(context), label_(new QLabel(label, this)), url_(new QLabel(this)),
      open_(new Button(Button::Kind::outlined, QStringLiteral("Mở"), glyph::openInNew, this)),
      copy_(new Button(Button::Kind::outlined, QStringLiteral("Sao chép"), glyph::contentCopy, this)) {
    setObjectName(QStringLiteral("card"));
    setProperty("role", QStringLiteral("address"));
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* left = new QVBoxLayout;
    left->setSpacing(6);
    label_->setObjectName(QStringLiteral("addressLabel"));
    label_->setWordWrap(true);
    url_->setObjectName(QStringLiteral("addressUrl"));
    url_->setFont(monospaceFont(15));
    url_->setTextFormat(Qt::PlainText);
    url_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    url_->setCursor(Qt::IBeamCursor);
    // A long address is cut at the card's edge rather than widening the whole page; the
    // buttons still open and copy all of it.
    url_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // With the Ignored policy the label could shrink to nothing; a minimum of 120 px keeps part of
    // the address visible.
    url_->setMinimumWidth(120);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(open_);
    buttons->addWidget(copy_);
    buttons->addStretch(1);
    left->addWidget(label_);
    left->addWidget(url_);
    left->addSpacing(4);
    left->addLayout(buttons);
    left->addStretch(1);
    row->addLayout(left, 1);
    // Without a QR code qr_ stays null, and setUrl checks it before use.
    if (withQr) {
        qr_ = new QrCodeView(this);
        row->addWidget(qr_, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    body()->addLayout(row);

    connect(open_, &QPushButton::clicked, this, [this] {
        // When openUrl is unset the button does nothing.
        if (context_.openUrl) {
            context_.openUrl(QUrl(url()));
        }
    });
    connect(copy_, &QPushButton::clicked, this, [this] {
        QGuiApplication::clipboard()->setText(url(), QClipboard::Clipboard);
        Snackbar::showMessage(this, QStringLiteral("Đã sao chép."));
    });
}

void AddressCard::setUrl(const QString& url) {
    // An unchanged address returns early, so the QR code is not encoded again and the accessible
    // texts are not reset for the same value.
    if (url_->text() == url) {
        return;
    }
    url_->setText(url);
    url_->setAccessibleName(url);
    open_->setAccessibleDescription(url);
    copy_->setAccessibleDescription(url);
    if (qr_) {
        qr_->setText(url);
    }
}

} // namespace marlune::ui
