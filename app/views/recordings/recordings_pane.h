#pragma once

#include "app/ports/app_models.h"
#include "app/views/recordings/recording_selection.h"
#include "platform/threads/observable.h"
#include "platform/threads/scheduler.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QProgressDialog;
class QStackedWidget;

namespace bv {

class DeliveryHistoryPresenter;
class FilterPicker;
class HistoryPopover;
class PlayerPanel;
class PopoverClickMonitor;
class RecordingDialogs;
class RecordingExporter;
class RecordingPlayer;
class RecordingRowDelegate;
class RecordingsListModel;
class RecordingsListView;
class RecordingsSource;
class SelectAllButton;
class SendFlow;
class SymbolButton;
namespace theme {
class PrimaryButton;
}

// The right-hand side of the main window: the recordings with their filter and count, a
// selection that follows the library (waiting recordings selected as they appear, dropped once
// sent), the player strip while a recording is loaded, and the bar that sends or deletes the
// selection. Rows toggle, play, rename, export, delete and show their delivery history.
class RecordingsPane : public QWidget {
  public:
    struct Models {
        RecordingsSource& library;
        RecordingPlayer& player;
        RecorderPort& recorder;
        SendFlow& send;
        RecordingDialogs& dialogs;
        platform::Scheduler& mainThread;  // the history popover's delays
        // Shows an error in the main window's alert (the recorder's error message).
        std::function<void(const std::string&)> showError;
        // Runs exports off the window's thread.
        RecordingExporter& exporter;
    };

    explicit RecordingsPane(Models models, QWidget* parent = nullptr);
    ~RecordingsPane() override;

    RecordingFilter filter() const { return filter_; }
    void setFilter(RecordingFilter filter);
    const RecordingSelection& selection() const { return selection_; }
    std::vector<RecordingItem> selectedItems() const;
    RecordingsListView* list() const { return list_; }
    RecordingsListModel* listModel() const { return model_.get(); }
    DeliveryHistoryPresenter& history() const { return *history_; }
    HistoryPopover* historyPopover() const { return popover_; }

    // The row actions, also reached through the list's clicks and menus.
    void toggle(const RecordingItem& item);
    void rename(const RecordingItem& item);
    void exportItem(const RecordingItem& item);
    void askToDelete(std::vector<RecordingItem> items);
    void showDetails(const RecordingItem& item);

  private:
    QWidget* buildHeader();
    QWidget* buildBody();
    QWidget* buildEmptyPage();
    QWidget* buildListPage();
    QWidget* buildSelectionBar();
    void libraryChanged();
    void rebuildList();
    void refreshChrome();
    void playerChanged();
    void recorderChanged();
    void historyChanged();
    void badgeHover(const RecordingItem& item, bool entered);
    void popoverHover(bool over);
    void updateHover(const std::filesystem::path& url);
    void showMenu(const RecordingItem& item, const QPoint& at);
    const RecordingItem* visibleItem(const std::filesystem::path& url) const;

    void exportEnded(const std::optional<std::string>& error, const QString& target);

    Models models_;
    RecordingExporter* exporter_ = nullptr;
    QPointer<QProgressDialog> exportProgress_;  // while an export runs
    RecordingFilter filter_ = RecordingFilter::all;
    RecordingSelection selection_;
    std::unique_ptr<DeliveryHistoryPresenter> history_;
    std::unique_ptr<RecordingsListModel> model_;
    std::optional<RecorderActivity> lastActivity_;
    std::optional<std::filesystem::path> overBadge_;
    bool overHistory_ = false;

    QLabel* count_ = nullptr;
    FilterPicker* picker_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QLabel* loading_ = nullptr;
    SelectAllButton* selectAll_ = nullptr;
    RecordingsListView* list_ = nullptr;
    PlayerPanel* playerPanel_ = nullptr;
    QWidget* barDivider_ = nullptr;
    QWidget* bar_ = nullptr;
    QLabel* hint_ = nullptr;
    QLabel* selectedCount_ = nullptr;
    theme::PrimaryButton* sendSelected_ = nullptr;
    SymbolButton* deleteSelected_ = nullptr;
    HistoryPopover* popover_ = nullptr;
    PopoverClickMonitor* monitor_ = nullptr;
    platform::Observable::Subscription librarySubscription_;
    platform::Observable::Subscription playerSubscription_;
    platform::Observable::Subscription recorderSubscription_;
    platform::Observable::Subscription historySubscription_;
};

}  // namespace bv
