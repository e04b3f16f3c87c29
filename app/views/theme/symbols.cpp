/*
 * Draws named symbols as vector shapes, so one description serves any size and colour.
 * paintSymbol() looks the name up in a table of drawing functions, moves and scales the painter so
 * that their 24×24 box fits the target, and hands over a pen and a brush of the same colour.
 * symbolPixmap() does this on a transparent pixmap. The add functions fill the table on first use,
 * and it is only read afterwards. A drawing may leave pen and brush changed, because paintSymbol()
 * saves and restores the painter around it.
 */
#include "app/views/theme/symbols.h"

#include <QPainter>
#include <QPainterPath>

#include <functional>
#include <map>

namespace bv::theme {
namespace {

// Each drawing works in a 24×24 box; the painter is scaled to the target.
using Drawing = std::function<void(QPainter&, const QPen&, const QBrush&)>;

QPainterPath roundedRect(qreal x, qreal y, qreal w, qreal h, qreal r) {
    QPainterPath path;
    path.addRoundedRect(QRectF(x, y, w, h), r, r);
    return path;
}

void microphone(QPainter& p, const QPen& pen, const QBrush& fill, bool filled) {
    p.setPen(pen);
    p.setBrush(filled ? fill : Qt::NoBrush);
    p.drawPath(roundedRect(9, 3, 6, 11, 3));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
    // Starting at 180° and spanning 180° gives the lower half, whose lowest point (12, 18) is
    // where the stem begins.
    p.drawArc(QRectF(6, 6, 12, 12), 180 * 16, 180 * 16);
    p.drawLine(QPointF(12, 18), QPointF(12, 21));
}

// Draws the filled body and, to its right, either `waves` arcs or a cross. Both use the same
// space, so the callers pass 0 waves together with `slash`.
void speaker(QPainter& p, const QPen& pen, const QBrush& fill, int waves, bool slash) {
    p.setPen(pen);
    p.setBrush(fill);
    QPolygonF body({{3, 9}, {7, 9}, {12, 5}, {12, 19}, {7, 15}, {3, 15}});
    p.drawPolygon(body);
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= waves; ++i) {
        // The radii are 3.5, 6 and 8.5 for waves 1 to 3. Each arc runs from -50° to +50° about the
        // centre (12, 12), so it opens to the right, and the widest ends at x = 20.5.
        qreal r = 2.5 * i + 1;
        p.drawArc(QRectF(12 - r, 12 - r, 2 * r, 2 * r), -50 * 16, 100 * 16);
    }
    if (slash) {
        p.drawLine(QPointF(15, 9), QPointF(21, 15));
        p.drawLine(QPointF(21, 9), QPointF(15, 15));
    }
}

// The recorder's controls, its sources, settings and warnings.
void addRecordingSymbols(std::map<QString, Drawing>& t) {
    t["gearshape"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(12, 12), 3.2, 3.2);
        QPainterPath outline;
        for (int i = 0; i < 8; ++i) {
            // Saved and restored for each tooth, since translate() and rotate() add to the current
            // transform. Tooth 2, for instance, is turned by exactly 90° and reaches from the rim
            // at 6.5 out to 9.5.
            p.save();
            p.translate(12, 12);
            p.rotate(45.0 * i);
            p.drawLine(QPointF(0, -6.5), QPointF(0, -9.5));
            p.restore();
        }
        p.drawEllipse(QPointF(12, 12), 6.5, 6.5);
    };
    t["exclamationmark.triangle"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(12, 3);
        path.lineTo(22, 20.5);
        path.lineTo(2, 20.5);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(12, 9), QPointF(12, 14));
        // A point drawn with the round-capped pen comes out as a dot as wide as the stroke, so it
        // grows with the symbol's weight.
        p.drawPoint(QPointF(12, 17.3));
    };
    t["mic"] = [](QPainter& p, const QPen& pen, const QBrush& b) { microphone(p, pen, b, false); };
    t["mic.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        microphone(p, pen, b, true);
    };
    t["mic.slash"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        microphone(p, pen, b, false);
        p.drawLine(QPointF(4, 3), QPointF(20, 21));
    };
    t["play.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        p.setPen(pen);
        p.setBrush(b);
        p.drawPolygon(QPolygonF({{7, 4}, {20, 12}, {7, 20}}));
    };
    t["pause.fill"] = [](QPainter& p, const QPen&, const QBrush& b) {
        // Without an outline the bars keep their exact size and look the same at every weight. The
        // play triangle is stroked as well, which rounds its corners.
        p.setPen(Qt::NoPen);
        p.setBrush(b);
        p.drawPath(roundedRect(6, 4, 4, 16, 1));
        p.drawPath(roundedRect(14, 4, 4, 16, 1));
    };
    t["stop.fill"] = [](QPainter& p, const QPen&, const QBrush& b) {
        p.setPen(Qt::NoPen);
        p.setBrush(b);
        p.drawPath(roundedRect(5, 5, 14, 14, 2.5));
    };
    t["waveform"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        const qreal heights[] = {4, 10, 16, 8, 12, 5};
        for (int i = 0; i < 6; ++i) {
            // Six bars 3 units apart, from x = 4.5 to 19.5, each centred on y = 12. Bar 2 has
            // height 16 and so runs from y = 4 to y = 20.
            qreal x = 4.5 + 3 * i, h = heights[i];
            p.drawLine(QPointF(x, 12 - h / 2), QPointF(x, 12 + h / 2));
        }
    };
}

// Marks and small navigation glyphs.
void addMarks(std::map<QString, Drawing>& t) {
    t["xmark"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
    };
    t["checkmark"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({{5, 12.5}, {10, 17.5}, {19, 6.5}}));
    };
    t["minus"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
    };
    t["chevron.down"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({{6, 9}, {12, 15}, {18, 9}}));
    };
    t["chevron.right"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(QPolygonF({{9, 6}, {15, 12}, {9, 18}}));
    };
    t["lock"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(5, 11, 14, 10, 2));
        // The upper half of an ellipse, from (16, 10) over the top at y = 4 to (8, 10). The two
        // short lines below carry its ends down to the body, which starts at y = 11.
        p.drawArc(QRectF(8, 4, 8, 12), 0, 180 * 16);
        p.drawLine(QPointF(8, 10), QPointF(8, 11));
        p.drawLine(QPointF(16, 10), QPointF(16, 11));
    };
    t["info.circle"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
        p.drawPoint(QPointF(12, 7.5));
    };
    t["ellipsis"] = [](QPainter& p, const QPen&, const QBrush& b) {
        p.setPen(Qt::NoPen);
        p.setBrush(b);
        for (qreal x : {6.0, 12.0, 18.0}) p.drawEllipse(QPointF(x, 12), 1.8, 1.8);
    };
}

// The devices a recording can go to, and sending.
void addDevices(std::map<QString, Drawing>& t) {
    t["paperplane"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(QPolygonF({{3, 11}, {21, 3}, {14, 21}, {11, 13}}));
        // The fold, from the notch in the outline to the nose.
        p.drawLine(QPointF(11, 13), QPointF(21, 3));
    };
    t["desktopcomputer"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(3, 4, 18, 12, 1.5));
        p.drawLine(QPointF(12, 16), QPointF(12, 20));
        p.drawLine(QPointF(8, 20), QPointF(16, 20));
    };
    t["laptopcomputer"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(5, 5, 14, 10, 1.5));
        p.drawLine(QPointF(2, 18), QPointF(22, 18));
    };
    t["laptopcomputer.and.iphone"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(2.5, 5, 13, 9, 1.5));
        p.drawLine(QPointF(1, 17), QPointF(15, 17));
        // The phone starts at x = 16.5, clear of the laptop's base line, which ends at x = 15.
        p.drawPath(roundedRect(16.5, 8, 6, 12, 1.5));
    };
    t["iphone"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(7, 2.5, 10, 19, 2.5));
        p.drawLine(QPointF(11, 5), QPointF(13, 5));
    };
    t["ipad"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(4, 2.5, 16, 19, 2.5));
    };
}

// What can be done to a recording.
void addActions(std::map<QString, Drawing>& t) {
    t["trash"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(4, 6), QPointF(20, 6));
        p.drawPolyline(QPolygonF({{9, 6}, {9, 3.5}, {15, 3.5}, {15, 6}}));
        // Left open at the top, where the lid line at y = 6 closes it.
        p.drawPolyline(QPolygonF({{6, 6}, {7, 20.5}, {17, 20.5}, {18, 6}}));
    };
    t["pencil"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolygon(QPolygonF({{4, 20}, {5, 15}, {16, 4}, {20, 8}, {9, 19}}));
    };
    t["arrow.clockwise"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Starts at 60° and spans 290°, which leaves a gap of 70° at the right. The arrowhead sits
        // at the 60° end, near (16, 5), so the arrow points clockwise.
        p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 290 * 16);
        p.drawPolyline(QPolygonF({{15, 3}, {17, 6}, {14, 8}}));
    };
    t["square.and.arrow.up"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The tray's outline stops at x = 8 and x = 16 to leave an opening for the arrow's shaft.
        p.drawPolyline(QPolygonF({{8, 9}, {5, 9}, {5, 21}, {19, 21}, {19, 9}, {16, 9}}));
        p.drawLine(QPointF(12, 3), QPointF(12, 15));
        p.drawPolyline(QPolygonF({{8, 7}, {12, 3}, {16, 7}}));
    };
    t["arrow.up.right.square"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPath(roundedRect(4, 4, 16, 16, 3));
        p.drawLine(QPointF(9, 15), QPointF(16, 8));
        p.drawPolyline(QPolygonF({{10, 8}, {16, 8}, {16, 14}}));
    };
    // A second name for the same drawing, copied here, so it must come after the entry it copies.
    // Before it, operator[] would insert an empty function, and calling that throws.
    t["arrow.up.forward.app"] = t["arrow.up.right.square"];
}

// Playback volume and the remaining indicators.
void addPlaybackSymbols(std::map<QString, Drawing>& t) {
    t["speaker.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        speaker(p, pen, b, 0, false);
    };
    t["speaker.slash.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        speaker(p, pen, b, 0, true);
    };
    t["speaker.wave.1.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        speaker(p, pen, b, 1, false);
    };
    t["speaker.wave.2.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        speaker(p, pen, b, 2, false);
    };
    t["speaker.wave.3.fill"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        speaker(p, pen, b, 3, false);
    };
    t["clock"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawPolyline(QPolygonF({{12, 7}, {12, 12}, {15.5, 14}}));
    };
    t["bell"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath path;
        path.moveTo(5, 17);
        path.lineTo(7, 14);
        path.lineTo(7, 10);
        // Both control points lie at y = 5, but the curve only rises to y = 6.25, which is the top
        // of the dome.
        path.cubicTo(7, 5, 17, 5, 17, 10);
        path.lineTo(17, 14);
        path.lineTo(19, 17);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(10.5, 20), QPointF(13.5, 20));
    };
    t["wifi"] = [](QPainter& p, const QPen& pen, const QBrush&) {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Arcs from 45° to 135° about (12, 19), so they open upwards with their tops at y = 15, 11
        // and 7. The dot sits close to their common centre.
        for (qreal r : {4.0, 8.0, 12.0})
            p.drawArc(QRectF(12 - r, 19 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        p.drawPoint(QPointF(12, 18.5));
    };
    t["music.note"] = [](QPainter& p, const QPen& pen, const QBrush& b) {
        p.setPen(pen);
        p.setBrush(b);
        p.drawEllipse(QPointF(8, 18), 3, 2.4);
        // The stem stands on the right edge of the note head, 8 + 3 = 11.
        p.drawLine(QPointF(11, 18), QPointF(11, 4));
        p.drawLine(QPointF(11, 4), QPointF(18, 6.5));
    };
}

const std::map<QString, Drawing>& drawings() {
    // Built once, on the first lookup. The add functions assign by name, so a name used twice
    // would keep the drawing added last.
    static const std::map<QString, Drawing> table = [] {
        std::map<QString, Drawing> t;
        addRecordingSymbols(t);
        addMarks(t);
        addDevices(t);
        addActions(t);
        addPlaybackSymbols(t);
        return t;
    }();
    return table;
}

// Widths are in units of the 24×24 box and scale with the symbol: medium at 12 px gives a line of
// 1.9 * 12 / 24 = 0.95 px.
qreal strokeWidth(SymbolWeight weight) {
    switch (weight) {
        case SymbolWeight::regular:
            return 1.6;
        case SymbolWeight::medium:
            return 1.9;
        case SymbolWeight::semibold:
            return 2.2;
    }
    // A value outside the enumerators is drawn as medium.
    return 1.9;
}

}  // namespace

bool hasSymbol(const QString& name) {
    return drawings().count(name) != 0;
}

void paintSymbol(QPainter& painter, const QRectF& box, const QString& name, const QColor& color,
                 SymbolWeight weight) {
    auto it = drawings().find(name);
    // An unknown name paints nothing and reports nothing; hasSymbol() is the way to find out
    // beforehand.
    if (it == drawings().end()) return;
    // The shorter side decides, so the symbol stays square and centred. A box of 30×18 at the
    // origin gives side 18, an offset of (6, 0) and a scale of 0.75.
    qreal side = std::min(box.width(), box.height());
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Must come before scale(), as the offset is in the caller's units and not in those of the
    // 24×24 box.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(side / 24.0, side / 24.0);
    QPen pen(color, strokeWidth(weight), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    it->second(painter, pen, QBrush(color));
    painter.restore();
}

QPixmap symbolPixmap(const QString& name, int pixels, const QColor& color, qreal devicePixelRatio,
                     SymbolWeight weight) {
    // Allocated in device pixels: 15 px at a ratio of 2 make a 30×30 pixmap. With the ratio set
    // before the painter opens, the drawing below still works in logical pixels.
    QPixmap pixmap(QSize(pixels, pixels) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap's contents are undefined, so it has to be cleared for the background to show
    // through around the symbol.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintSymbol(painter, QRectF(0, 0, pixels, pixels), name, color, weight);
    return pixmap;
}

}  // namespace bv::theme
