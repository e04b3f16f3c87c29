/*
 * Shows the recordings as rows painted by a delegate and turns mouse and keyboard input into
 * actions on them. The model holds the items; whether a row is selected, playing or blocked is
 * asked through the callbacks in `RowLook` at the time of painting. Painting and hit testing
 * compute their rectangles with the same `RowGeometry::of`, so a click lands on what is drawn. The
 * hovered badge is remembered by path, because row numbers shift when the list changes, and the
 * keyboard row by number, so that a neighbour can take over.
 */
#include "app/views/recordings/recordings_list.h"

#include "app/send/formatting.h"
#include "app/views/recordings/player_controls.h"
#include "app/views/recordings/recording_controls.h"
#include "app/views/recordings/recordings_list_accessible.h"
#include "app/views/theme/focus_ring.h"
#include "app/views/theme/palette.h"
#include "app/views/theme/symbols.h"
#include "app/views/theme/tool_tip.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include <algorithm>

namespace bv {
namespace {

// The fonts are created on first use, not at program start when no application object exists yet,
// and are then shared by measuring and painting.
const QFont& titleFont() {
    static const QFont font = theme::systemFont(13.5, theme::FontWeight::semibold);
    return font;
}
const QFont& subtitleFont() {
    static const QFont font = theme::systemFont(12);
    return font;
}
const QFont& markFont() {
    static const QFont font = theme::systemFont(11.5, theme::FontWeight::semibold);
    return font;
}
const QFont& badgeFont() {
    static const QFont font = theme::systemFont(10.5, theme::FontWeight::semibold);
    return font;
}

// Compares only paths and their order; a changed title or status still counts as the same rows.
bool sameRows(const std::vector<RecordingItem>& a, const std::vector<RecordingItem>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].url != b[i].url) return false;
    }
    return true;
}

}  // namespace

// Lays the row out from both ends: menu, play button and badge from the right, check box from the
// left, and the text gets what remains. For a row at x 0, 400 wide, with a 60 wide badge: menu 364
// to 391, play 326 to 355, toggle area 8 to 317, badge 258 to 317, box 8 to 24 and text 36 to 249.
RowGeometry RowGeometry::of(const QRect& itemRect, int badgeWidth) {
    RowGeometry g;
    g.row = QRect(itemRect.left() + kSidePadding, itemRect.top() + 1,
                  itemRect.width() - 2 * kSidePadding, itemRect.height() - 1);
    QRect inner = g.row.adjusted(8, 0, -8, 0);
    int middle = inner.center().y();
    // `QRect::right()` is the last pixel inside, left + width - 1, hence 27 for a width of 28 here
    // and the "+ 1" in the lines below.
    g.menu = QRect(inner.right() - 27, g.row.top(), 28, g.row.height());
    g.play = QRect(g.menu.left() - 8 - 30, middle - 14, 30, 30);
    // Covers the check box, the texts and the badge at full row height, so a click on any of them
    // toggles.
    g.toggle = QRect(inner.left(), g.row.top(), g.play.left() - 8 - inner.left(), g.row.height());
    g.box = QRect(inner.left(), middle - 8, 17, 17);
    g.badge = QRect(g.toggle.right() + 1 - badgeWidth, middle - 10, badgeWidth, 21);
    int textLeft = g.box.right() + 1 + 11;
    // A very narrow row would give a negative width; the text then gets none.
    int textWidth = std::max(0, g.badge.left() - 8 - textLeft);
    g.title = QRect(textLeft, g.row.top() + 10, textWidth, 18);
    g.subtitle = QRect(textLeft, g.title.bottom() + 1 + 3, textWidth, 16);
    return g;
}

// RecordingsListModel

void RecordingsListModel::setItems(std::vector<RecordingItem> items) {
    // A reset makes the view forget its current row, so it happens only when paths or order
    // differ. Going from a, b, c to a, c resets; a new title for b replaces that item in place and
    // reports row 1 alone.
    if (!sameRows(items_, items)) {
        beginResetModel();
        items_ = std::move(items);
        endResetModel();
        return;
    }
    for (size_t i = 0; i < items.size(); ++i) {
        if (items_[i] == items[i]) continue;
        items_[i] = std::move(items[i]);
        QModelIndex changed = index(static_cast<int>(i));
        emit dataChanged(changed, changed);
    }
}

const RecordingItem* RecordingsListModel::itemAt(int row) const {
    // Callers pass -1 for "no row" and rely on null coming back. The pointer is good only until
    // the next `setItems`.
    if (row < 0 || row >= static_cast<int>(items_.size())) return nullptr;
    return &items_[static_cast<size_t>(row)];
}

int RecordingsListModel::rowCount(const QModelIndex& parent) const {
    // A list has no children: a valid parent is one of its rows and must report 0.
    return parent.isValid() ? 0 : static_cast<int>(items_.size());
}

QVariant RecordingsListModel::data(const QModelIndex& index, int role) const {
    const RecordingItem* item = itemAt(index.row());
    if (!item) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
            return QString::fromStdString(item->title);
        case Qt::AccessibleDescriptionRole:
            // The badge text is empty while delivery is unknown, and the description would end in
            // a stray comma.
            return item->deliveryKnown()
                       ? rowSubtitle(*item) + QStringLiteral(", ") + badgeText(*item)
                       : rowSubtitle(*item);
        case Qt::ToolTipRole:
            // Why it cannot be read, exactly as the store words it (as rich text, so an
            // escaped '<' or '&' shows as itself).
            if (!item->damage) return {};
            return theme::plainToolTip(QString::fromStdString(*item->damage));
        default:
            return {};
    }
}

// The date, followed by at most one more part: the reason a recording cannot be used takes
// precedence over its duration, and with neither the date stands alone.
QString rowSubtitle(const RecordingItem& item) {
    std::string text = relativeDateText(item.created, currentDate());
    // Neither a file that cannot be read nor one whose key is gone is called damaged: either may
    // be perfectly good.
    if (item.damage)
        text += item.unreadable ? " · Can\u2019t be read"
                : item.lostKey  ? " · Encrypted with a lost key"
                                : " · Damaged";
    else if (item.duration)
        text += " · " + clockText(*item.duration);
    return QString::fromStdString(text);
}

QString badgeText(const RecordingItem& item) {
    switch (item.status) {
        case DeliveryStatus::sent:
            return QStringLiteral("Sent");
        case DeliveryStatus::waiting:
            return QStringLiteral("Unsent");
        case DeliveryStatus::unknown:
            break;  // the ledger is still being read: no mark rather than a wrong one
    }
    return {};
}

// RecordingRowDelegate

std::optional<QString> playingMark(const RowLook& look, const std::filesystem::path& url) {
    // Callbacks in `look` may be unset; without `loadedUrl` no row is marked.
    if (!look.loadedUrl || look.loadedUrl() != url) return std::nullopt;
    if (look.isPlaying && look.isPlaying()) return QStringLiteral("Playing");
    // A recording that played to its end is rewound to the start and is not paused.
    if (look.position && look.position() <= 0) return std::nullopt;
    return QStringLiteral("Paused");
}

// Keeps a reference to the model, which therefore has to outlive the delegate.
RecordingRowDelegate::RecordingRowDelegate(const RecordingsListModel& model, RowLook look,
                                           QObject* parent)
    : QStyledItemDelegate(parent), model_(model), look_(std::move(look)) {}

int RecordingRowDelegate::badgeWidth(const RecordingItem& item) {
    // Zero width gives the badge's room to the title and subtitle.
    if (!item.deliveryKnown()) return 0;
    // 18 leaves 9 pixels on each side of the centred text: a text 30 wide makes a capsule of 48.
    return QFontMetrics(badgeFont()).horizontalAdvance(badgeText(item)) + 18;
}

QSize RecordingRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
    // The height is the same whatever the item holds, which the view's uniform item sizes depend
    // on.
    return {200, RowGeometry::kRowHeight};
}

void RecordingRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
    const RecordingItem* item = model_.itemAt(index.row());
    if (!item) return;
    RowGeometry g = RowGeometry::of(option.rect, badgeWidth(*item));
    QPainter& p = *painter;
    // The painter is shared with the other rows; saving and restoring keeps this row's font, pen
    // and antialiasing from leaking into them.
    p.save();
    // The divider uses the top pixel that `RowGeometry` leaves free above the row; the first row
    // has nothing to be divided from.
    if (index.row() > 0)
        p.fillRect(QRect(g.row.left(), option.rect.top(), g.row.width(), 1), theme::divider);
    // The view's own selection is switched off, so `option.state` cannot tell this; the callback
    // does.
    bool selected = look_.isSelected && look_.isSelected(item->url);
    p.setRenderHint(QPainter::Antialiasing);
    if (selected) {
        QPainterPath wash;
        wash.addRoundedRect(QRectF(g.row), 8, 8);
        p.fillPath(wash, theme::accentWash);
    }
    paintSelectionBox(p, g.box.topLeft(), selected ? CheckState::on : CheckState::off);
    // The play circle reuses this answer, so it and the mark beside the title agree within one
    // paint.
    bool playing = paintTitle(p, g.title, *item);
    p.setFont(subtitleFont());
    p.setPen(theme::inkTertiary);
    p.drawText(g.subtitle, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(subtitleFont())
                   .elidedText(rowSubtitle(*item), Qt::ElideRight, g.subtitle.width()));
    paintBadge(p, g.badge, *item);
    bool blocked = look_.playBlocked && look_.playBlocked();
    paintPlayCircle(p, QRectF(g.play), playing, !blocked);
    theme::paintSymbol(p, QRectF(g.menu.center().x() - 6.5, g.menu.center().y() - 6.5, 13, 13),
                       QStringLiteral("ellipsis"), theme::inkTertiary, theme::SymbolWeight::medium);
    // The focused row while the user works the list from the keyboard.
    if ((option.state & QStyle::State_HasFocus) && option.widget &&
        theme::showsFocusRing(option.widget))
        theme::paintFocusRing(p, QRectF(g.row).adjusted(3, 3, -3, -3), 8, 2);
    p.restore();
}

// The title, elided in the middle, then the playing mark of the loaded recording; whether it
// plays.
bool RecordingRowDelegate::paintTitle(QPainter& p, const QRect& box,
                                      const RecordingItem& item) const {
    std::optional<QString> shownMark = playingMark(look_, item.url);
    bool loaded = shownMark.has_value();
    // Compared by its text: the word here and the one `playingMark` returns must change together.
    bool playing = loaded && *shownMark == QStringLiteral("Playing");
    QString mark = shownMark.value_or(QString());
    // 16 holds the 12 pixel waveform and a gap of 4. In a box 214 wide, a mark text of 44 makes
    // 60, and with 8 more before it the title keeps 146.
    int markWidth = loaded ? QFontMetrics(markFont()).horizontalAdvance(mark) + 16 : 0;
    QFontMetrics titleMetrics(titleFont());
    QString title = QString::fromStdString(item.title);
    int titleRoom = box.width() - (loaded ? markWidth + 8 : 0);
    QString shownTitle = titleMetrics.elidedText(title, Qt::ElideMiddle, std::max(0, titleRoom));
    p.setFont(titleFont());
    p.setPen(theme::ink);
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, shownTitle);
    if (loaded) {
        // The mark follows the end of the title as drawn, not the right edge of the box.
        int x = box.left() + titleMetrics.horizontalAdvance(shownTitle) + 8;
        p.setOpacity(playing ? 1.0 : 0.6);
        theme::paintSymbol(p, QRectF(x, box.center().y() - 5.5, 12, 12), QStringLiteral("waveform"),
                           theme::accentStrong, theme::SymbolWeight::semibold);
        p.setFont(markFont());
        p.setPen(theme::accentStrong);
        p.drawText(QRect(x + 16, box.top(), markWidth, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, mark);
        // The subtitle, badge and buttons are drawn next with the same painter and must not
        // inherit the dimming of a paused mark.
        p.setOpacity(1.0);
    }
    return playing;
}

// "Sent" in grey or what still waits in the warning tone, as a capsule; nothing while it is not
// known.
void RecordingRowDelegate::paintBadge(QPainter& p, const QRect& box, const RecordingItem& item) {
    if (!item.deliveryKnown()) return;
    auto tone = theme::colors(item.status == DeliveryStatus::sent ? theme::TileTone::grey
                                                                  : theme::TileTone::warn);
    QPainterPath pill;
    // A radius of half the height, 10.5 for 21 pixels, rounds the ends into half circles.
    pill.addRoundedRect(QRectF(box), box.height() / 2.0, box.height() / 2.0);
    p.fillPath(pill, tone.fill);
    p.setFont(badgeFont());
    p.setPen(tone.strong);
    p.drawText(box, Qt::AlignCenter, badgeText(item));
}

// RecordingsListView

RecordingsListView::RecordingsListView(RecordingsListModel& model, Actions actions, QWidget* parent)
    : QListView(parent), model_(model), actions_(std::move(actions)) {
    setModel(&model_);
    setObjectName(QStringLiteral("recordings-list"));
    // Which recordings are chosen is kept outside the view; Qt's part is only the current row,
    // which the keyboard works on.
    setSelectionMode(QAbstractItemView::NoSelection);
    setUniformItemSizes(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setViewportMargins(0, 6, 0, 6);
    // Without tracking, moves arrive only while a button is held, and the badge hover needs them
    // all the time.
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Recordings"));
    useRecordingsListAccessible(this);
}

const RecordingItem* RecordingsListView::itemAtRow(int row) const {
    // The model may have gone before the view (Qt then gives the view an empty one).
    const auto* rows = dynamic_cast<const RecordingsListModel*>(model());
    return rows ? rows->itemAt(row) : nullptr;
}

// Asks the same callback that painting uses, so the answer matches the check box on screen;
// without that delegate or callback it is false.
bool RecordingsListView::isChosen(const RecordingItem& item) const {
    const auto* delegate = dynamic_cast<const RecordingRowDelegate*>(itemDelegate());
    return delegate && delegate->look().isSelected && delegate->look().isSelected(item.url);
}

std::optional<QString> RecordingsListView::playingMark(const RecordingItem& item) const {
    const auto* delegate = dynamic_cast<const RecordingRowDelegate*>(itemDelegate());
    if (!delegate) return std::nullopt;
    // The qualifier is needed: inside the class the plain name finds this member, not the free
    // function.
    return bv::playingMark(delegate->look(), item.url);
}

// Takes a path rather than a row, so a request made before the list changed still reaches the
// right recording, or does nothing if that one is gone.
void RecordingsListView::act(RowAction action, const std::filesystem::path& url) {
    const RecordingItem* item = nullptr;
    // Ends at the match or at the first row past the end, where `itemAtRow` gives null.
    for (int row = 0; !item && itemAtRow(row); ++row)
        if (itemAtRow(row)->url == url) item = itemAtRow(row);
    if (!item) return;
    std::function<void(const RecordingItem&)> run;
    switch (action) {
        case RowAction::toggle:
            run = actions_.toggle;
            break;
        case RowAction::play:
            run = actions_.play;
            break;
        case RowAction::rename:
            run = actions_.rename;
            break;
        case RowAction::exportAudio:
            run = actions_.exportAudio;
            break;
        case RowAction::remove:
            run = actions_.remove;
            break;
    }
    if (!run) return;
    RecordingItem chosen = *item;  // the action may change the list
    run(chosen);
}

RowGeometry RecordingsListView::geometryOf(int row) const {
    const RecordingItem* item = model_.itemAt(row);
    // In viewport coordinates, so the result shifts with scrolling and must be computed afresh for
    // each use.
    QRect rect = visualRect(model_.index(row));
    return RowGeometry::of(rect, item ? RecordingRowDelegate::badgeWidth(*item) : 0);
}

// Sets `row` even where it returns `none`: to -1 off the rows, otherwise to the row under the
// point. The gaps between the areas belong to no zone.
RecordingsListView::Zone RecordingsListView::zoneAt(const QPoint& pos, int& row) const {
    QModelIndex index = indexAt(pos);
    row = index.isValid() ? index.row() : -1;
    if (row < 0) return Zone::none;
    RowGeometry g = geometryOf(row);
    if (g.toggle.contains(pos)) return Zone::toggle;
    QPointF d = QPointF(pos) - QRectF(g.play).center();
    // The target is the circle of radius 15, not its square: 11 right and 11 down from the centre
    // gives 242, more than 225, so a corner does not play.
    if (d.x() * d.x() + d.y() * d.y() <= 15.0 * 15.0) return Zone::play;
    if (g.menu.contains(pos)) return Zone::menu;
    return Zone::none;
}

int RecordingsListView::hoveredBadgeRow() const {
    if (!hoveredBadge_) return -1;
    const auto& items = model_.items();
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].url == *hoveredBadge_) return static_cast<int>(i);
    }
    // The hovered recording may have left the list since the pointer came onto its badge.
    return -1;
}

std::optional<QRect> RecordingsListView::globalBadgeRect(const std::filesystem::path& url) const {
    const auto& items = model_.items();
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].url != url) continue;
        RowGeometry g = geometryOf(static_cast<int>(i));
        // A badge scrolled out of view has no place on screen to report; one partly visible is
        // returned whole.
        if (!viewport()->rect().intersects(g.badge)) return std::nullopt;
        return QRect(viewport()->mapToGlobal(g.badge.topLeft()), g.badge.size());
    }
    return std::nullopt;
}

void RecordingsListView::mousePressEvent(QMouseEvent* event) {
    // Only notes where the press began; toggle and play wait for the release. The base class is
    // not called, so a click leaves the current row alone.
    pressedZone_ = zoneAt(event->position().toPoint(), pressedRow_);
    if (event->button() == Qt::LeftButton && pressedZone_ == Zone::menu) {
        if (const RecordingItem* item = model_.itemAt(pressedRow_); item && actions_.menu) {
            RowGeometry g = geometryOf(pressedRow_);
            actions_.menu(*item, viewport()->mapToGlobal(g.menu.bottomLeft()));
        }
        // The menu has already been handled on the press, so the release must not match this zone.
        pressedZone_ = Zone::none;
    }
    event->accept();
}

void RecordingsListView::mouseReleaseEvent(QMouseEvent* event) {
    int row = -1;
    Zone zone = zoneAt(event->position().toPoint(), row);
    Zone pressed = pressedZone_;
    // Cleared before an action runs, so nothing the action sets off finds the old press.
    pressedZone_ = Zone::none;
    event->accept();
    // Press and release have to hit the same zone of the same row; sliding off before letting go
    // cancels the click.
    if (event->button() != Qt::LeftButton || zone != pressed || row != pressedRow_) return;
    const RecordingItem* item = model_.itemAt(row);
    if (!item) return;
    RecordingItem chosen = *item;  // the action may change the list
    if (zone == Zone::toggle && actions_.toggle) actions_.toggle(chosen);
    if (zone == Zone::play && actions_.play) actions_.play(chosen);
}

void RecordingsListView::mouseDoubleClickEvent(QMouseEvent* event) {
    mousePressEvent(event);  // a quick second click toggles again, like a second press
}

void RecordingsListView::mouseMoveEvent(QMouseEvent* event) {
    updateHover(event->position().toPoint());
    event->accept();
}

void RecordingsListView::leaveEvent(QEvent* event) {
    // A point outside the viewport lies on no badge, so this ends the current hover.
    updateHover(QPoint(-1, -1));
    QListView::leaveEvent(event);
}

// The pointer can come onto a badge without a move: the window grows, or appears, under it, and
// the window system reports only the crossing.
bool RecordingsListView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Enter)
        updateHover(static_cast<QEnterEvent*>(event)->position().toPoint());
    return QListView::viewportEvent(event);
}

void RecordingsListView::scrollContentsBy(int dx, int dy) {
    // The base class moves the rows first; then the badge under a pointer that stood still is
    // looked up at the new positions.
    QListView::scrollContentsBy(dx, dy);
    updateHover(viewport()->mapFromGlobal(QCursor::pos()));
}

// Reports only changes: nothing while the pointer stays on one badge, and on passing from one to
// another first the leave, then the enter.
void RecordingsListView::updateHover(const QPoint& pos) {
    std::optional<std::filesystem::path> now;
    QModelIndex index = indexAt(pos);
    // A badge of unknown delivery has zero width and contains no point, so it is not hovered.
    if (index.isValid() && geometryOf(index.row()).badge.contains(pos))
        now = model_.itemAt(index.row())->url;
    if (now == hoveredBadge_) return;
    auto find = [this](const std::filesystem::path& url) -> const RecordingItem* {
        for (const auto& item : model_.items())
            if (item.url == url) return &item;
        return nullptr;
    };
    if (hoveredBadge_) {
        if (const RecordingItem* old = find(*hoveredBadge_); old && actions_.badgeHover) {
            // Copied and cleared before the call, since the callback may change the list or ask
            // which badge is hovered.
            RecordingItem left = *old;
            hoveredBadge_.reset();
            actions_.badgeHover(left, false);
        }
        // A recording that has left the list ends its hover here without a call, as there is no
        // item to pass.
        hoveredBadge_.reset();
    }
    hoveredBadge_ = now;
    if (now) {
        // Looked up again by path because the leave callback may have changed the items.
        if (const RecordingItem* entered = find(*now); entered && actions_.badgeHover) {
            RecordingItem copy = *entered;
            actions_.badgeHover(copy, true);
        }
    }
}

void RecordingsListView::focusInEvent(QFocusEvent* event) {
    theme::noteFocusReason(event->reason());
    QListView::focusInEvent(event);
}

void RecordingsListView::keyPressEvent(QKeyEvent* event) {
    int rows = model_.rowCount();
    QModelIndex current = currentIndex();
    // With row 4 remembered and three rows left, the clamp picks row 2, the new last one.
    if (!current.isValid() && rows > 0) {
        // The row under focus went with a change of the list: its neighbour takes its place.
        current = model_.index(std::clamp(keyRow_, 0, rows - 1));
        setCurrentIndex(current);
    }
    // Noted before the action runs: a removal can reset the model and with it the current row.
    keyRow_ = current.isValid() ? current.row() : 0;
    const RecordingItem* item = model_.itemAt(current.isValid() ? current.row() : -1);
    std::function<void(const RecordingItem&)> action;
    // Enter on the number pad carries the keypad modifier; masking it lets that key count as
    // plain.
    Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    bool plain = modifiers == Qt::NoModifier;
    switch (event->key()) {
        case Qt::Key_Space:
            if (plain) action = actions_.toggle;
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (plain) action = actions_.play;
            break;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            if (plain) action = actions_.remove;
            break;
        case Qt::Key_Menu:
        case Qt::Key_F10:
            // F10 opens the menu only with Shift, the Menu key with any modifiers. Having no
            // pointer position, the menu goes to the row's lower left corner.
            if (item && actions_.menu &&
                (event->key() == Qt::Key_Menu || modifiers == Qt::ShiftModifier)) {
                RecordingItem chosen = *item;
                QRect row = geometryOf(current.row()).row;
                event->accept();
                actions_.menu(chosen, viewport()->mapToGlobal(row.bottomLeft()));
                return;
            }
            break;
        default:
            // Arrow keys, paging and the like are left to Qt; the row they end on is remembered
            // for the next key.
            QListView::keyPressEvent(event);
            if (currentIndex().isValid()) keyRow_ = currentIndex().row();
            return;
    }
    // The keys handled above are consumed even when there is no item or a modifier rules the
    // action out, so they do not travel on to the parent.
    event->accept();
    if (!item || !action) return;
    RecordingItem chosen = *item;  // the action may change the list
    action(chosen);
}

void RecordingsListView::contextMenuEvent(QContextMenuEvent* event) {
    // A context click works anywhere on a row, not just on its menu symbol; below the last row it
    // finds no item and opens nothing.
    QModelIndex index = indexAt(event->pos());
    const RecordingItem* item = model_.itemAt(index.isValid() ? index.row() : -1);
    if (item && actions_.menu) {
        RecordingItem copy = *item;
        actions_.menu(copy, event->globalPos());
    }
    event->accept();
}

}  // namespace bv
