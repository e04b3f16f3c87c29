/*
 * Draws one symbol as a whole button, taking clicks and the disabled state from QAbstractButton
 * and supplying only the look. setSymbol() and setColors() store the new look and ask for a
 * repaint.
 */
#include "app/views/recordings/symbol_button.h"
#include "app/views/theme/focus_ring.h"

#include <QPainter>

namespace bv {

// Both colours start out the same, so disabling changes nothing visible until setColors() gives a
// second one.
SymbolButton::SymbolButton(const QString& symbol, qreal symbolSize, QSize frame,
                           const QColor& color, QWidget* parent)
    : QAbstractButton(parent),
      symbol_(symbol),
      symbolSize_(symbolSize),
      frame_(frame),
      color_(color),
      disabledColor_(color) {
    setFixedSize(frame);
    setCursor(Qt::ArrowCursor);
    theme::takesKeyboardFocus(this, 6);
}

void SymbolButton::setSymbol(const QString& symbol) {
    if (symbol == symbol_) return;
    symbol_ = symbol;
    update();
}

void SymbolButton::setColors(const QColor& color, const QColor& disabledColor) {
    color_ = color;
    disabledColor_ = disabledColor;
    update();
}

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A 12 px symbol in a 28 px wide frame starts at (28 - 12) / 2 = 8.
    qreal x = leading_ ? 0 : (width() - symbolSize_) / 2;
    QRectF box(x, (height() - symbolSize_) / 2, symbolSize_, symbolSize_);
    theme::paintSymbol(painter, box, symbol_, isEnabled() ? color_ : disabledColor_, weight_);
}

}  // namespace bv
