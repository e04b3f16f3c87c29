#pragma once

#include <QRectF>

class QPainter;
class QWidget;

// Keyboard focus in the theme's look: a 2 px ring in `accent` around the focused control, shown
// once the user moves focus with the keyboard (Tab, Shift+Tab) and hidden again when a click
// moves it. Controls that draw only themselves opt in with takesKeyboardFocus(); controls with a
// shape of their own (the record button's disc, a list's rows) draw the ring themselves where
// showsFocusRing() says so. Main thread only.
namespace bv::theme {

// Lets `control` take focus by Tab (not by a click, like the desktop's buttons) and draws the
// ring around it while it has keyboard focus, following its rounded corners (`radius`).
void takesKeyboardFocus(QWidget* control, qreal radius);
// Draws the ring around `control` while it has keyboard focus, leaving how it takes focus as it
// is (a text field also takes it by a click).
void drawsFocusRing(QWidget* control, qreal radius);

// Whether `control` should draw its focus ring now: it has focus and the user is working with
// the keyboard.
bool showsFocusRing(const QWidget* control);

// For controls that draw their own ring: records how focus arrived (Qt::FocusReason), so that a
// click stops and a Tab starts showing rings everywhere.
void noteFocusReason(int reason);

// The ring around `shape` (its outer edge `outset` outside it), as every control draws it.
void paintFocusRing(QPainter& painter, const QRectF& shape, qreal radius, qreal outset = 0);

}  // namespace bv::theme
