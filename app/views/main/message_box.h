#pragma once

#include <QString>

class QMessageBox;

namespace bv {

// The title of every alert and notice the application shows.
QString appDialogTitle();

// Readies a message box filled in by its caller to be shown as the application's: titled
// appDialogTitle(), wide enough that the window manager's title bar has room for that title
// beside its buttons, and kept inside the work area. Call it last before showing the box: the
// box rebuilds its layout when its texts change.
void prepareAppMessageBox(QMessageBox* box);

// A file path as a message shows it: native separators, and line breaks after separators where
// a line would pass `lineLength` characters (the first line already holding `before` of them),
// so that a long path wraps between folders rather than inside a name (a name longer than a line
// stays whole). Only line breaks: a screen reader reads the path as it is, with nothing
// invisible in it.
QString wrappablePath(const QString& path, int lineLength = 40, int before = 0);

}  // namespace bv
