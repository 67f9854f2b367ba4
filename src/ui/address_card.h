#pragma once

#include "ui/ui_context.h"
#include "ui/widgets.h"

#include <QLabel>

namespace marlune::ui {

class QrCodeView;

// One address where the web server can be reached: its label, the address as selectable
// monospace text, "Mở" (the default browser) and "Sao chép" (the clipboard, then the
// transient message "Đã sao chép."), and, for the public address, its QR code at the right.
class AddressCard : public Card {
    Q_OBJECT
public:
    AddressCard(const UiContext& context, const QString& label, bool withQr, QWidget* parent = nullptr);

    QString label() const { return label_->text(); }
    QString url() const { return url_->text(); }
    // Changes the shown address (and its QR code) only when it differs.
    void setUrl(const QString& url);

    QLabel* urlLabel() const { return url_; }
    Button* openButton() const { return open_; }
    Button* copyButton() const { return copy_; }
    QrCodeView* qrCode() const { return qr_; }

private:
    const UiContext& context_;
    QLabel* label_;
    QLabel* url_;
    Button* open_;
    Button* copy_;
    QrCodeView* qr_ = nullptr;
};

} // namespace marlune::ui
