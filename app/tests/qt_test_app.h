#pragma once

// The Qt application of a widget test: offscreen unless the environment names a platform,
// fixed 96 DPI, the application's look. Made once per test process and kept to its end.

#include "app/views/theme/palette.h"
#include "test_support/wait.h"

#include <QApplication>
#include <QImage>
#include <QTextDocument>
#include <QWidget>

#include <chrono>

// fontconfig keeps a cache for the life of the process, which the leak checker reports at exit.
// Each widget test is one file, so this definition is made once per test program.
extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace bv::test {

inline QApplication& qtApplication() {
    static QApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_FONT_DPI", "96");
        qputenv("QT_SCALE_FACTOR", "1");
        static int argc = 1;
        static char name[] = "bv-test";
        static char* argv[] = {name, nullptr};
        auto* app = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        theme::applyApplicationLook();
        return app;
    }();
    return *application;
}

// Runs the event loop until `condition` holds or `ms` pass; returns the condition.
template <typename Condition>
bool waitUntil(Condition condition, int ms = 10000) {
    bool first = true;
    return test_support::wait_until(
        [&] {
            if (!first) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            first = false;
            return static_cast<bool>(condition());
        },
        std::chrono::milliseconds(ms));
}

// Lets queued work and zero-delay timers run.
inline void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The widget drawn over transparency, as it paints itself (no window background).
inline QImage render(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// A tooltip as the person reading it sees it: Qt shows a text that looks like markup as rich
// text, any other as written.
inline QString shownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip)) return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

}  // namespace bv::test
