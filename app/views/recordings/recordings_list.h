#pragma once

#include "app/store/library/recording_item.h"
#include "app/views/recordings/recording_selection.h"

#include <QAbstractListModel>
#include <QListView>
#include <QStyledItemDelegate>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace bv {

// Where each part of a row lies, from the row's rectangle. A row is a check box, the title (with
// the playing mark) over the date and length, the delivery badge, the play button and the
// ellipsis menu; a 1 px separator runs above every row but the first.
struct RowGeometry {
    static constexpr int kRowHeight = 57;  // 1 px separator + 56
    static constexpr int kSidePadding = 10;

    QRect row;     // without the separator
    QRect toggle;  // check box, texts and badge: clicking it toggles the selection
    QRect box;
    QRect title;
    QRect subtitle;
    QRect badge;
    QRect play;
    QRect menu;

    static RowGeometry of(const QRect& itemRect, int badgeWidth);
};

// What the list draws beside the items themselves.
struct RowLook {
    std::function<bool(const std::filesystem::path&)> isSelected;
    // The loaded recording, whether it plays, and where in it the player stands (seconds).
    std::function<std::optional<std::filesystem::path>()> loadedUrl;
    std::function<bool()> isPlaying;
    std::function<double()> position;
    std::function<bool()> playBlocked;
};

// The mark beside the title of the loaded recording: "Playing" while it plays, "Paused" once
// paused part way; nothing for other recordings, nor for one that played to its end.
std::optional<QString> playingMark(const RowLook& look, const std::filesystem::path& url);

// The visible recordings as a list model (one column). setItems() keeps the rows when only their
// contents changed, so a refresh that touches one recording redraws one row.
class RecordingsListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    void setItems(std::vector<RecordingItem> items);
    const std::vector<RecordingItem>& items() const { return items_; }
    const RecordingItem* itemAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    std::vector<RecordingItem> items_;
};

// The subtitle of a row: the relative date, and " · " and the length when there is one.
QString rowSubtitle(const RecordingItem& item);
// "Sent" or "Unsent"; empty while the delivery is not known (the ledger is still being read).
QString badgeText(const RecordingItem& item);

class RecordingRowDelegate : public QStyledItemDelegate {
  public:
    RecordingRowDelegate(const RecordingsListModel& model, RowLook look, QObject* parent);
    const RowLook& look() const { return look_; }
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    static int badgeWidth(const RecordingItem& item);

  private:
    bool paintTitle(QPainter& p, const QRect& box, const RecordingItem& item) const;
    static void paintBadge(QPainter& p, const QRect& box, const RecordingItem& item);

    const RecordingsListModel& model_;
    RowLook look_;
};

// The scrolling list. Rows act on clicks and report the pointer over their badge. From the
// keyboard the arrows, Home, End and the page keys move the focused row, Space toggles its
// selection, Return plays it, Delete or Backspace asks to delete it and the menu key (or
// Shift+F10) opens its menu. A screen reader finds each row with its actions
// (recordings_list_accessible.h).
class RecordingsListView : public QListView {
  public:
    struct Actions {
        std::function<void(const RecordingItem&)> toggle;
        std::function<void(const RecordingItem&)> play;
        std::function<void(const RecordingItem&)> rename;
        std::function<void(const RecordingItem&)> exportAudio;
        // The ellipsis menu or the context menu, at a global position.
        std::function<void(const RecordingItem&, const QPoint&)> menu;
        // The pointer entered (true) or left (false) the badge of a recording.
        std::function<void(const RecordingItem&, bool)> badgeHover;
        // Delete pressed on a row: ask, then delete.
        std::function<void(const RecordingItem&)> remove;
    };

    RecordingsListView(RecordingsListModel& model, Actions actions, QWidget* parent = nullptr);

    // The geometry of the row showing `row`, in viewport coordinates.
    RowGeometry geometryOf(int row) const;

    // What a row offers besides its clicks and keys (a screen reader's actions).
    enum class RowAction { toggle, play, rename, exportAudio, remove };
    void act(RowAction action, const std::filesystem::path& url);
    // The recording of `row`, or none.
    const RecordingItem* itemAtRow(int row) const;
    // As the row is drawn: whether the recording is selected, and its playing mark.
    bool isChosen(const RecordingItem& item) const;
    std::optional<QString> playingMark(const RecordingItem& item) const;
    // The row whose badge is under the pointer, or -1.
    int hoveredBadgeRow() const;
    // The badge of `url` in global coordinates, when its row is on screen.
    std::optional<QRect> globalBadgeRect(const std::filesystem::path& url) const;

  protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void leaveEvent(QEvent*) override;
    bool viewportEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    enum class Zone { none, toggle, play, menu };
    Zone zoneAt(const QPoint& pos, int& row) const;
    void updateHover(const QPoint& pos);

    RecordingsListModel& model_;
    Actions actions_;
    std::optional<std::filesystem::path> hoveredBadge_;
    Zone pressedZone_ = Zone::none;
    int pressedRow_ = -1;
    int keyRow_ = 0;  // the focused row, kept across a change of the list that drops it
};

}  // namespace bv
