/*
 * Computes the rectangles of the compact tile and the expanded strip from the tile's anchor, then
 * passes both through one shared clamp that pulls them into the inset work area.
 */
#include "app/shell/panel_geometry.h"

#include <algorithm>

namespace bv::panel {
namespace {

Rect clampedInto(int x, int y, int width, int height, const Rect& area) {
    int left = area.x + kInset, right = area.right() - kInset;
    int top = area.y + kInset, bottom = area.bottom() - kInset;
    // Order matters: the right bound is applied last so it wins, the top bound likewise.
    x = std::min(std::max(x, left), right - width);
    y = std::max(std::min(y, bottom - height), top);
    return {x, y, width, height};
}

}  // namespace

Point homeTopLeft(const Rect& workArea, int width) {
    return {workArea.right() - width - kInset, workArea.y + kInset};
}

Point homeAnchor(const Rect& workArea) {
    return homeTopLeft(workArea, kCompactWidth);
}

Rect expandedFrame(Point anchor, const Rect& workArea) {
    // The shift of 170 - 560 = -390 keeps the right edges together: anchor x 1000 gives 610, and
    // both end at 1170.
    return clampedInto(anchor.x + kCompactWidth - kExpandedWidth, anchor.y, kExpandedWidth,
                       kExpandedHeight, workArea);
}

Rect compactFrame(Point anchor, const Rect& workArea) {
    return clampedInto(anchor.x, anchor.y, kCompactWidth, kCompactHeight, workArea);
}

}  // namespace bv::panel
