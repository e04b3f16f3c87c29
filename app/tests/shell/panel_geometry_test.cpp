// vell-test-labels: unit
#include "app/shell/panel_geometry.h"

#include <gtest/gtest.h>

namespace {
using namespace bv::panel;

TEST(PanelGeometry, HomeExpandAndCollapseOnAFullHdScreen) {
    Rect screen{0, 0, 1920, 1080};
    Point anchor = homeAnchor(screen);
    EXPECT_EQ(anchor, (Point{1732, 18}));
    EXPECT_EQ(homeTopLeft(screen, 560), (Point{1342, 18}));
    EXPECT_EQ(expandedFrame(anchor, screen), (Rect{1342, 18, 560, 133}));
    EXPECT_EQ(compactFrame(anchor, screen), (Rect{1732, 18, 170, 160}));
}

TEST(PanelGeometry, Placements) {
    struct Case {
        const char* what;
        Rect area;
        Point anchor;
        Rect expanded, compact;
    } cases[] = {
        // dragged to the middle: grows left and down, keeping the top-right corner; back to the
        // spot
        {"middle", {0, 0, 1920, 1080}, {800, 400}, {410, 400, 560, 133}, {800, 400, 170, 160}},
        // near the left edge the strip is pushed right to 18 px inside
        {"left edge", {0, 0, 1920, 1080}, {30, 300}, {18, 300, 560, 133}, {30, 300, 170, 160}},
        // narrower than 560 + 36: the right edge stays 18 px inside, the left part leaves the area
        {"narrow", {0, 0, 500, 800}, {312, 18}, {-78, 18, 560, 133}, {312, 18, 170, 160}},
        // shorter than the tile + 36: the top bound wins
        {"short", {0, 0, 1920, 150}, {1732, 18}, {1342, 18, 560, 133}, {1732, 18, 170, 160}},
        // a work area below a 30 px top panel, beside a 60 px left dock; a tile dragged off-screen
        {"offset", {60, 30, 1860, 1050}, {-500, 2000}, {78, 929, 560, 133}, {78, 902, 170, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(expandedFrame(c.anchor, c.area), c.expanded);
        EXPECT_EQ(compactFrame(c.anchor, c.area), c.compact);
    }
    EXPECT_EQ(homeAnchor(Rect{60, 30, 1860, 1050}), (Point{1732, 48}));
}

}  // namespace
