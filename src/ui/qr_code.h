#pragma once

#include <optional>
#include <QImage>
#include <QString>
#include <QWidget>
#include <vector>

namespace marlune::ui {

// The modules of one QR code: `width` × `width`, row by row, true for dark.
struct QrMatrix {
    int width = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// `text` (UTF-8) as a QR code: error correction level L, the smallest version that holds
// it. Nothing when it does not fit in a QR code at all.
std::optional<QrMatrix> encodeQr(const QString& text);

// The QR code of an address, black on white, in a 120 × 120 logical-pixel square with a
// white margin of at least 10 on every side; square modules of whole physical pixels, so it
// stays sharp and readable at any pixel ratio. Its accessible name is "qr code".
class QrCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 120;
    static constexpr int kMargin = 10;

    explicit QrCodeView(QWidget* parent = nullptr);

    QString text() const { return text_; }
    // Encodes anew only when the text changed.
    void setText(const QString& text);
    // The picture as painted at `pixelRatio` (physical pixels per logical pixel).
    QImage render(qreal pixelRatio) const;

    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    std::optional<QrMatrix> matrix_;
    mutable QImage cache_;
};

} // namespace marlune::ui
