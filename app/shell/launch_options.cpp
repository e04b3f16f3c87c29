/*
 * Reads the command line into launch options and carries out those that save pictures of windows
 * or report readiness through a file. Two of the helpers are event filters on the application
 * object: one pictures named windows as they are shown or resized, the other waits for one
 * window's first paint. The third is a single timer. The filters only watch and return false, so
 * events go on to their receivers. The `owner` passed in bounds each helper's life, and a pending
 * timer ends with it.
 */
#include "app/shell/launch_options.h"

#include "app/shell/login_item.h"
#include "app/shell/screen_capture.h"
#include "app/shell/update_install.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <utility>

namespace bv {
namespace {

// Finds the first argument of the form name=value. The character after the name must be '=', so
// "--screenshot" does not match "--screenshot-windows=pics". An argument ending at the '=' gives
// an empty string, while a missing option gives nullopt.
std::optional<QString> optionValue(int argc, char** argv, const char* name) {
    size_t length = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return QString::fromLocal8Bit(argv[i] + length + 1);
    }
    return std::nullopt;
}

bool hasFlag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

class WindowPictures : public QObject {
  public:
    WindowPictures(QString folder, QObject* parent) : QObject(parent), folder_(std::move(folder)) {}

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* window = qobject_cast<QWidget*>(object);
        bool resized = event->type() == QEvent::Resize;
        // Child widgets and windows without an object name are passed over, the name being needed
        // for the file. A resize before the window is visible is skipped too, as the show that
        // follows brings its own picture.
        if ((event->type() != QEvent::Show && !resized) || !window || !window->isWindow() ||
            window->objectName().isEmpty() || (resized && !window->isVisible())) {
            return false;
        }
        QPointer<QWidget> shown = window;
        QString name = shown->objectName();
        // The size keeps pictures apart: "floating-panel" when shown, "floating-panel-300x90"
        // after a resize to that size. A return to the same size overwrites the earlier picture.
        if (resized) name += QStringLiteral("-%1x%2").arg(window->width()).arg(window->height());
        // After a resize the content has changed too (the floating recorder's strip): give it
        // time to show its first seconds.
        QTimer::singleShot(resized ? 2500 : 700, this, [this, shown, name] {
            if (!shown || !shown->isVisible()) return;
            QImage picture = captureWidget(*shown);
            if (picture.isNull()) {
                std::fprintf(stderr, "brindlecast-vezare: no screen to capture %s from\n",
                             qPrintable(name));
                return;
            }
            picture.save(folder_ + QLatin1Char('/') + name + QStringLiteral(".png"), "PNG");
        });
        return false;
    }

  private:
    QString folder_;
};

class ReadyFile : public QObject {
  public:
    ReadyFile(QString path, QWidget* window, QObject* parent)
        : QObject(parent), path_(std::move(path)), window_(window) {}

  protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // `window_` is only compared, never dereferenced.
        if (done_ || event->type() != QEvent::Paint || object != window_) return false;
        done_ = true;
        // A filter sees the paint event before the window does. Writing on the next turn lets the
        // painting finish first, and `done_` is already set, so further paints start no second
        // write.
        QTimer::singleShot(0, this, [this] {
            QFile ready(path_);
            if (ready.open(QIODevice::WriteOnly)) ready.write("shown\n");
        });
        return false;
    }

  private:
    QString path_;
    QWidget* window_;
    bool done_ = false;
};

}  // namespace

LaunchOptions LaunchOptions::read(int argc, char** argv) {
    LaunchOptions options;
    options.relaunched = hasFlag(argc, argv, "--relaunched");
    // The qualifier is needed: inside this member function the plain name would find the data
    // member, not the free function.
    options.updateChannel = bv::updateChannel(argc, argv);
    options.loginLaunch = launchedAsLoginItem(argc, argv);
    options.windowPictures = optionValue(argc, argv, "--screenshot-windows");
    options.screenshot = optionValue(argc, argv, "--screenshot");
    options.readyFile = optionValue(argc, argv, "--ready-file");
    return options;
}

void saveWindowPictures(const QString& folder, QObject* owner) {
    // Qt drops a filter from the application when the filter is destroyed, so deleting `owner` is
    // enough to stop it.
    QCoreApplication::instance()->installEventFilter(new WindowPictures(folder, owner));
}

void saveWindowPicture(QWidget& window, const QString& path, QObject* owner) {
    // `window` is captured by reference, so it must still exist when the timer fires, unless
    // `owner` is destroyed first and takes the timer with it.
    QTimer::singleShot(800, owner, [&window, path] {
        QImage picture = captureWidget(window);
        bool saved = !picture.isNull() && picture.save(path, "PNG");
        // Both messages take the path as their one argument; a capture that gave no picture is
        // reported like a failed write.
        std::fprintf(stderr,
                     saved ? "brindlecast-vezare: main window saved to %s\n"
                           : "brindlecast-vezare: could not write %s\n",
                     qPrintable(path));
    });
}

void writeFileOnFirstPaint(const QString& path, QWidget& window, QObject* owner) {
    QCoreApplication::instance()->installEventFilter(new ReadyFile(path, &window, owner));
}

}  // namespace bv
