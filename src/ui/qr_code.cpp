#include "ui/qr_code.h"

#include <cmath>
#include <QPainter>
#include <qrencode.h>

namespace marlune::ui {

std::optional<QrMatrix> encodeQr(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // Version 0 asks for the smallest version; 8-bit mode with case kept, so the text comes
    // back exactly as shown.
    QRcode* code = QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (!code) {
        return std::nullopt;
    }
    QrMatrix m;
    m.width = code->width;
    m.dark.resize(static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width));
    for (std::size_t i = 0; i < m.dark.size(); ++i) {
        m.dark[i] = (code->data[i] & 1) != 0;
    }
    QRcode_free(code);
    return m;
}

QrCodeView::QrCodeView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qrCode"));
    setAccessibleName(QStringLiteral("qr code"));
    setFixedSize(kSide, kSide);
}

void QrCodeView::setText(const QString& text) {
    if (text == text_ && (matrix_ || text.isEmpty())) {
        return;
    }
    text_ = text;
    matrix_ = text.isEmpty() ? std::nullopt : encodeQr(text);
    cache_ = QImage();
    setAccessibleDescription(text);
    update();
}

QImage QrCodeView::render(qreal pixelRatio) const {
    const int side = static_cast<int>(std::lround(kSide * pixelRatio));
    if (!cache_.isNull() && cache_.width() == side && qFuzzyCompare(cache_.devicePixelRatio(), pixelRatio)) {
        return cache_;
    }
    QImage img(side, side, QImage::Format_RGB32);
    img.fill(Qt::white);
    if (matrix_ && matrix_->width > 0) {
        // Every module is the same whole number of physical pixels: a scanner reads such a
        // code at one or two pixels a module, while modules of uneven size (some one pixel,
        // some two) are not read at all. The code is centred; the margin is at least 10
        // logical pixels, more where the modules do not fill the inner square exactly.
        const int n = matrix_->width;
        const int inner = side - 2 * static_cast<int>(std::lround(kMargin * pixelRatio));
        const int module = std::max(1, inner / n);
        const int origin = (side - module * n) / 2;
        QPainter p(&img);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                if (matrix_->at(x, y)) {
                    p.fillRect(origin + x * module, origin + y * module, module, module, Qt::black);
                }
            }
        }
    }
    img.setDevicePixelRatio(pixelRatio);
    cache_ = img;
    return img;
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawImage(QPoint(0, 0), render(devicePixelRatioF()));
}

} // namespace marlune::ui
