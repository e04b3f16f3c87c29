#pragma once

// Comparing what the X server shows with what a widget paints itself, for tests on a real
// display (QT_QPA_PLATFORM=xcb under scripts/with-display).

#include "app/shell/screen_capture.h"
#include "app/tests/qt_test_app.h"

#include <QImage>
#include <QTest>
#include <QWidget>

#include <cstdlib>

namespace bv::test {

// Share of pixels of `screen` within a few levels of `own`; 0 when the sizes differ.
inline double sameShare(const QImage& screen, const QImage& own) {
    if (screen.isNull() || screen.size() != own.size()) return 0;
    QImage a = screen.convertToFormat(QImage::Format_RGB32);
    QImage b = own.convertToFormat(QImage::Format_RGB32);
    int64_t same = 0;
    for (int y = 0; y < a.height(); ++y) {
        auto* pa = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        auto* pb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            if (std::abs(qRed(pa[x]) - qRed(pb[x])) <= 6 &&
                std::abs(qGreen(pa[x]) - qGreen(pb[x])) <= 6 &&
                std::abs(qBlue(pa[x]) - qBlue(pb[x])) <= 6)
                ++same;
        }
    }
    return double(same) / (double(a.width()) * a.height());
}

// How long a window may take to be exposed and drawn on the display. On a quiet machine it is a
// frame or two, but a starved X server and test take seconds over each look (a loaded two-core
// run measured up to 1.8 s between exposure and the first picture): a deadline only a window that
// never gets there misses, so a busy machine makes the checks slower, not red.
constexpr int kScreenDeadlineMs = 60000;

// Waits until the display shows `widget` as it paints itself and returns the last share seen.
// A text cursor may blink between the two pictures, so nearly all pixels must agree, not all.
inline double waitForScreen(QWidget& widget, int ms = kScreenDeadlineMs) {
    if (!QTest::qWaitForWindowExposed(widget.window(), ms)) return 0;
    double share = 0;
    waitUntil(
        [&] {
            share = sameShare(captureWidget(widget), widget.grab().toImage());
            return share >= 0.97;
        },
        ms);
    return share;
}

}  // namespace bv::test
