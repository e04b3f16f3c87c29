#pragma once

#include <QColor>
#include <QFont>

// The application's fixed light palette and fonts. Every view names its colours by these names;
// there are no dark-appearance variants.
namespace bv::theme {

inline const QColor accent{41, 146, 252};
inline const QColor accentStrong{11, 116, 224};
inline const QColor accentTint{231, 243, 255};
inline const QColor accentWash{244, 249, 255};
inline const QColor ink{76, 76, 76};
inline const QColor inkSecondary{105, 105, 105};
inline const QColor inkTertiary{164, 164, 164};
inline const QColor inkDisabled{192, 196, 204};
inline const QColor danger{255, 77, 86};
inline const QColor dangerTint{255, 237, 238};
inline const QColor dangerText{155, 44, 44};
inline const QColor dangerBorder{246, 206, 209};
inline const QColor success{46, 139, 87};
inline const QColor successTint{231, 246, 232};
inline const QColor attention{255, 124, 50};
inline const QColor warnTint{253, 247, 220};
inline const QColor warn{180, 112, 15};
inline const QColor warnText{122, 91, 30};
inline const QColor warnBorder{240, 226, 176};
inline const QColor divider{236, 236, 236};
inline const QColor border{230, 229, 229};
inline const QColor surfaceMuted{240, 242, 245};
inline const QColor surfaceSubtle{250, 250, 251};
inline const QColor surfaceCanvas{250, 250, 250};

// Tints of tiles, pills and panels: a pale fill and a strong colour for symbols and text.
enum class TileTone { blue, grey, green, red, warn };

struct TonePair {
    QColor fill;
    QColor strong;
};
TonePair colors(TileTone tone);

enum class FontWeight { regular, medium, semibold, bold };

// The interface font at a size in logical pixels (the original's points): DejaVu Sans, whose
// digits are all one width, so counters do not jitter.
QFont systemFont(double pixels, FontWeight weight = FontWeight::regular);
// The monospaced family (DejaVu Sans Mono) at a size in logical pixels.
QFont monospacedFont(double pixels, FontWeight weight = FontWeight::regular);
// Monospaced captions: 11.5 px, regular. Made once.
const QFont& monoCaption();

// The fixed light look for the whole application: Fusion style, white windows, `ink` text,
// the interface font. Call once after the QApplication exists.
void applyApplicationLook();

}  // namespace bv::theme
