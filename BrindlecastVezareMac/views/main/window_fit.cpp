#include "BrindlecastVezareMac/views/main/window_fit.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace bv {

QRect fitWindow(const QRect& placed, QSize wanted, QSize minimum, const QMargins& frame,
                const QRect& available) {
    QSize room(available.width() - frame.left() - frame.right(),
               available.height() - frame.top() - frame.bottom());
    QSize size(std::max(std::min(wanted.width(), room.width()), minimum.width()),
               std::max(std::min(wanted.height(), room.height()), minimum.height()));
    // The frame's top-left inside the work area, its right and bottom too as far as it fits
    // (a window larger than the area keeps its title bar on screen).
    int left = placed.left() - frame.left();
    int top = placed.top() - frame.top();
    int outerWidth = size.width() + frame.left() + frame.right();
    int outerHeight = size.height() + frame.top() + frame.bottom();
    left = std::max(std::min(left, available.right() + 1 - outerWidth), available.left());
    top = std::max(std::min(top, available.bottom() + 1 - outerHeight), available.top());
    return QRect(QPoint(left + frame.left(), top + frame.top()), size);
}

namespace {

// A window manager's title bar, reserved until the real frame is known.
constexpr int kAssumedTitleBar = 32;

}  // namespace

void WorkAreaKeeper::keep(QWidget* window, std::optional<QSize> designed, FirstPlace place) {
    if (window) new WorkAreaKeeper(window, designed, place);
}

WorkAreaKeeper::WorkAreaKeeper(QWidget* window, std::optional<QSize> designed, FirstPlace place)
    : QObject(window),
      window_(window),
      designed_(designed),
      centreNext_(place == FirstPlace::centred) {
    window->installEventFilter(this);
}

bool WorkAreaKeeper::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == window_ && type == QEvent::Show) {
        awaitingFrame_ = true;
        if (centreNext_) centre();
        centreNext_ = false;
        fit();
        // The native window is new at each show (a close ends it); its first exposure comes
        // once the window manager has framed and placed it.
        if (QWindow* native = window_->windowHandle()) native->installEventFilter(this);
    } else if (watched == window_ && type == QEvent::Hide) {
        awaitingFrame_ = false;
    } else if (awaitingFrame_ && (type == QEvent::Move || type == QEvent::Expose) &&
               window_->frameGeometry() != window_->geometry()) {
        // Framed now: the frame's real size and the window manager's placement are known. (A
        // move can come before the frame is known, the exposure after it.)
        awaitingFrame_ = false;
        fit();
    }
    return false;
}

void WorkAreaKeeper::centre() {
    QScreen* screen = window_->screen();
    if (!screen) return;
    QSize outer = designed_.value_or(window_->size()) + QSize(0, kAssumedTitleBar);
    // move() places the frame's top-left.
    window_->move(screen->availableGeometry().center() -
                  QPoint(outer.width() / 2, outer.height() / 2));
}

void WorkAreaKeeper::fit() {
    QScreen* screen = window_->screen();
    if (!screen) return;
    const QRect inner = window_->geometry();
    const QRect outer = window_->frameGeometry();
    const bool framed = outer != inner;
    const QMargins frame =
        framed ? QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                          outer.right() - inner.right(), outer.bottom() - inner.bottom())
               : QMargins(0, kAssumedTitleBar, 0, 0);
    const QPoint frameOffset(frame.left(), frame.top());
    // Until the window is framed, its position is where the frame's top-left is to go.
    const QRect content = framed ? inner : inner.translated(frameOffset);
    const QSize wanted = designed_.value_or(window_->size());
    QRect fitted = fitWindow(content, wanted, window_->minimumSizeHint().boundedTo(wanted), frame,
                             screen->availableGeometry());
    if (fitted.size() != window_->size()) {
        if (window_->minimumSize() == window_->maximumSize()) {
            window_->setFixedSize(fitted.size());
        } else {
            window_->resize(fitted.size());
        }
    }
    // Where the window is stays, unless that leaves part of it off the work area.
    if (fitted.topLeft() != content.topLeft()) window_->move(fitted.topLeft() - frameOffset);
}

}  // namespace bv
