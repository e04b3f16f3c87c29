#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>

#include <optional>

class QWidget;

namespace bv {

// Where a window goes so that it fits the screen's work area: `wanted` (its content size) cut
// down to what `available` leaves once the window manager's `frame` is added, but never below
// `minimum`; the top-left of `placed` (its current content rectangle) moved just enough to keep
// the frame inside `available`. All in global logical pixels; the result is the content
// rectangle.
QRect fitWindow(const QRect& placed, QSize wanted, QSize minimum, const QMargins& frame,
                const QRect& available);

// Keeps a top-level window inside the work area of its screen, as fitWindow() places it: each
// time it is shown (with room for a title bar, before the window manager has framed it), and
// again once the window manager has framed it (its real frame, and wherever it placed the
// window). Between those, the window stays wherever the user moves it. A window of fixed size
// keeps that size where the area has room and is cut to the area otherwise; what it holds must
// then scroll. Lives as the window's child.
class WorkAreaKeeper : public QObject {
  public:
    enum class FirstPlace { asShown, centred };
    // `designed` is the size the window asks for where there is room; absent, the size it has
    // when shown (a window that sizes itself, like a message box). `centred`: the first show
    // puts it in the middle of the work area.
    static void keep(QWidget* window, std::optional<QSize> designed = std::nullopt,
                     FirstPlace place = FirstPlace::asShown);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    WorkAreaKeeper(QWidget* window, std::optional<QSize> designed, FirstPlace place);
    void centre();
    void fit();

    QWidget* window_;
    std::optional<QSize> designed_;
    bool centreNext_;
    bool awaitingFrame_ = false;
};

}  // namespace bv
