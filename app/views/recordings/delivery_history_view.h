#pragma once

#include "app/store/library/recording_item.h"

#include <QFrame>
#include <QObject>

#include <functional>

class QHBoxLayout;
class QMenu;
class QVBoxLayout;

namespace bv {

class DeliveryHistoryPresenter;

// The popover's content: in the detailed variant the length, size and date of the recording,
// then "Sent to" and one line per delivery (device symbol, name, when).
class DeliveryHistory : public QWidget {
  public:
    DeliveryHistory(const RecordingItem& item, bool detailed, QWidget* parent = nullptr);

  private:
    void addFacts(QVBoxLayout* column, const RecordingItem& item);
    QHBoxLayout* deliveryRow(const Delivery& delivery, Date now);
};

// The window that holds a DeliveryHistory below a row's badge. It takes no focus and reports
// the pointer entering and leaving it.
// Where a popover of `size` goes under `badge`: centred on it, 6 px below, moved sideways (and
// above the badge when it does not fit below) to stay inside `bounds`; all global coordinates.
QRect popoverPlacement(const QRect& badge, const QSize& size, const QRect& bounds);

class HistoryPopover : public QFrame {
  public:
    explicit HistoryPopover(QWidget* parent = nullptr);
    void setContent(const RecordingItem& item, bool detailed);
    // Places it under `badge` (global coordinates), centred on it as far as the window it belongs
    // to and the screen's work area allow: it never sticks out of either (above the badge when
    // there is no room below).
    void placeBelow(const QRect& badge);
    std::function<void(bool)> hoverChanged;

  protected:
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void paintEvent(QPaintEvent*) override;

  private:
    QWidget* content_ = nullptr;
};

// The application's mouse presses and Escape, for the presenter: a press outside every popover
// while one is pinned (or just after it was dismissed) is swallowed whole, press and release.
// Escape, or the application losing focus, dismisses the open popover.
class PopoverClickMonitor : public QObject {
  public:
    PopoverClickMonitor(DeliveryHistoryPresenter& presenter, QObject* parent);
    ~PopoverClickMonitor() override;
    std::function<void()> dismissed;  // the open popover goes without the presenter asking

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    DeliveryHistoryPresenter& presenter_;
    bool swallowingRelease_ = false;
    quint64 lastPress_ = 0;
};

// Whether a window belongs to a popover (this list's history, the volume slider).
bool isPopoverWindow(const QObject* window);

// "Rename…", "Details…", "Export…", a separator, "Delete".
void addRecordingActions(QMenu& menu, std::function<void()> onRename,
                         std::function<void()> onDetails, std::function<void()> onExport,
                         std::function<void()> onDelete);

}  // namespace bv
