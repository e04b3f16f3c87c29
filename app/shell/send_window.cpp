#include "app/shell/send_window.h"

#include "app/ports/app_models.h"
#include "app/views/main/window_fit.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <QWindow>

namespace bv {

SendWindow::SendWindow(SendPort& send, QWidget* content)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint),
      send_(send),
      content_(content ? content : new QWidget()) {
    setObjectName(QStringLiteral("send"));
    setWindowTitle(QStringLiteral("Send to device"));
    setFixedSize(530, 520);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    WorkAreaKeeper::keep(this, size(), WorkAreaKeeper::FirstPlace::centred);
}

void SendWindow::closeEvent(QCloseEvent* event) {
    send_.close();
    // The flow stays presented while a transfer runs: then the window stays too, when the
    // user closed it. A close the application makes itself (the flow ended, or it quits) is
    // never refused: a refusal would hold back the application's quit.
    if (event->spontaneous() && send_.isPresented()) {
        event->ignore();
    } else {
        event->accept();
    }
}

void SendWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
}

}  // namespace bv
