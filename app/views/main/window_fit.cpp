#include "app/views/main/window_fit.h"

#include <QEvent>
#include <QScreen>
#include <QTimer>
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

// The window manager's frame around the window, once it is known. Until the frame window has its
// size, Qt may measure the content against a frame of 1x1 pixels and report margins below zero:
// no frame is known then.
std::optional<QMargins> knownFrame(const QWidget* window) {
    const QWindow* native = window->windowHandle();
    if (!native) return std::nullopt;
    const QMargins frame = native->frameMargins();
    if (frame.isNull() || frame.left() < 0 || frame.top() < 0 || frame.right() < 0 ||
        frame.bottom() < 0)
        return std::nullopt;
    return frame;
}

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
    } else if (awaitingFrame_ &&
               (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Expose) &&
               window_->windowHandle() && window_->windowHandle()->isExposed() &&
               knownFrame(window_)) {
        // Framed and on screen now: the frame's real size and the window manager's placement are
        // known. (The frame can be known before the window manager has placed the window, and a
        // move can come before the frame is known.) The widget learns its new geometry after
        // this event: fit once it has.
        awaitingFrame_ = false;
        QTimer::singleShot(0, this, [this] {
            if (window_->isVisible()) fit();
        });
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
    const std::optional<QMargins> known = knownFrame(window_);
    const bool framed = known.has_value();
    const QMargins frame = known.value_or(QMargins(0, kAssumedTitleBar, 0, 0));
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
    // Where the window is stays, unless that leaves part of it off the work area. Once framed,
    // the content is placed: move() counts the frame the widget last heard of, which may be none.
    if (fitted.topLeft() == content.topLeft()) return;
    if (framed) {
        window_->setGeometry(fitted);
    } else {
        window_->move(fitted.topLeft() - frameOffset);
    }
}

}  // namespace bv
