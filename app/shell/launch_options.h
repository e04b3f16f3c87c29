#pragma once

#include <QString>

#include <optional>

class QObject;
class QWidget;

// What a launch asks for on its command line, and the pictures and files that some of it asks
// the running application to leave behind (screenshots, start-up timing).
namespace bv {

struct LaunchOptions {
    bool relaunched = false;                // --relaunched: started by an update
    std::optional<int> updateChannel;       // --update-channel=N, beside --relaunched
    bool loginLaunch = false;               // started by the session's autostart entry
    std::optional<QString> windowPictures;  // --screenshot-windows=FOLDER
    std::optional<QString> screenshot;      // --screenshot=FILE
    std::optional<QString> readyFile;       // --ready-file=FILE

    static LaunchOptions read(int argc, char** argv);
};

// Saves what the screen shows of each window shortly after it is shown, as
// <folder>/<object name>.png, and again after each change of its size, as
// <folder>/<object name>-<width>x<height>.png. The pictures are read back from the display, so
// a window that never reached the screen shows as it does to the user; off X11 nothing is
// saved. Watches until `owner` goes.
void saveWindowPictures(const QString& folder, QObject* owner);
// Saves what the screen shows of `window` once it has been drawn, and says so on stderr.
void saveWindowPicture(QWidget& window, const QString& path, QObject* owner);
// Writes the file `path` when `window` has first been painted.
void writeFileOnFirstPaint(const QString& path, QWidget& window, QObject* owner);

}  // namespace bv
