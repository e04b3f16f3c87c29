/*
 * Paints the same glyph afresh at six pixel sizes, with or without a dot, so that one icon offers
 * sharp images for different panel heights.
 */
#include "app/shell/tray_icons.h"

#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"

#include <QPainter>
#include <QPixmap>

namespace bv {
namespace {

QPixmap drawIcon(int side, bool recording) {
    QPixmap pixmap(side, side);
    // A new pixmap's pixels are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor glyph(136, 136, 136);
    theme::paintSymbol(painter, QRectF(0, 0, side, side), QStringLiteral("waveform"), glyph,
                       theme::SymbolWeight::semibold);
    if (recording) {
        // At side 16, r is 3.2 and the centre (11.8, 4.2): the disc stops one pixel from the top
        // and right edges, with half the outline's width beyond it.
        qreal r = side * 0.2;
        painter.setPen(QPen(Qt::white, side / 16.0));
        painter.setBrush(theme::danger);
        painter.drawEllipse(QPointF(side - r - 1, r + 1), r, r);
    }
    return pixmap;
}

QIcon makeIcon(bool recording) {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(drawIcon(side, recording));
    return icon;
}

}  // namespace

QIcon menuBarIcon() {
    return makeIcon(false);
}
QIcon menuBarIconRecording() {
    return makeIcon(true);
}

}  // namespace bv
