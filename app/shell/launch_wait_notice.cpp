/*
 * Builds the small fixed-width notice shown during a launch's wait and records when it receives a
 * close event, which the waiting launch reads through wasClosed().
 */
#include "app/shell/launch_wait_notice.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

namespace bv {

LaunchWaitNotice::LaunchWaitNotice() {
    setWindowTitle(QString::fromUtf8(kTitle));
    setObjectName(QStringLiteral("launch-wait-notice"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 20);
    auto* text = new QLabel(QString::fromUtf8(kText), this);
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    column->addWidget(text);
    // The width is fixed before adjustSize(), so the height is worked out for the text as wrapped
    // at 360 pixels.
    setFixedWidth(360);
    adjustSize();
    // Where the main window will be: the middle of the screen the pointer is on.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - rect().center());
    }
}

void LaunchWaitNotice::closeEvent(QCloseEvent* event) {
    closed_ = true;
    event->accept();
}

}  // namespace bv
