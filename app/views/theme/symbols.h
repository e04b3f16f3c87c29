#pragma once

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

// Icons for the symbol names the views use (the original's symbol names, e.g. "gearshape",
// "mic.fill"), drawn with QPainter as simple line and fill shapes in one colour.
namespace bv::theme {

enum class SymbolWeight { regular, medium, semibold };

// Whether `name` has a drawing. Unknown names draw nothing.
bool hasSymbol(const QString& name);

// Draws the symbol centred in `box` (a square of the symbol's point size works best).
void paintSymbol(QPainter& painter, const QRectF& box, const QString& name, const QColor& color,
                 SymbolWeight weight = SymbolWeight::medium);

// The symbol as a transparent pixmap `pixels` wide and high at the given device pixel ratio.
QPixmap symbolPixmap(const QString& name, int pixels, const QColor& color,
                     qreal devicePixelRatio = 1.0, SymbolWeight weight = SymbolWeight::medium);

}  // namespace bv::theme
