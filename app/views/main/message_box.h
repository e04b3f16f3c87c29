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

// A file path as a message shows it: native separators, and a break allowed after each, so that
// a long path wraps between folders rather than inside a name.
QString wrappablePath(const QString& path);

}  // namespace bv
