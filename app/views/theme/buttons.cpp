/*
 * Sizes, colours and paints both button kinds in one class; the kind, small and wide flags are set
 * at construction and decide the rest. The layout asks sizeHint() for the room needed, and
 * paintEvent() centres the same symbol, gap and label in the room given. The two must therefore
 * measure the content alike.
 */
#include "app/views/theme/buttons.h"

#include "app/views/theme/focus_ring.h"
#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace bv::theme {
namespace {
constexpr int kSymbolSize = 13;
constexpr int kSymbolGap = 6;
// Shared by the painted box and the keyboard focus set-up, so the two keep the same corners.
constexpr qreal kRadius = 8;
}  // namespace

// Wide is dropped for a ghost button, so wide_ can be true only for a primary one.
ThemedButton::ThemedButton(Kind kind, const QString& text, bool small, bool wide, QWidget* parent)
    : QAbstractButton(parent), kind_(kind), small_(small), wide_(wide && kind == Kind::primary) {
    setText(text);
    setFont(systemFont(small_ ? 12 : 13, FontWeight::semibold));
    setSizePolicy(wide_ ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::ArrowCursor);
    takesKeyboardFocus(this, kRadius);
}

// The symbol changes the size hint as well as the picture, so the layout is told before the
// repaint.
void ThemedButton::setSymbol(const QString& name) {
    symbol_ = name;
    updateGeometry();
    update();
}

// Small wins over wide: a button that is both is 28 px high.
int ThemedButton::fixedHeight() const {
    if (small_) return 28;
    return wide_ ? 38 : 34;
}

// A small button with a symbol and a 50 px label is 50 + 24 + 13 + 6 = 93 px wide; without a label
// the gap goes too, giving 37.
QSize ThemedButton::sizeHint() const {
    int width = QFontMetrics(font()).horizontalAdvance(text()) + 2 * horizontalPadding();
    if (!symbol_.isEmpty()) width += kSymbolSize + (text().isEmpty() ? 0 : kSymbolGap);
    return {width, fixedHeight()};
}

QColor ThemedButton::fillColor() const {
    bool pressed = isDown();
    if (kind_ == Kind::primary) {
        if (!isEnabled()) return surfaceMuted;
        return pressed ? accentStrong : accent;
    }
    // A disabled ghost button stays white; only its label greys.
    return pressed && isEnabled() ? surfaceSubtle : QColor(Qt::white);
}

QColor ThemedButton::labelColor() const {
    if (!isEnabled()) return inkDisabled;
    return kind_ == Kind::primary ? QColor(Qt::white) : ink;
}

void ThemedButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect());
    QPainterPath shape;
    if (kind_ == Kind::ghost) {
        box.adjust(0.5, 0.5, -0.5, -0.5);  // the 1 px outline sits inside the button
    }
    shape.addRoundedRect(box, kRadius, kRadius);
    painter.fillPath(shape, fillColor());
    if (kind_ == Kind::ghost) {
        painter.setPen(QPen(border, 1));
        painter.drawPath(shape);
    }

    QFontMetrics metrics(font());
    int contentWidth = metrics.horizontalAdvance(text());
    if (!symbol_.isEmpty()) contentWidth += kSymbolSize + (text().isEmpty() ? 0 : kSymbolGap);
    // In that 93 px button the content is 69 px, so the symbol starts at 12 and the label at 31.
    qreal x = (width() - contentWidth) / 2.0;
    QColor color = labelColor();
    if (!symbol_.isEmpty()) {
        paintSymbol(painter, QRectF(x, (height() - kSymbolSize) / 2.0, kSymbolSize, kSymbolSize),
                    symbol_, color, SymbolWeight::semibold);
        x += kSymbolSize + kSymbolGap;
    }
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

void ThemedButton::keyPressEvent(QKeyEvent* event) {
    // Return with a modifier such as Ctrl goes to the base class, which also handles Space.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

}  // namespace bv::theme
