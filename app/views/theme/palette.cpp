/*
 * Supplies tile colours and fonts and sets the look of the whole application. Font sizes come in
 * as logical pixels and are converted to points by the primary screen's DPI, so a font fits the
 * screen only if it is made once the application object exists. applyApplicationLook() then
 * installs style, palette and default font together.
 */
#include "app/views/theme/palette.h"

#include <QApplication>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>

namespace bv::theme {

TonePair colors(TileTone tone) {
    switch (tone) {
        case TileTone::blue:
            return {accentTint, accentStrong};
        case TileTone::grey:
            return {surfaceMuted, inkTertiary};
        case TileTone::green:
            return {successTint, success};
        case TileTone::red:
            return {dangerTint, danger};
        case TileTone::warn:
            return {warnTint, warn};
    }
    // Reached only by a value outside the enumerators, which gets the grey pair.
    return {surfaceMuted, inkTertiary};
}

namespace {

QFont::Weight qtWeight(FontWeight weight) {
    switch (weight) {
        case FontWeight::medium:
            return QFont::Medium;
        case FontWeight::semibold:
            return QFont::DemiBold;
        case FontWeight::bold:
            return QFont::Bold;
        case FontWeight::regular:
            break;
    }
    return QFont::Normal;
}

// Sizes are logical pixels; Qt fonts are sized in points against the screen's logical DPI.
double pointsForPixels(double pixels) {
    // 96 DPI stands in when there is no screen. A point is 1/72 inch, so 13 px at 96 DPI become 13
    // * 72 / 96 = 9.75 points.
    double dpi = 96.0;
    if (auto* screen = QGuiApplication::primaryScreen()) dpi = screen->logicalDotsPerInchY();
    return pixels * 72.0 / dpi;
}

QFont makeFont(const char* family, double pixels, FontWeight weight) {
    QFont font(QString::fromLatin1(family));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(pointsForPixels(pixels));
    font.setWeight(qtWeight(weight));
    return font;
}

}  // namespace

QFont systemFont(double pixels, FontWeight weight) {
    return makeFont("DejaVu Sans", pixels, weight);
}

QFont monospacedFont(double pixels, FontWeight weight) {
    QFont font = makeFont("DejaVu Sans Mono", pixels, weight);
    // Replaces the SansSerif hint from makeFont(), so that a substitute for a missing family is
    // also monospaced.
    font.setStyleHint(QFont::Monospace);
    return font;
}

const QFont& monoCaption() {
    // Built on the first call and kept, so it holds the DPI of that moment.
    static const QFont font = monospacedFont(11.5);
    return font;
}

void applyApplicationLook() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    // QPalette keeps separate colours for each group; setting one alone would let a window change
    // its look when it loses focus. Only the text roles differ, paler when disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, Qt::white);
        palette.setColor(group, QPalette::Base, Qt::white);
        palette.setColor(group, QPalette::AlternateBase, surfaceSubtle);
        palette.setColor(group, QPalette::Button, Qt::white);
        palette.setColor(group, QPalette::Highlight, accent);
        palette.setColor(group, QPalette::HighlightedText, Qt::white);
        palette.setColor(group, QPalette::ToolTipBase, Qt::white);
        palette.setColor(group, QPalette::ToolTipText, ink);
        bool disabled = group == QPalette::Disabled;
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
            palette.setColor(group, role, disabled ? inkDisabled : ink);
        }
        palette.setColor(group, QPalette::PlaceholderText, inkTertiary);
    }
    QApplication::setPalette(palette);
    QApplication::setFont(systemFont(13));
}

}  // namespace bv::theme
