/*
 * Draws and drives a frameless window around one content widget. Its shape comes from a painted
 * outline and a window mask of the same corner radius, both computed from the current size. A left
 * drag is offered to the window manager first; if that is declined, the press, move and release
 * handlers carry it out through `manualMove_` and `grabOffset_`. On X11 each show also sends the
 * window manager raw messages asking for every desktop. The menu belongs to the caller and is held
 * by a guarded pointer.
 */
#include "app/shell/floating_panel.h"

#include "app/views/recorder/recorder_widgets.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"

#include <QtGui/qguiapplication_platform.h>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

namespace bv {
namespace {
constexpr qreal kCornerRadius = 20;

// Waits for the server's answer. The 0 has the atom created if no one has used the name yet; a
// failed request gives XCB_ATOM_NONE. The reply is allocated by xcb and must be freed here.
xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    auto cookie = xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return atom;
}
}  // namespace

FloatingPanel::FloatingPanel(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      content_(content) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Must be set before the native window is created, which needs a pixel format with
    // transparency.
    setAttribute(Qt::WA_TranslucentBackground);
    setObjectName(QStringLiteral("floating-panel"));
    setWindowTitle(QStringLiteral("Floating recorder"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (content_) layout->addWidget(content_);
}

void FloatingPanel::makeSticky() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Does nothing before the native window exists, so a caller must come back once the panel has
    // been shown.
    if (QGuiApplication::platformName() != QLatin1String("xcb") || !x11 || !windowHandle()) return;
    xcb_connection_t* connection = x11->connection();
    if (!connection) return;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    auto send = [&](const char* type, uint32_t first, uint32_t second) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = static_cast<xcb_window_t>(winId());
        event.type = internAtom(connection, type);
        // Both messages share these slots. _NET_WM_STATE reads them as action, property, second
        // property and source. _NET_WM_DESKTOP reads the desktop and then the source from the
        // first two, which is why its second value is 1; 0xFFFFFFFF stands for all desktops.
        event.data.data32[0] = first;
        event.data.data32[1] = second;
        event.data.data32[2] = 0;
        event.data.data32[3] = 1;  // from a normal application
        xcb_send_event(connection, 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    };
    // Window managers know "on every desktop" as one of these two (openbox only the first).
    send("_NET_WM_DESKTOP", 0xFFFFFFFFu, 1);
    send("_NET_WM_STATE", 1 /* add */, internAtom(connection, "_NET_WM_STATE_STICKY"));
    // xcb only queues the events; without the flush they could wait until something else is sent.
    xcb_flush(connection);
}

void FloatingPanel::setMenu(QMenu* menu, bool withButton) {
    menu_ = menu;
    // The button is built once, when first wanted; later calls only show or hide it.
    if (withButton && menu && !menuButton_) {
        // Mirrors the way back to the full view in the opposite corner, on either face.
        auto* button = new recorder::SymbolButton(
            QStringLiteral("ellipsis"), theme::floatingPanel::fullViewSymbol,
            theme::SymbolWeight::semibold, theme::inkTertiary, theme::toolButton, this);
        button->setObjectName(QStringLiteral("floating-menu"));
        button->setFocusPolicy(Qt::NoFocus);  // the panel stays unfocused
        button->setAccessibleName(QStringLiteral("Menu"));
        button->setToolTip(QStringLiteral("Menu"));
        int inset = theme::floatingPanel::fullViewCornerInset;
        button->move(inset, inset);
        connect(button, &QAbstractButton::clicked, this,
                [this] { openMenu(menuButton_->mapToGlobal(QPoint(0, menuButton_->height()))); });
        menuButton_ = button;
    }
    if (menuButton_) {
        menuButton_->setVisible(withButton && menu);
        // The button is not in the layout but lies over the content, so it has to stay on top in
        // the stacking order.
        menuButton_->raise();
    }
}

QAbstractButton* FloatingPanel::menuButton() const {
    // isHidden and not isVisible: a button that is turned on counts even while the panel itself is
    // not on screen.
    return menuButton_ && !menuButton_->isHidden() ? menuButton_ : nullptr;
}

void FloatingPanel::openMenu(const QPoint& at) {
    if (!menu_) return;
    menu_->popup(at);
    // popup returns at once, so the choice can be made with the menu open. Given a separator, a
    // disabled item and an enabled one, the third is chosen; if none fits, none is.
    for (QAction* action : menu_->actions()) {
        if (action->isVisible() && action->isEnabled() && !action->isSeparator()) {
            menu_->setActiveAction(action);
            break;
        }
    }
}

void FloatingPanel::contextMenuEvent(QContextMenuEvent* event) {
    if (!menu_) {
        event->ignore();
        return;
    }
    openMenu(event->globalPos());
}

void FloatingPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the one-pixel border on whole pixels: at a width of 200 the right
    // edge lies at 199.5 and the line covers 199 to 200.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius,
                        kCornerRadius);
    painter.fillPath(path, Qt::white);
    painter.setPen(QPen(theme::border, 1));
    painter.drawPath(path);
}

void FloatingPanel::resizeEvent(QResizeEvent*) {
    // Without a compositor the translucent corners would show black: cut them off.
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    // Renewed at each resize, as a mask left from the compact size would cut off the expanded
    // panel.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void FloatingPanel::showEvent(QShowEvent*) {
    makeSticky();
}

void FloatingPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // The window manager moves the window where it can; otherwise (no window manager) we do.
    manualMove_ = !(windowHandle() && windowHandle()->startSystemMove());
    // With the frame at (500, 300) and a press at (510, 310) the offset is (10, 10); a pointer
    // moved to (530, 320) then puts the frame at (520, 310), so the grabbed point stays under the
    // pointer.
    grabOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void FloatingPanel::mouseMoveEvent(QMouseEvent* event) {
    // A move event reports no button of its own, so the held buttons are tested.
    if (manualMove_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - grabOffset_);
}

void FloatingPanel::mouseReleaseEvent(QMouseEvent*) {
    manualMove_ = false;
}

}  // namespace bv
