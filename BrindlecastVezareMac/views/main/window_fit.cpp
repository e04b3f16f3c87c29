#include "BrindlecastVezareMac/views/main/window_fit.h"

#include <algorithm>

namespace bv {

QRect fitWindow(const QRect& placed, QSize wanted, QSize minimum, const QMargins& frame,
                const QRect& available) {
    QSize room(available.width() - frame.left() - frame.right(),
               available.height() - frame.top() - frame.bottom());
    QSize size(std::max(std::min(wanted.width(), room.width()), minimum.width()),
               std::max(std::min(wanted.height(), room.height()), minimum.height()));
    // The frame's top-left inside the work area, its right and bottom too as far as it fits
    // (a window larger than the area keeps its title bar on screen).
    int left = placed.left() - frame.left();
    int top = placed.top() - frame.top();
    int outerWidth = size.width() + frame.left() + frame.right();
    int outerHeight = size.height() + frame.top() + frame.bottom();
    left = std::max(std::min(left, available.right() + 1 - outerWidth), available.left());
    top = std::max(std::min(top, available.bottom() + 1 - outerHeight), available.top());
    return QRect(QPoint(left + frame.left(), top + frame.top()), size);
}

}  // namespace bv
