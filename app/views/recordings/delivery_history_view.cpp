/*
 * Builds the delivery history's contents, puts them in a frameless window beside a badge, and
 * watches the application's input to close that window. HistoryPopover rebuilds a DeliveryHistory
 * for each recording and reports when the pointer enters or leaves. PopoverClickMonitor filters
 * the events of the whole application and asks the presenter whether a press is swallowed; Escape
 * and the loss of focus go to its dismissed callback. The window and the monitor are linked by the
 * bvPopover property, which isPopoverWindow looks for.
 */
#include "app/views/recordings/delivery_history_view.h"

#include "app/send/formatting.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/theme/components.h"
#include "app/views/theme/device_kind_look.h"
#include "app/views/theme/elided_label.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"
#include "platform/text/date_text.h"

#include <QApplication>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bv {
namespace {

// Plain text is set explicitly, because QLabel otherwise guesses the format and could render a
// value that looks like markup.
QLabel* text(const QString& value, double size, const QColor& color, QWidget* parent,
             theme::FontWeight weight = theme::FontWeight::regular) {
    auto* label = new QLabel(value, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::systemFont(size, weight));
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, color);
    label->setPalette(colours);
    return label;
}

// Through the same locale data as every other time on screen (the list's relative dates, the
// titles), so all of them keep one clock convention.
QString recordedText(Date created) {
    return QString::fromStdString(platform::abbreviatedDateTimeText(
        std::chrono::time_point_cast<platform::WallClock::duration>(created)));
}

}  // namespace

DeliveryHistory::DeliveryHistory(const RecordingItem& item, bool detailed, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("delivery-history"));
    setMinimumWidth(theme::popover::minimumWidth);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(theme::popover::sectionGap);
    int padding = theme::popover::padding;
    column->setContentsMargins(padding, padding, padding, padding);
    if (detailed) addFacts(column, item);
    if (!item.deliveries.empty()) {
        auto* heading = new theme::SectionLabel(QStringLiteral("Sent to"), this);
        heading->setObjectName(QStringLiteral("history-sent-to"));
        column->addWidget(heading);
    }
    // Taken once, so the relative times of all rows are measured from the same moment.
    Date now = currentDate();
    for (const auto& delivery : item.deliveries) column->addLayout(deliveryRow(delivery, now));
}

// Length, size and when it was recorded (and why it cannot be read, when it is damaged), and a
// divider above the deliveries if there are any.
void DeliveryHistory::addFacts(QVBoxLayout* column, const RecordingItem& item) {
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(theme::popover::columnGap);
    grid->setVerticalSpacing(theme::popover::rowGap);
    QString length =
        item.duration ? QString::fromStdString(clockText(*item.duration)) : QStringLiteral("—");
    std::vector<std::pair<QString, QString>> rows = {{QStringLiteral("Length"), length}};
    // A file that cannot be read may be perfectly good: it is not called damaged.
    const QString damaged =
        item.unreadable ? QStringLiteral("Unreadable") : QStringLiteral("Damaged");
    // The row is present only when there is a reason to show; it stands between length and size.
    if (item.damage) rows.emplace_back(damaged, QString::fromStdString(*item.damage));
    rows.emplace_back(
        QStringLiteral("Size"),
        QString::fromStdString(platform::byteCountText(static_cast<int64_t>(item.size))));
    rows.emplace_back(QStringLiteral("Recorded"), recordedText(item.created));
    int r = 0;
    for (const auto& [label, value] : rows) {
        // The label's text identifies the row with the reason. Its value can take several lines,
        // so the label is kept at the top beside the first one.
        grid->addWidget(text(label, 11.5, theme::inkTertiary, this), r, 0,
                        label == damaged ? Qt::AlignTop : Qt::Alignment());
        auto* shown = text(value, 12.5, theme::ink, this);
        // The names come from the labels, such as history-length or history-size, so changing a
        // label changes the object name too.
        shown->setObjectName(QStringLiteral("history-") + label.toLower());
        if (label == damaged) {
            // The reason is a sentence: it wraps within the width a device name may take.
            shown->setWordWrap(true);
            shown->setMaximumWidth(theme::popover::deviceNameWidth);
        }
        grid->addWidget(shown, r, 1);
        ++r;
    }
    column->addLayout(grid);
    if (item.deliveries.empty()) return;
    auto* line = new QWidget(this);
    line->setObjectName(QStringLiteral("history-divider"));
    line->setFixedHeight(theme::dividerThickness);
    // A plain QWidget paints its background only with this set; the Window colour below then makes
    // the line visible.
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, theme::divider);
    line->setPalette(colours);
    column->addSpacing(theme::popover::dividerMargin);
    column->addWidget(line);
    column->addSpacing(theme::popover::dividerMargin);
}

// The device's kind, its name (elided in the middle) and how long ago it was sent.
QHBoxLayout* DeliveryHistory::deliveryRow(const Delivery& delivery, Date now) {
    // Made without a parent: the constructor's addLayout takes ownership, and the widgets in it
    // are children of this one.
    auto* row = new QHBoxLayout();
    row->setSpacing(theme::popover::deliveryGap);
    auto* tile = new theme::IconTile(
        QString::fromStdString(deviceKindSymbol(deviceKindFromType(delivery.deviceType))),
        theme::TileTone::grey, theme::popover::deliveryTile.size,
        theme::popover::deliveryTile.symbol, this);
    tile->setObjectName(QStringLiteral("history-device-icon"));
    row->addWidget(tile);
    auto* names = new QVBoxLayout();
    names->setSpacing(theme::popover::deliveryLineGap);
    auto* device = new theme::ElidedLabel(Qt::ElideMiddle, this);
    device->setObjectName(QStringLiteral("history-device"));
    device->setFont(theme::systemFont(12.5, theme::FontWeight::semibold));
    QPalette colours = device->palette();
    colours.setColor(QPalette::WindowText, theme::ink);
    device->setPalette(colours);
    device->setText(QString::fromStdString(delivery.device));
    // A name shorter than the limit asks for its full width and is not cut. A longer one is sure
    // only of deviceNameWidth and is shortened in the middle when there is no more room.
    device->setMinimumWidth(std::min(device->fontMetrics().horizontalAdvance(device->text()),
                                     theme::popover::deviceNameWidth));
    names->addWidget(device);
    names->addWidget(text(QString::fromStdString(relativeDateText(delivery.sentAt, now)), 11.5,
                          theme::inkTertiary, this));
    row->addLayout(names, 1);
    return row;
}

// HistoryPopover

// Placed by us, not by the window manager: a managed window may be put elsewhere when it is
// shown again (seen at the top-left corner of the screen under load).
HistoryPopover::HistoryPopover(QWidget* parent)
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                         Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint) {
    setObjectName(QStringLiteral("history-popover"));
    // The mark that isPopoverWindow looks for. Without it a press inside the popover would count
    // as one outside and close it when pinned.
    setProperty("bvPopover", true);
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    int outline = theme::popover::outline;
    // Keeps the contents off the outermost pixels, where paintEvent draws the border.
    layout->setContentsMargins(outline, outline, outline, outline);
}

void HistoryPopover::setContent(const RecordingItem& item, bool detailed) {
    // Deleting the old contents also takes them out of the layout, so the layout holds one widget
    // at a time. Pointers into the earlier contents are invalid after this.
    delete content_;
    content_ = new DeliveryHistory(item, detailed, this);
    layout()->addWidget(content_);
    adjustSize();
}

// Centred under the badge with a gap of 6, or above it when only that side has room. Take a
// popover of 200 × 100 in bounds of 800 × 600 from the origin: a badge of 20 × 20 at (100, 50)
// gives (9, 76). With the badge's top at 560, below would end at 686, so the popover goes above,
// at y 454.
QRect popoverPlacement(const QRect& badge, const QSize& size, const QRect& bounds) {
    constexpr int kGap = 6;
    int x = badge.center().x() - size.width() / 2;
    // The left edge is applied last and wins: a popover wider than the bounds starts at their left
    // side. The + 1 is there because QRect::right() is the last pixel inside.
    x = std::max(std::min(x, bounds.right() + 1 - size.width()), bounds.left());
    int y = badge.bottom() + 1 + kGap;
    // When neither side has room the popover stays below and runs past the bounds.
    if (y + size.height() > bounds.bottom() + 1 &&
        badge.top() - kGap - size.height() >= bounds.top())
        y = badge.top() - kGap - size.height();
    return QRect(QPoint(x, y), size);
}

// The badge must be in screen coordinates, as the screen's and the owner window's rectangles are.
void HistoryPopover::placeBelow(const QRect& badge) {
    // The size has to be settled first, since the placement is worked out from it.
    adjustSize();
    QRect bounds;
    if (QScreen* screen = QGuiApplication::screenAt(badge.center()))
        bounds = screen->availableGeometry();
    if (QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr) {
        QRect window = owner->geometry();
        // The popover is kept to the part of the owner window that is on the screen; with no
        // screen under the badge, to the window alone.
        bounds = bounds.isValid() ? bounds.intersected(window) : window;
    }
    // With no usable bounds, a square of 10000 around the badge takes their place, so the popover
    // just goes below the badge.
    if (!bounds.isValid()) bounds = QRect(badge.center() - QPoint(5000, 5000), QSize(10000, 10000));
    move(popoverPlacement(badge, size(), bounds).topLeft());
}

void HistoryPopover::enterEvent(QEnterEvent*) {
    if (hoverChanged) hoverChanged(true);
}

void HistoryPopover::leaveEvent(QEvent*) {
    if (hoverChanged) hoverChanged(false);
}

void HistoryPopover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.setPen(theme::border);
    // drawRect with a thin pen covers one pixel more than the rectangle's size; without the - 1
    // the right and bottom lines would fall outside the window.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

// PopoverClickMonitor

bool isPopoverWindow(const QObject* window) {
    if (!window) return false;
    if (window->property("bvPopover").toBool()) return true;
    // Mouse events reach the application's filter first on the native window.
    if (auto* native = qobject_cast<const QWindow*>(window)) {
        // The property is set on the widget, not on its QWindow, so the widget is found through
        // its window handle.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->windowHandle() == native) return top->property("bvPopover").toBool();
        }
    }
    return false;
}

PopoverClickMonitor::PopoverClickMonitor(DeliveryHistoryPresenter& presenter, QObject* parent)
    : QObject(parent), presenter_(presenter) {
    // Installed on the application object, the filter sees events before the widgets they are
    // meant for; returning true keeps an event from them.
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        // When the application is no longer active, an open popover is reported as dismissed. The
        // callback may be empty and is checked before use.
        if (s != Qt::ApplicationActive && presenter_.shown() && dismissed) dismissed();
    });
}

PopoverClickMonitor::~PopoverClickMonitor() {
    qApp->removeEventFilter(this);
}

bool PopoverClickMonitor::eventFilter(QObject* watched, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(watched);
    // Events for native windows pass through untouched; a press is judged when it reaches a
    // widget.
    if (!widget) return false;
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        // Qt delivers the second press of a double click as this type, so it has to be judged like
        // any other press.
        case QEvent::MouseButtonDblClick: {
            // A press travels up to the parents of the widget under it: judge it once.
            auto* press = static_cast<QMouseEvent*>(event);
            // The same press has the same timestamp at each parent. A timestamp of 0 cannot tell
            // presses apart, so those are judged each time.
            if (press->timestamp() == lastPress_ && press->timestamp() != 0) return false;
            lastPress_ = press->timestamp();
            if (presenter_.handleClick(isPopoverWindow(widget->window()))) {
                // The release that belongs to a swallowed press is held back too; otherwise the
                // control below would get a release without its press.
                swallowingRelease_ = true;
                return true;
            }
            return false;
        }
        case QEvent::MouseButtonRelease:
            if (swallowingRelease_) {
                swallowingRelease_ = false;
                return true;
            }
            return false;
        case QEvent::KeyPress:
            // Escape is taken only while a popover is shown and someone handles the dismissal. At
            // other times it goes on to the widget, so it can still close a dialog, for example.
            if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && presenter_.shown() &&
                dismissed) {
                dismissed();
                return true;
            }
            return false;
        default:
            return false;
    }
}

// The menu owns the actions, and each callback is moved into its action. Entries are added after
// what the menu already holds, since it is not cleared here.
void addRecordingActions(QMenu& menu, std::function<void()> onRename,
                         std::function<void()> onDetails, std::function<void()> onExport,
                         std::function<void()> onDelete) {
    auto icon = [](const char* name, const QColor& color) {
        // Drawn at double density whatever the screen, so one pixmap does for each icon.
        return QIcon(theme::symbolPixmap(QString::fromLatin1(name), 16, color, 2.0));
    };
    menu.addAction(icon("pencil", theme::ink), QStringLiteral("Rename…"), std::move(onRename));
    menu.addAction(icon("info.circle", theme::ink), QStringLiteral("Details…"),
                   std::move(onDetails));
    QAction* exportAction = menu.addAction(icon("square.and.arrow.up", theme::ink),
                                           QStringLiteral("Export…"), std::move(onExport));
    // Object names let these entries be found without relying on their visible text.
    exportAction->setObjectName(QStringLiteral("export-recording"));
    menu.addSeparator();
    QAction* remove =
        menu.addAction(icon("trash", theme::danger), QStringLiteral("Delete"), std::move(onDelete));
    remove->setObjectName(QStringLiteral("delete-recording"));
}

}  // namespace bv
