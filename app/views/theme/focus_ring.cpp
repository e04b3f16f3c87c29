#include "app/views/theme/focus_ring.h"

#include "app/views/theme/palette.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>

namespace bv::theme {
namespace {

constexpr qreal kRingWidth = 2;
constexpr int kRingOutset = 3;  // the ring lies outside the control, in the gap around it
const char* const kRadiusProperty = "bvFocusRadius";

bool keyboardMode = false;
// A Tab or Shift+Tab was pressed and has not yet moved focus. Qt gives the same focus reason
// when focus leaves a control that hides, which is no sign of the keyboard.
bool tabPending = false;

// Notes Tab presses on their way to the focused widget; every other event passes untouched.
class TabWatcher : public QObject {
  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Tab || key == Qt::Key_Backtab) tabPending = true;
        }
        return false;
    }
};

void watchTabKeys() {
    static TabWatcher* watcher = [] {
        auto* made = new TabWatcher();
        qApp->installEventFilter(made);
        return made;
    }();
    (void)watcher;
}

// The one ring, drawn over the focused control and the gap around it. It sits in the highest
// ancestor that still scrolls with the control (a scroll area's content, else the window), so a
// container cut to the control's size does not cut the ring off; it lets every click through.
class RingWidget : public QWidget {
  public:
    RingWidget() {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        hide();
    }

    void follow(QWidget* control, QObject* watcher) {
        for (const auto& ancestor : watched_)
            if (ancestor) ancestor->removeEventFilter(watcher);
        watched_.clear();
        control_ = control;
        QWidget* holder = control ? holderFor(control) : nullptr;
        if (!holder) {
            hide();
            return;
        }
        // The ring moves with every ancestor between the control and its holder.
        for (QWidget* w = control->parentWidget(); w && w != holder; w = w->parentWidget()) {
            w->installEventFilter(watcher);
            watched_.append(w);
        }
        if (parentWidget() != holder) setParent(holder);
        place();
    }
    void place() {
        if (!control_ || !control_->isVisible() || !showsFocusRing(control_) || !parentWidget()) {
            hide();
            return;
        }
        QPoint topLeft = control_->mapTo(parentWidget(), QPoint(0, 0));
        setGeometry(QRect(topLeft, control_->size())
                        .adjusted(-kRingOutset, -kRingOutset, kRingOutset, kRingOutset));
        show();
        raise();
        update();
    }
    QWidget* control() const { return control_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        if (!control_) return;
        QPainter painter(this);
        qreal radius = control_->property(kRadiusProperty).toReal();
        paintFocusRing(
            painter, QRectF(rect()).adjusted(kRingOutset, kRingOutset, -kRingOutset, -kRingOutset),
            radius, kRingOutset);
    }

  private:
    static QWidget* holderFor(QWidget* control) {
        QWidget* holder = control->parentWidget();
        while (holder && !holder->isWindow()) {
            QWidget* up = holder->parentWidget();
            if (up && up->parentWidget() && qobject_cast<QAbstractScrollArea*>(up->parentWidget()))
                break;  // holder is the scrolled content: going higher would not scroll
            holder = up;
        }
        return holder;
    }

    QPointer<QWidget> control_;
    QList<QPointer<QWidget>> watched_;
};

// Watches the controls that opted in and moves the ring to the focused one.
class RingTracker : public QObject {
  public:
    static RingTracker& shared() {
        static auto* tracker = new RingTracker();
        return *tracker;
    }

    void refresh() {
        if (ring_) ring_->place();
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* control = static_cast<QWidget*>(watched);
        switch (event->type()) {
            case QEvent::FocusIn:
                noteFocusReason(static_cast<QFocusEvent*>(event)->reason());
                ring().follow(control, this);
                break;
            case QEvent::FocusOut:
                if (ring_ && ring_->control() == control) ring_->follow(nullptr, this);
                break;
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                // The control, or an ancestor of it below the ring's holder.
                if (ring_ && ring_->control()) ring_->place();
                break;
            case QEvent::ParentChange:
                if (ring_ && ring_->control() == control) ring_->follow(control, this);
                break;
            default:
                break;
        }
        return false;
    }

  private:
    RingWidget& ring() {
        // Owned by whichever parent it sits in; made again if that parent went away with it.
        if (!ring_) ring_ = new RingWidget();
        return *ring_;
    }

    QPointer<RingWidget> ring_;
};

}  // namespace

void takesKeyboardFocus(QWidget* control, qreal radius) {
    control->setFocusPolicy(Qt::TabFocus);
    drawsFocusRing(control, radius);
}

void drawsFocusRing(QWidget* control, qreal radius) {
    watchTabKeys();
    control->setProperty(kRadiusProperty, radius);
    control->installEventFilter(&RingTracker::shared());
}

bool showsFocusRing(const QWidget* control) {
    return keyboardMode && control && control->hasFocus();
}

void noteFocusReason(int reason) {
    watchTabKeys();
    bool keyboard =
        (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) && tabPending;
    tabPending = false;
    bool mouse = reason == Qt::MouseFocusReason;
    if (!keyboard && !mouse) return;  // a window coming back keeps the user's way of working
    if (keyboard == keyboardMode) return;
    keyboardMode = keyboard;
    RingTracker::shared().refresh();
}

void paintFocusRing(QPainter& painter, const QRectF& shape, qreal radius, qreal outset) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    qreal middle = outset - kRingWidth / 2;  // the pen's middle line, outset from the shape
    QRectF line = shape.adjusted(-middle, -middle, middle, middle);
    QPainterPath path;
    path.addRoundedRect(line, radius + middle, radius + middle);
    QColor color = accent;
    color.setAlphaF(0.6);
    painter.setPen(QPen(color, kRingWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    painter.restore();
}

}  // namespace bv::theme
