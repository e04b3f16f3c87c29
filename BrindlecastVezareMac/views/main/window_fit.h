#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace bv {

// Where a window goes so that it fits the screen's work area: `wanted` (its content size) cut
// down to what `available` leaves once the window manager's `frame` is added, but never below
// `minimum`; the top-left of `placed` (its current content rectangle) moved just enough to keep
// the frame inside `available`. All in global logical pixels; the result is the content
// rectangle.
QRect fitWindow(const QRect& placed, QSize wanted, QSize minimum, const QMargins& frame,
                const QRect& available);

}  // namespace bv
