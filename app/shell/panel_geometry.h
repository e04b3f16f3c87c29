#pragma once

#include <optional>

// Where the floating panel goes, as pure arithmetic on screen rectangles (y grows downwards,
// as on X11). The compact tile's anchor is its top-left corner; the expanded strip keeps the
// tile's top edge and right edge. Everything stays 18 px inside the screen's work area.
namespace bv::panel {

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool operator==(const Rect&) const = default;
};

inline constexpr int kCompactWidth = 170;
inline constexpr int kCompactHeight = 160;
inline constexpr int kExpandedWidth = 560;
inline constexpr int kExpandedHeight = 133;
inline constexpr int kInset = 18;

// Top-left of a panel `width` wide in its home spot: 18 px from the work area's right edge and
// 18 px below its top.
Point homeTopLeft(const Rect& workArea, int width);
// The anchor set on every show: the home spot of a compact tile, whatever the panel's width.
Point homeAnchor(const Rect& workArea);
// The strip for an anchor, clamped into the inset work area. When the area is too narrow the
// right bound wins (the left part leaves the screen); when too short the top bound wins.
Rect expandedFrame(Point anchor, const Rect& workArea);
// The tile at its anchor, clamped the same way.
Rect compactFrame(Point anchor, const Rect& workArea);

}  // namespace bv::panel
