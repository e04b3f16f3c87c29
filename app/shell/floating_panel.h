#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QMenu;

// The floating recorder's window: frameless, always on top, a tool window (no taskbar entry),
// shown without taking focus, on every desktop. It paints its white rounded surface itself and
// is moved by dragging its background. A right click opens the application's menu, and where
// the desktop shows no tray, so does a menu button in its top-left corner.
namespace bv {

class FloatingPanel : public QWidget {
  public:
    explicit FloatingPanel(QWidget* content = nullptr);

    QWidget* content() const { return content_; }
    // Asks the window manager to keep it on every desktop (_NET_WM_STATE_STICKY); X11 only.
    void makeSticky();

    // The menu a right click opens (none: nothing), and whether a button shows it too.
    void setMenu(QMenu* menu, bool withButton);
    // The menu button while shown, else null.
    QAbstractButton* menuButton() const;
    // Opens the menu at `at` (global), its first item chosen.
    void openMenu(const QPoint& at);

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;

  private:
    QWidget* content_;
    QPointer<QMenu> menu_;
    QAbstractButton* menuButton_ = nullptr;
    bool manualMove_ = false;
    QPoint grabOffset_;
};

}  // namespace bv
