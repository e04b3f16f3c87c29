#pragma once

#include <QPoint>
#include <QWidget>

// The floating recorder's window: frameless, always on top, a tool window (no taskbar entry),
// shown without taking focus, on every desktop. It paints its white rounded surface itself and
// is moved by dragging its background.
namespace bv {

class FloatingPanel : public QWidget {
  public:
    explicit FloatingPanel(QWidget* content = nullptr);

    QWidget* content() const { return content_; }
    // Asks the window manager to keep it on every desktop (_NET_WM_STATE_STICKY); X11 only.
    void makeSticky();

  protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

  private:
    QWidget* content_;
    bool manualMove_ = false;
    QPoint grabOffset_;
};

}  // namespace bv
