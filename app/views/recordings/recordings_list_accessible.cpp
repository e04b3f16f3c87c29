#include "app/views/recordings/recordings_list_accessible.h"

#include "app/views/recordings/recordings_list.h"

#include <QAccessibleWidget>
#include <QPointer>

#include <memory>
#include <vector>

namespace bv {
namespace {

using RowAction = RecordingsListView::RowAction;

struct ActionName {
    RowAction action;
    const char* name;
    const char* description;
    const char* keys;
};

// In the order a screen reader lists them; the first is what activating the row does, as a
// click on it does.
const ActionName kRowActions[] = {
    {RowAction::toggle, "Toggle", "Selects the recording for sending, or deselects it", "Space"},
    {RowAction::play, "Play", "Plays the recording, or pauses it while it plays", "Return"},
    {RowAction::rename, "Rename", "Gives the recording another title", ""},
    {RowAction::exportAudio, "Export", "Saves a copy of the recording's audio", ""},
    {RowAction::remove, "Delete", "Deletes the recording from this computer", "Delete"},
};

// While its row plays, "Play" is offered as "Pause", what it does then (as the row's button
// shows it); either name runs it.
const char* const kPlayingName = "Pause";

const ActionName* actionNamed(const QString& name) {
    for (const ActionName& action : kRowActions)
        if (name == QLatin1String(action.name) ||
            (action.action == RowAction::play && name == QLatin1String(kPlayingName)))
            return &action;
    return nullptr;
}

class RowAccessible;

class ListAccessible final : public QAccessibleWidget {
  public:
    explicit ListAccessible(RecordingsListView* view)
        : QAccessibleWidget(view, QAccessible::List), view_(view), watcher_(new QObject) {
        // A change of the rows makes every row interface stale: a reader asks for them again.
        QAbstractItemModel* model = view->model();
        QObject* watcher = watcher_.get();
        auto drop = [this] { dropRows(); };
        QObject::connect(model, &QAbstractItemModel::modelReset, watcher, drop);
        QObject::connect(model, &QAbstractItemModel::layoutChanged, watcher, drop);
        QObject::connect(model, &QAbstractItemModel::rowsInserted, watcher, drop);
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, watcher, drop);
        QObject::connect(model, &QAbstractItemModel::rowsMoved, watcher, drop);
    }
    ~ListAccessible() override { dropRows(); }

    RecordingsListView* view() const { return view_; }

    int childCount() const override { return view_ ? view_->model()->rowCount() : 0; }
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override {
        if (!view_) return nullptr;
        QModelIndex index = view_->indexAt(view_->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }
    QAccessibleInterface* focusChild() const override {
        if (!view_ || !view_->hasFocus() || !view_->currentIndex().isValid()) return nullptr;
        return child(view_->currentIndex().row());
    }

  private:
    void dropRows() {
        for (QAccessible::Id id : rows_)
            if (id) QAccessible::deleteAccessibleInterface(id);
        rows_.clear();
    }

    QPointer<RecordingsListView> view_;
    std::unique_ptr<QObject> watcher_;
    mutable std::vector<QAccessible::Id> rows_;
};

class RowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
  public:
    RowAccessible(const ListAccessible* list, int row)
        : list_(list), view_(list->view()), row_(row) {}

    int row() const { return row_; }
    const ListAccessible* list() const { return list_; }

    bool isValid() const override { return view_ && item() != nullptr; }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        const RecordingItem* shown = item();
        if (!shown) return {};
        QModelIndex index = view_->model()->index(row_, 0);
        switch (t) {
            case QAccessible::Name:
                return index.data(Qt::AccessibleTextRole).toString();
            case QAccessible::Description: {
                QString description = index.data(Qt::AccessibleDescriptionRole).toString();
                if (auto mark = view_->playingMark(*shown))
                    description += QStringLiteral(", ") + *mark;
                return description;
            }
            case QAccessible::Help:  // why a damaged recording can't be played (the tooltip)
                return shown->damage ? QString::fromStdString(*shown->damage) : QString();
            default:
                return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override {
        if (!isValid()) return {};
        QRect row = view_->visualRect(view_->model()->index(row_, 0));
        return QRect(view_->viewport()->mapToGlobal(row.topLeft()), row.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State state;
        const RecordingItem* shown = item();
        if (!shown) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        state.selectable = true;
        state.checkable = true;
        state.checked = view_->isChosen(*shown);
        state.selected = state.checked;
        state.focused = view_->hasFocus() && view_->currentIndex().row() == row_;
        if (!view_->isVisible() || !view_->viewport()->rect().intersects(
                                       view_->visualRect(view_->model()->index(row_, 0))))
            state.offscreen = true;
        if (!view_->isVisible()) state.invisible = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        QStringList names;
        const bool playing =
            isValid() && item() && view_->playingMark(*item()) == QStringLiteral("Playing");
        for (const ActionName& action : kRowActions)
            names << QLatin1String(playing && action.action == RowAction::play ? kPlayingName
                                                                               : action.name);
        return names;
    }
    QString localizedActionName(const QString& name) const override { return name; }
    QString localizedActionDescription(const QString& name) const override {
        const ActionName* action = actionNamed(name);
        return action ? QString::fromUtf8(action->description) : QString();
    }
    // As a button pressed from a screen reader: the action runs once the answer has gone, so
    // one that asks (a dialog, a file chooser) never holds the reader's call.
    void doAction(const QString& name) override {
        const ActionName* action = actionNamed(name);
        const RecordingItem* shown = item();
        if (!action || !shown) return;
        QPointer<RecordingsListView> view = view_;
        QMetaObject::invokeMethod(
            view_.data(),
            [view, chosen = action->action, url = shown->url] {
                if (view) view->act(chosen, url);
            },
            Qt::QueuedConnection);
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        const ActionName* action = actionNamed(name);
        if (!action || !*action->keys) return {};
        return {QString::fromLatin1(action->keys)};
    }

  private:
    const RecordingItem* item() const {
        if (!view_) return nullptr;
        return view_->itemAtRow(row_);
    }

    const ListAccessible* list_;
    QPointer<RecordingsListView> view_;
    int row_;
};

QAccessibleInterface* ListAccessible::child(int index) const {
    if (index < 0 || index >= childCount()) return nullptr;
    if (rows_.size() <= static_cast<size_t>(index)) rows_.resize(static_cast<size_t>(index) + 1, 0);
    QAccessible::Id& id = rows_[static_cast<size_t>(index)];
    if (!id) id = QAccessible::registerAccessibleInterface(new RowAccessible(this, index));
    return QAccessible::accessibleInterface(id);
}

int ListAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* row = dynamic_cast<const RowAccessible*>(child);
    return row && row->list() == this ? row->row() : -1;
}

QAccessibleInterface* listAccessible(const QString&, QObject* object) {
    if (auto* view = dynamic_cast<RecordingsListView*>(object)) return new ListAccessible(view);
    return nullptr;
}

}  // namespace

void useRecordingsListAccessible(RecordingsListView* view) {
    static const bool installed = [] {
        QAccessible::installFactory(listAccessible);
        return true;
    }();
    (void)installed;
    // An interface Qt made for the list while it was being built, as a plain list view (a change
    // of its name makes one, whether or not a reader listens yet), would stay in its cache and be
    // the one a reader meets once the bridge comes up: it makes way for the list's own. The
    // bridge of an application started with a reader comes up only after the window is built,
    // so this holds whether or not one is active now.
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(view);
    if (made && !dynamic_cast<ListAccessible*>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

}  // namespace bv
