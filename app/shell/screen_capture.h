#pragma once

#include <QImage>
#include <QRect>

class QWidget;

namespace bv {

// What the display itself shows in `area` (global, device pixels): the X server's root window
// read back, as a person or a screen recorder sees it. Unlike QWidget::grab(), which asks the
// widget to paint itself again, this shows a window that never reached the screen. A null
// image off X11 or when the area lies outside the root window.
QImage captureScreen(const QRect& area);

// The screen inside `widget`'s rectangle: for a window, its client area as it reached the
// display, without the frame the window manager draws.
QImage captureWidget(const QWidget& widget);

}  // namespace bv
