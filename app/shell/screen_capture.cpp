/*
 * Reads part of the X11 root window back into a QImage over Qt's own xcb connection. A widget's
 * rectangle is scaled to device pixels, clipped to the root window, fetched and copied row by row.
 * An unsupported platform or depth, an empty area or a failed request gives a null image.
 */
#include "app/shell/screen_capture.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace bv {
namespace {

xcb_connection_t* x11Connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Z-format pixels of a 24- or 32-bit TrueColor root: 32 bits per pixel, little-endian BGRX,
// which is QImage's RGB32 on this architecture.
QImage fromZPixmap(const uint8_t* data, int length, int width, int height) {
    // A 100 × 50 picture needs 20000 bytes; a shorter reply gives a null image instead of a read
    // past its end.
    if (length < width * height * 4) return {};
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        std::memcpy(image.scanLine(y), data + static_cast<ptrdiff_t>(y) * width * 4,
                    static_cast<size_t>(width) * 4);
    return image;
}

}  // namespace

QImage captureScreen(const QRect& area) {
    xcb_connection_t* connection = x11Connection();
    if (!connection || area.isEmpty()) return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    // X rejects a request that reaches outside the root window, so a window partly off the screen
    // yields a smaller image of its visible part.
    QRect bounds = area.intersected(QRect(0, 0, screen->width_in_pixels, screen->height_in_pixels));
    if (bounds.isEmpty() || (screen->root_depth != 24 && screen->root_depth != 32)) return {};
    // Everything the application has sent must be on the server before its picture is taken.
    xcb_flush(connection);
    auto cookie = xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root,
                                static_cast<int16_t>(bounds.x()), static_cast<int16_t>(bounds.y()),
                                static_cast<uint16_t>(bounds.width()),
                                static_cast<uint16_t>(bounds.height()), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(connection, cookie, nullptr);
    if (!reply) return {};
    QImage image = reply->depth == 24 || reply->depth == 32
                       ? fromZPixmap(xcb_get_image_data(reply), xcb_get_image_data_length(reply),
                                     bounds.width(), bounds.height())
                       : QImage();
    // xcb leaves the reply to its caller to free; the image holds its own copy of the pixels by
    // then.
    std::free(reply);
    return image;
}

QImage captureWidget(const QWidget& widget) {
    QRect area(widget.mapToGlobal(QPoint(0, 0)), widget.size());
    qreal ratio = widget.devicePixelRatioF();
    // At a ratio of 1.5, a 100 × 40 widget at (10, 20) is read as 150 × 60 at (15, 30).
    return captureScreen(QRect(qRound(area.x() * ratio), qRound(area.y() * ratio),
                               qRound(area.width() * ratio), qRound(area.height() * ratio)));
}

}  // namespace bv
