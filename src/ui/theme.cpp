/*
 * Installs the application's look and makes icons from single glyphs of an embedded font.
 * applyTheme loads the icon font and stores its family name in a function-local static that
 * iconFontFamily reads back, giving "Material Icons" when nothing was stored. It then sets the
 * Fusion style, the UI font, the palette and, if the resource opens, the style sheet. Each
 * GlyphIconEngine paints one glyph in that family, so icons painted after applyTheme use the
 * loaded family.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>

namespace marlune::ui {

namespace {

// Shared by applyTheme, which writes it, and iconFontFamily, which reads it; empty until
// applyTheme runs.
QString& loadedIconFamily() {
    static QString family;
    return family;
}

// Paints one symbol of the icon font, centred, at whatever size and pixel ratio is asked,
// so rail and buttons stay sharp on every monitor.
class GlyphIconEngine : public QIconEngine {
public:
    GlyphIconEngine(char16_t symbol, QColor normal, QColor checked)
        : symbol_(symbol), normal_(std::move(normal)), checked_(std::move(checked)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        // Disabled wins over checked, and checked applies only when valid; a default QColor is
        // invalid, so glyphIcon without a checked colour keeps the normal one in the On state.
        QColor c = normal_;
        if (state == QIcon::On && checked_.isValid()) {
            c = checked_;
        }
        if (mode == QIcon::Disabled) {
            c = color::disabled;
        }
        QFont f(iconFontFamily());
        // The glyph fills the shorter side, and is at least one pixel: a 24×20 rect gives a 20 px
        // glyph.
        f.setPixelSize(std::max(1, std::min(rect.width(), rect.height())));
        // Without merging, Qt draws no glyph from another font for this code point.
        f.setStyleStrategy(QFont::NoFontMerging);
        painter->save();
        painter->setRenderHint(QPainter::TextAntialiasing);
        painter->setFont(f);
        painter->setPen(c);
        painter->drawText(rect, Qt::AlignCenter, QString(QChar(symbol_)));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // The pixmap is in device pixels: 24×24 at scale 1.5 gives 36×36, painted edge to edge,
        // then tagged with ratio 1.5 so it lays out as 24×24.
        QPixmap pm(size * scale);
        pm.fill(Qt::transparent);
        {
            QPainter p(&pm);
            paint(&p, QRect(QPoint(0, 0), pm.size()), mode, state);
        }
        pm.setDevicePixelRatio(scale);
        return pm;
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(symbol_, normal_, checked_); }

private:
    char16_t symbol_;
    QColor normal_;
    QColor checked_;
};

} // namespace

void applyTheme(QApplication& app) {
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/ui/fonts/MaterialIcons-Regular.ttf"));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    // If the font failed to load, the list is empty and the default family name is stored.
    loadedIconFamily() = families.value(0, QStringLiteral("Material Icons"));

    // Fusion draws the same on every system and follows the style sheet fully.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        app.setStyle(fusion);
    }

    // Segoe UI on Windows; DejaVu Sans on Linux (fonts-dejavu-core), which covers
    // Vietnamese and the symbols the texts use (✔ ✖ · …).
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
    font.setPixelSize(14);
    app.setFont(font);

    QPalette pal;
    pal.setColor(QPalette::Window, color::window);
    pal.setColor(QPalette::WindowText, color::text);
    pal.setColor(QPalette::Base, color::surface);
    pal.setColor(QPalette::AlternateBase, color::window);
    pal.setColor(QPalette::Text, color::text);
    pal.setColor(QPalette::Button, color::surface);
    pal.setColor(QPalette::ButtonText, color::text);
    pal.setColor(QPalette::Highlight, color::accent);
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::ToolTipBase, color::text);
    pal.setColor(QPalette::ToolTipText, Qt::white);
    pal.setColor(QPalette::PlaceholderText, color::textMuted);
    pal.setColor(QPalette::Link, color::accent);
    // Greys every text role in the Disabled group, matching the icons' disabled colour.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        pal.setColor(QPalette::Disabled, role, color::disabled);
    }
    app.setPalette(pal);

    QFile qss(QStringLiteral(":/ui/theme.qss"));
    if (qss.open(QIODevice::ReadOnly)) {
        app.setStyleSheet(QString::fromUtf8(qss.readAll()));
    }
}

QString iconFontFamily() {
    const QString& family = loadedIconFamily();
    return family.isEmpty() ? QStringLiteral("Material Icons") : family;
}

QFont monospaceFont(qreal pixelSize) {
    QFont f;
    f.setFamilies({QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono")});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    // Points at the logical 96 pixels per inch keep fractional pixel sizes (12.5).
    f.setPointSizeF(pixelSize * 72.0 / 96.0);
    return f;
}

QIcon glyphIcon(char16_t symbol, const QColor& normal, const QColor& checked) {
    return QIcon(new GlyphIconEngine(symbol, normal, checked));
}

QColor chipColor(ServiceState state) {
    switch (state) {
    case ServiceState::stopped:
        return color::chipStopped;
    case ServiceState::starting:
        return color::chipStarting;
    case ServiceState::running:
        return color::chipRunning;
    case ServiceState::failed:
        return color::chipFailed;
    }
    // Reached only for a value outside the four states named above.
    return color::chipStopped;
}

} // namespace marlune::ui
