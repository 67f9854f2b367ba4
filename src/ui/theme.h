#pragma once

#include "core/supervisor/managed_service.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

class QApplication;

namespace marlune::ui {

// The look of every screen, in one place: a light, Material-like theme with one accent
// colour. The widget styles live in theme.qss (compiled into the program); the colours a
// widget paints itself come from here.
namespace color {
inline const QColor accent{0x8B, 0x5E, 0x3C};      // coffee brown, the brand's colour
inline const QColor accentDark{0x6F, 0x48, 0x2C};  // pressed / hovered accent
inline const QColor accentLight{0xF3, 0xEA, 0xE2}; // selected rail item, focus halo
inline const QColor window{0xF6, 0xF4, 0xF2};      // behind the cards
inline const QColor surface{0xFF, 0xFF, 0xFF};     // cards, top bar, rail
inline const QColor outline{0xE0, 0xDB, 0xD6};     // card borders, dividers
inline const QColor text{0x1F, 0x1B, 0x18};
inline const QColor textMuted{0x66, 0x5F, 0x59};
inline const QColor disabled{0xA8, 0xA2, 0x9D};
inline const QColor info{0xE3, 0xF2, 0xFD}; // the light blue of information cards
// State chips: white text on these.
inline const QColor chipStopped{0x75, 0x75, 0x75};
inline const QColor chipStarting{0xC7, 0x7C, 0x02}; // amber, dark enough for white text
inline const QColor chipRunning{0x2E, 0x7D, 0x32};
inline const QColor chipFailed{0xC6, 0x28, 0x28};
} // namespace color

// Symbols of the icon font compiled into the program (Material Icons code points).
namespace glyph {
inline constexpr char16_t dashboard = 0xe871;
inline constexpr char16_t tune = 0xe429; // slider
inline constexpr char16_t cloudSync = 0xeb5a;
inline constexpr char16_t description = 0xe873; // document
inline constexpr char16_t playArrow = 0xe037;
inline constexpr char16_t restart = 0xf053; // restart_alt
inline constexpr char16_t stop = 0xe047;
inline constexpr char16_t openInNew = 0xe89e;
inline constexpr char16_t contentCopy = 0xe14d;
inline constexpr char16_t info = 0xe88e;
inline constexpr char16_t save = 0xe161;
inline constexpr char16_t refresh = 0xe5d5;
inline constexpr char16_t sync = 0xe627;
inline constexpr char16_t cloudUpload = 0xe2c3;
inline constexpr char16_t cloudDownload = 0xe2c0;
inline constexpr char16_t systemUpdate = 0xe62a;
inline constexpr char16_t download = 0xf090;
inline constexpr char16_t checkCircle = 0xe86c;
inline constexpr char16_t error = 0xe000;
inline constexpr char16_t warning = 0xe002;
inline constexpr char16_t search = 0xe8b6;
inline constexpr char16_t link = 0xe157;
inline constexpr char16_t settings = 0xe8b8;
inline constexpr char16_t visibility = 0xe8f4;    // open eye
inline constexpr char16_t visibilityOff = 0xe8f5; // crossed-out eye
inline constexpr char16_t preview = 0xf1c5;
} // namespace glyph

// Installs the theme on the application: fonts (the icon font, a UI font that covers
// Vietnamese), the palette and the style sheet. Call once, before any screen is built.
void applyTheme(QApplication& app);

// The icon font's family name, once applyTheme has loaded it.
QString iconFontFamily();

// The monospace font of addresses and log lines: "Consolas" where the system has it, the
// system's monospace font (DejaVu Sans Mono on Linux) elsewhere. `pixelSize` is in logical
// pixels and may be fractional.
QFont monospaceFont(qreal pixelSize);

// A symbol of the icon font as an icon that paints sharply at any size: `normal` colour,
// grey when disabled, `checked` colour for the On state (the selected rail item).
QIcon glyphIcon(char16_t symbol, const QColor& normal, const QColor& checked = {});

// The chip colour of a service state.
QColor chipColor(ServiceState state);

} // namespace marlune::ui
