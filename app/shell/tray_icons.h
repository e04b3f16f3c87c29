#pragma once

#include <QIcon>

namespace bv {

// The tray item's two images: "MenuBarIcon", a mid-grey glyph that reads on light and dark
// panels, and "MenuBarIconRecording", the same glyph with a red dot.
QIcon menuBarIcon();
QIcon menuBarIconRecording();

}  // namespace bv
