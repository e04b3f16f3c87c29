#pragma once

#include <QPoint>
#include <QWidget>

namespace bv {

class SendPort;

// The "Send to device" window: 530 × 520 (cut to the work area where that is smaller, its page
// then scrolling), a title and a close button only, centred when first shown, kept above the
// main window, moved by dragging its background. Closing it closes the send flow; the model
// ignores that while a transfer runs, and the window then stays when the user closed it (the
// application's own closes, as when it quits, always go through).
class SendWindow : public QWidget {
  public:
    SendWindow(SendPort& send, QWidget* content = nullptr);

    QWidget* content() const { return content_; }

  protected:
    void closeEvent(QCloseEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    SendPort& send_;
    QWidget* content_;
};

}  // namespace bv
