/*
 * Builds the recordings pane and keeps it in step with the library, the player, the recorder and
 * the delivery history. Their change notices arrive through subscriptions: a library change
 * reconciles the selection, copies the visible recordings into the list model and refreshes the
 * counts and buttons around it, while player and recorder changes mostly just repaint the rows.
 * Clicks take the other way, from the list and the bars to the models, whose notices then bring
 * the result back. Answers that may come late, from dialogs or the export worker, find the pane
 * through a guarded pointer.
 */
#include "app/views/recordings/recordings_pane.h"

#include "app/ports/recordings_models.h"
#include "app/send/send_flow.h"
#include "app/send/send_texts.h"
#include "app/store/library/recording_export.h"
#include "app/store/library/recording_exporter.h"
#include "app/store/library/recording_player.h"
#include "app/views/recordings/delivery_history_presenter.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/recordings/player_controls.h"
#include "app/views/recordings/recording_controls.h"
#include "app/views/recordings/recording_dialogs.h"
#include "app/views/recordings/recording_export.h"
#include "app/views/recordings/recordings_list.h"
#include "app/views/recordings/symbol_button.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace bv {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The line is a plain widget filled with the palette's Window colour; without autoFillBackground a
// child widget would not paint that colour.
QWidget* divider(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(theme::dividerThickness);
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, theme::divider);
    line->setPalette(colours);
    return line;
}

// Plain text is set here because QLabel otherwise guesses the format, and a text that looks like
// markup would be rendered as such.
QLabel* label(double size, const QColor& color, QWidget* parent,
              theme::FontWeight weight = theme::FontWeight::regular) {
    auto* text = new QLabel(parent);
    text->setTextFormat(Qt::PlainText);
    text->setFont(theme::systemFont(size, weight));
    QPalette colours = text->palette();
    colours.setColor(QPalette::WindowText, color);
    text->setPalette(colours);
    return text;
}

}  // namespace

// The history presenter is made from models_.mainThread after the argument has been moved into
// models_, so models_ has to stay declared before history_ in the class: members are initialised
// in declaration order, not in the order written here.
RecordingsPane::RecordingsPane(Models models, QWidget* parent)
    : QWidget(parent),
      models_(std::move(models)),
      history_(std::make_unique<DeliveryHistoryPresenter>(models_.mainThread)),
      model_(std::make_unique<RecordingsListModel>()) {
    exporter_ = &models_.exporter;
    setObjectName(QStringLiteral("recordings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    QWidget* headerDivider = divider(this);
    headerDivider->setObjectName(QStringLiteral("recordings-header-divider"));
    column->addWidget(headerDivider);

    // The stretch of 1 gives the body all the spare height; the header, the player panel and the
    // selection bar keep their own.
    column->addWidget(buildBody(), 1);

    playerPanel_ = new PlayerPanel(models_.library, models_.player, models_.recorder, this);
    column->addWidget(playerPanel_);
    barDivider_ = divider(this);
    column->addWidget(barDivider_);
    column->addWidget(buildSelectionBar());

    popover_ = new HistoryPopover(this);
    popover_->hoverChanged = [this](bool over) { popoverHover(over); };

    // The subscriptions wait until every widget exists, because the handlers use them without a
    // null check: refreshChrome() alone touches the header, the body, the list and the selection
    // bar.
    librarySubscription_ = models_.library.changes().subscribe([this] { libraryChanged(); });
    playerSubscription_ = models_.player.changes().subscribe([this] { playerChanged(); });
    recorderSubscription_ = models_.recorder.changes().subscribe([this] { recorderChanged(); });
    historySubscription_ = history_->changes().subscribe([this] { historyChanged(); });
    // Taken now so that the first recorder notice is compared with the state the pane started in.
    // Without it, recorderChanged() could take an old state for a new one.
    lastActivity_ = models_.recorder.activity();

    // The first reconciliation selects every recording still waiting to be sent.
    selection_.reconcile(models_.library.items(), filter_);
    // The notices tell only of changes, so the present state is put on screen by hand: first the
    // rows and the counts, then whether the player panel shows.
    rebuildList();
    playerChanged();
}

// The history subscription ends first, so nothing done during teardown can call historyChanged()
// on a pane that is going away. The click monitor holds a reference to the presenter and is
// deleted while that still exists.
RecordingsPane::~RecordingsPane() {
    historySubscription_.reset();
    delete monitor_;
    delete exportProgress_;  // a child of the window, which may outlive the pane
}

// The recordings, or the text that says why there are none.
QWidget* RecordingsPane::buildBody() {
    // The order of the pages matters: refreshChrome() chooses them by number, 0 for the empty text
    // and 1 for the list.
    body_ = new QStackedWidget(this);
    body_->addWidget(buildEmptyPage());
    body_->addWidget(buildListPage());
    return body_;
}

QWidget* RecordingsPane::buildEmptyPage() {
    // The page's layout keeps the empty text's distance from the header (a label's own contents
    // margins do not survive the stack).
    auto* emptyPage = new QWidget(body_);
    auto* emptyColumn = new QVBoxLayout(emptyPage);
    int padding = theme::recordingsPane::emptyTextPadding;
    emptyColumn->setContentsMargins(0, padding, 0, padding);
    emptyText_ = label(13, theme::inkSecondary, emptyPage);
    emptyText_->setObjectName(QStringLiteral("recordings-empty"));
    emptyText_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    emptyText_->setWordWrap(true);
    emptyColumn->addWidget(emptyText_);
    // The stretch takes the height left under the text, so the text stays near the header instead
    // of spreading over the page.
    emptyColumn->addStretch(1);
    return emptyPage;
}

// "Select all" over the list, whose rows are drawn from the selection and the player.
QWidget* RecordingsPane::buildListPage() {
    auto* listPage = new QWidget(body_);
    auto* listColumn = new QVBoxLayout(listPage);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    // Shown above the rows only while the library is being listed and some rows are already there.
    // With no rows yet, the empty page carries the same text.
    loading_ = label(12, theme::inkSecondary, listPage);
    loading_->setObjectName(QStringLiteral("recordings-loading"));
    loading_->setContentsMargins(theme::recordingsPane::loadingPadding);
    loading_->hide();
    listColumn->addWidget(loading_);
    selectAll_ = new SelectAllButton(listPage);
    // The visible recordings are worked out at the click, so the button acts on the current filter
    // and library. The rows themselves stay the same, so refreshChrome() is enough and the model
    // is left alone.
    connect(selectAll_, &QAbstractButton::clicked, this, [this] {
        selection_.selectAllPressed(
            RecordingSelection::visibleItems(models_.library.items(), filter_));
        refreshChrome();
    });
    listColumn->addWidget(selectAll_);
    listColumn->addWidget(divider(listPage));
    RecordingsListView::Actions actions;
    actions.toggle = [this](const RecordingItem& item) { toggle(item); };
    // The test is repeated here although the rows are also drawn from it (playBlocked below),
    // since play can come from the keyboard or a screen reader as well as from the button.
    actions.play = [this](const RecordingItem& item) {
        if (!playbackBlocked(models_.recorder.activity())) models_.player.toggle(item.url);
    };
    actions.menu = [this](const RecordingItem& item, const QPoint& at) { showMenu(item, at); };
    actions.rename = [this](const RecordingItem& item) { rename(item); };
    actions.exportAudio = [this](const RecordingItem& item) { exportItem(item); };
    actions.remove = [this](const RecordingItem& item) { askToDelete({item}); };
    actions.badgeHover = [this](const RecordingItem& item, bool entered) {
        badgeHover(item, entered);
    };
    list_ = new RecordingsListView(*model_, std::move(actions), listPage);
    // The delegate is given functions, not values: it asks for the selection and the player's
    // state when it needs them. A change in either therefore needs a repaint of the viewport, but
    // no change of the model.
    RowLook look;
    look.isSelected = [this](const std::filesystem::path& url) { return selection_.contains(url); };
    look.loadedUrl = [this] { return models_.player.url(); };
    look.isPlaying = [this] { return models_.player.isPlaying(); };
    look.position = [this] { return models_.player.currentTime(); };
    look.playBlocked = [this] { return playbackBlocked(models_.recorder.activity()); };
    list_->setItemDelegate(new RecordingRowDelegate(*model_, std::move(look), list_));
    listColumn->addWidget(list_, 1);
    return listPage;
}

QWidget* RecordingsPane::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("recordings-pane"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(theme::recordingsPane::barPadding);
    row->setSpacing(theme::recordingsPane::headerGap);
    auto* title = label(16, theme::ink, header, theme::FontWeight::semibold);
    title->setText(QStringLiteral("Recordings"));
    row->addWidget(title);
    count_ = label(11, theme::inkSecondary, header, theme::FontWeight::semibold);
    count_->setObjectName(QStringLiteral("recordings-count"));
    count_->setAlignment(Qt::AlignCenter);
    // The minimum size keeps the badge from shrinking around a single digit; a longer number
    // widens it, with 6 px of padding on each side.
    count_->setMinimumSize(theme::recordingsPane::countBadge);
    count_->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 10px;"
                                         " padding: 0 6px; color: %2; }")
                              .arg(theme::surfaceMuted.name(), theme::inkSecondary.name()));
    row->addWidget(count_);
    row->addStretch(1);
    // The stretch pushes the picker to the right edge but can shrink to nothing in a narrow
    // window; this fixed gap then still parts it from the count.
    row->addSpacing(theme::buttonGap);
    picker_ = new FilterPicker(header);
    // setFilter() sets the picker in turn. Should the picker report that as a change, the equality
    // test at the top of setFilter() ends the round.
    picker_->changed = [this](RecordingFilter filter) { setFilter(filter); };
    row->addWidget(picker_);
    return header;
}

// The hint and the controls for a selection share this one row. All are created here, and
// refreshChrome() decides which of them show.
QWidget* RecordingsPane::buildSelectionBar() {
    bar_ = new QWidget(this);
    bar_->setObjectName(QStringLiteral("selection-bar"));
    // The hint and the buttons differ in height; the minimum keeps the bar from dropping below its
    // set height when one gives way to the other.
    bar_->setMinimumHeight(theme::recordingsPane::selectionBarHeight);
    auto* row = new QHBoxLayout(bar_);
    row->setContentsMargins(theme::recordingsPane::barPadding);
    row->setSpacing(theme::recordingsPane::selectionBarGap);
    hint_ = label(12.5, theme::inkTertiary, bar_);
    hint_->setObjectName(QStringLiteral("select-hint"));
    hint_->setText(QStringLiteral("Select one or more recordings to send."));
    row->addWidget(hint_);
    selectedCount_ = label(12.5, theme::inkSecondary, bar_);
    selectedCount_->setObjectName(QStringLiteral("selected-count"));
    row->addWidget(selectedCount_);
    sendSelected_ = new theme::PrimaryButton(QString(), false, false, bar_);
    sendSelected_->setSymbol(QStringLiteral("paperplane"));
    sendSelected_->setObjectName(QStringLiteral("send-selected"));
    // The selection is read at the click, not when the button was last drawn, and an empty one
    // does nothing.
    connect(sendSelected_, &QAbstractButton::clicked, this, [this] {
        auto chosen = selectedItems();
        if (!chosen.empty()) models_.send.present(chosen, SendModelContext::manual);
    });
    row->addWidget(sendSelected_);
    row->addStretch(1);
    deleteSelected_ = new SymbolButton(QStringLiteral("trash"), theme::recordingsPane::deleteSymbol,
                                       theme::toolButton, theme::inkTertiary, bar_);
    deleteSelected_->setObjectName(QStringLiteral("delete-selected"));
    connect(deleteSelected_, &QAbstractButton::clicked, this, [this] {
        auto chosen = selectedItems();
        if (!chosen.empty()) askToDelete(std::move(chosen));
    });
    row->addWidget(deleteSelected_);
    return bar_;
}

// Only visible recordings are considered, so a recording the filter hides is neither sent nor
// deleted from the bar, even if it is still marked. The result holds copies, which stay valid when
// the library changes.
std::vector<RecordingItem> RecordingsPane::selectedItems() const {
    return selection_.selectedItems(
        RecordingSelection::visibleItems(models_.library.items(), filter_));
}

// filter_ has to change before the selection and the list are brought up to date, because both
// work from the new value. Choosing the current filter again returns early and leaves the
// selection as it is.
void RecordingsPane::setFilter(RecordingFilter filter) {
    if (filter == filter_) return;
    filter_ = filter;
    picker_->setFilter(filter);
    selection_.filterChanged(models_.library.items(), filter_);
    rebuildList();
}

// The selection is reconciled before the list is rebuilt, since rebuildList() ends by counting the
// selected rows and would otherwise count from the old state.
void RecordingsPane::libraryChanged() {
    selection_.reconcile(models_.library.items(), filter_);
    rebuildList();
    // The recording played, or being read to be played, has gone from the library: stop.
    const auto& loaded = models_.player.url() ? models_.player.url() : models_.player.loadingUrl();
    // The search runs over the whole library, not the visible rows: a recording that the filter
    // merely hides goes on playing.
    if (loaded) {
        bool present = false;
        for (const auto& item : models_.library.items()) {
            if (item.url == *loaded) {
                present = true;
                break;
            }
        }
        if (!present) models_.player.stop();
    }
}

// visibleItems() gives pointers, and the rows are copied from them, so the model owns its items
// and holds nothing that points into the library.
void RecordingsPane::rebuildList() {
    auto visible = RecordingSelection::visibleItems(models_.library.items(), filter_);
    std::vector<RecordingItem> rows;
    rows.reserve(visible.size());
    for (const auto* item : visible) rows.push_back(*item);
    model_->setItems(std::move(rows));
    refreshChrome();
}

// Works out everything around the rows afresh from the library, the filter and the selection, and
// keeps no state of its own, so it may be called after any change. It leaves the model alone; when
// the rows themselves change, rebuildList() is the one to call.
void RecordingsPane::refreshChrome() {
    auto visible = RecordingSelection::visibleItems(models_.library.items(), filter_);
    int count = static_cast<int>(visible.size());
    count_->setText(QString::number(count));
    bool empty = visible.empty();
    // While the library is still being listed, nothing is said about what it holds.
    const bool listing = models_.library.isListing();
    const QString loading =
        listing ? qs(recordingsLoadingText(models_.library.items().size())) : QString();
    // The text depends on whether the library is empty or only the filter leaves nothing. With
    // three recordings, all sent, the unsent filter gives "Every recording has been sent."; with
    // no recordings at all, each filter gives the first text.
    if (empty) {
        const char* text = "No recordings yet. Finished recordings appear here.";
        if (!models_.library.items().empty() && filter_ == RecordingFilter::unsent)
            text = "Every recording has been sent.";
        if (!models_.library.items().empty() && filter_ == RecordingFilter::sent)
            text = "No recordings have been sent yet.";
        emptyText_->setText(listing ? loading : QString::fromUtf8(text));
    }
    loading_->setVisible(listing && !empty);
    if (listing && !empty) loading_->setText(loading);
    body_->setCurrentIndex(empty ? 0 : 1);
    selectAll_->setContent(selection_.selectAllState(visible), count);
    // With no rows there is nothing to select, so the bar and the line above it go too.
    barDivider_->setVisible(!empty);
    bar_->setVisible(!empty);

    int64_t n = 0;
    // contains() adds 1 or 0: with five visible rows, two of them selected, n is 2 and the bar
    // reads "2 selected". Selected recordings that are not visible are not counted, in line with
    // selectedItems().
    for (const auto* item : visible) n += selection_.contains(item->url);
    // At zero the old texts are left in place, as the widgets that carry them are hidden below.
    if (n > 0) {
        selectedCount_->setText(QString::number(n) + QStringLiteral(" selected"));
        sendSelected_->setText(qs(sendButtonTitle(n)));
        QString remove = qs(deleteButtonTitle(n));
        deleteSelected_->setToolTip(remove);
        deleteSelected_->setAccessibleName(remove);
    }
    // What goes is hidden before what comes is shown. Each change lays the window out at once,
    // and a bar holding the hint and the selection's controls together, even for that moment,
    // is wider than the window: the window would grow to it and stay so.
    const std::pair<QWidget*, bool> parts[] = {
        {hint_, n == 0}, {selectedCount_, n > 0}, {sendSelected_, n > 0}, {deleteSelected_, n > 0}};
    for (const auto& [part, shown] : parts)
        if (!shown) part->setVisible(false);
    for (const auto& [part, shown] : parts)
        if (shown) part->setVisible(true);
    // The check boxes are drawn from the selection, which the model knows nothing of, so no model
    // signal would redraw them.
    list_->viewport()->update();
}

void RecordingsPane::playerChanged() {
    playerPanel_->setVisible(models_.player.url().has_value());
    // The text is copied before the error is cleared, since the reference may point at the value
    // being cleared. Clearing comes before showing, so a notice that arrives while the message is
    // up finds no error and does not show it twice.
    if (const auto& error = models_.player.errorMessage()) {
        std::string text = *error;
        models_.player.setErrorMessage(std::nullopt);
        if (models_.showError) models_.showError(text);
    }
    list_->viewport()->update();
}

void RecordingsPane::recorderChanged() {
    RecorderActivity now = models_.recorder.activity();
    // Pauses only on the step into starting. A second notice with the same activity leaves the
    // player alone.
    if (now != lastActivity_ && now == RecorderActivity::starting) models_.player.pause();
    lastActivity_ = now;
    // Whether the play buttons are blocked follows from the recorder's activity, so each notice
    // repaints the rows.
    list_->viewport()->update();
}

void RecordingsPane::toggle(const RecordingItem& item) {
    selection_.toggle(item);
    refreshChrome();
}

// Looks among the model's rows, so a recording hidden by the filter gives null just as a removed
// one does. The pointer leads into the model and holds only until the next setItems().
const RecordingItem* RecordingsPane::visibleItem(const std::filesystem::path& url) const {
    for (const auto& item : model_->items()) {
        if (item.url == url) return &item;
    }
    return nullptr;
}

// The answer may come after the rows have been replaced or the pane has gone. So the path is
// copied, the item reference is not kept, and the pane is checked before use. An answer without a
// title renames nothing.
void RecordingsPane::rename(const RecordingItem& item) {
    QPointer<RecordingsPane> self = this;
    std::filesystem::path url = item.url;
    models_.dialogs.askTitle(window(), qs(item.title), qs(item.defaultTitle),
                             [self, url](std::optional<QString> title) {
                                 if (self && title)
                                     self->models_.library.rename(url, title->toStdString());
                             });
}

void RecordingsPane::exportItem(const RecordingItem& item) {
    // One export at a time: asking again brings the one under way forward.
    if (exporter_->isRunning()) {
        if (exportProgress_) {
            exportProgress_->show();
            exportProgress_->raise();
            exportProgress_->activateWindow();
        }
        return;
    }
    // No path chosen means no export; this returns before a dialog is made or the exporter is
    // started.
    auto target = models_.dialogs.chooseExportPath(window(), qs(suggestedExportName(item)),
                                                   qs(item.pathExtension));
    if (!target) return;
    // The file is written on a worker, however slow the disk; the window shows how far it got
    // once that takes a while, and stays free to record meanwhile (the dialog is not modal).
    auto* progress =
        new QProgressDialog(QString(), QStringLiteral("Cancel"), 0, kExportProgressSteps, window());
    progress->setObjectName(QStringLiteral("export-progress"));
    // The dialog gets a label of its own because its built-in one offers no way to set the text
    // format. setLabel() hands ownership to the dialog.
    auto* text = new QLabel(qs(exportProgressText(item)), progress);
    text->setTextFormat(Qt::PlainText);  // a title is the user's text, never markup
    progress->setLabel(text);
    progress->setWindowTitle(QStringLiteral("Export"));
    progress->setWindowModality(Qt::NonModal);
    // Left on, these two would reset and hide the dialog as soon as the last step is reached,
    // which can be before the export has reported its end. exportEnded() removes it instead.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(kExportProgressDelayMs);
    // The dialog's own timer, started when it was made, keeps its default of seconds: on a disk
    // that takes that long to answer a first write, nothing would show meanwhile.
    auto* showing = new QTimer(progress);
    showing->setSingleShot(true);
    showing->setTimerType(Qt::PreciseTimer);
    // The timer is a child of the dialog and the dialog is the connection's context, so neither
    // outlives it. The test covers a cancel that comes before the delay is over: the dialog must
    // not appear then.
    connect(showing, &QTimer::timeout, progress, [progress] {
        if (!progress->wasCanceled()) progress->show();
    });
    showing->start(kExportProgressDelayMs);
    exportProgress_ = progress;
    RecordingExporter* exporter = exporter_;
    // QProgressDialog emits canceled when its window is closed as well as for the button, so both
    // ways stop the export.
    connect(progress, &QProgressDialog::canceled, this, [exporter] { exporter->cancel(); });
    QPointer<RecordingsPane> self = this;
    RecordingExporter::Callbacks callbacks;
    callbacks.progress = [progress = QPointer<QProgressDialog>(progress)](uint64_t written,
                                                                          uint64_t total) {
        // A total of zero would divide by zero and is skipped. Multiplying before dividing keeps
        // the integer result useful: 50 of 200 bytes gives a quarter of the steps, while 50 / 200
        // on its own would give 0.
        if (progress && total > 0 && !progress->wasCanceled())
            progress->setValue(static_cast<int>(written * kExportProgressSteps / total));
    };
    // The path is captured by value, since the local target is gone by the time the export ends,
    // and a pane destroyed meanwhile is simply not told.
    callbacks.done = [self, target = *target](const std::optional<std::string>& error) {
        if (self) self->exportEnded(error, target);
    };
    exporter_->start(item, std::filesystem::path(target->toStdString()), std::move(callbacks));
}

// Cancelling reaches this point as an error too, told apart only by its text, so that comparison
// has to come before the failure message. No error at all means the file was written.
void RecordingsPane::exportEnded(const std::optional<std::string>& error, const QString& target) {
    // The progress dialog goes first, whatever the outcome, so it does not stand beside the
    // message that follows.
    delete exportProgress_;
    // The user's own Cancel: the dialog closed then, and there is nothing more to tell.
    if (error && *error == exportCancelledText()) return;
    if (error) {
        if (models_.showError) models_.showError(exportFailureText(*error));
        return;
    }
    models_.dialogs.showExported(window(), target);
}

// Counts the recordings still waiting so that the question can mention them: three items with one
// waiting pass 3 and 1. The first title is read as well, which the empty check above makes valid.
// Nothing is removed until the answer is yes, and only the paths are kept for it.
void RecordingsPane::askToDelete(std::vector<RecordingItem> items) {
    if (items.empty()) return;
    auto count = static_cast<int64_t>(items.size());
    int64_t unsent = 0;
    std::vector<std::filesystem::path> urls;
    for (const auto& item : items) {
        if (item.status == DeliveryStatus::waiting) ++unsent;
        urls.push_back(item.url);
    }
    QPointer<RecordingsPane> self = this;
    models_.dialogs.confirmDelete(window(), qs(deleteConfirmationTitle(count)),
                                  qs(deleteConfirmationMessage(count, items.front().title, unsent)),
                                  [self, urls](bool confirmed) {
                                      if (self && confirmed) self->models_.library.remove(urls);
                                  });
}

void RecordingsPane::showDetails(const RecordingItem& item) {
    std::filesystem::path url = item.url;
    // Waits for the next pass of the event loop, so the menu entry's own handling is done before
    // the history opens. With the pane as context, the call is dropped if the pane goes first.
    QTimer::singleShot(0, this, [this, url] {
        history_->showDetails(url);
        // The monitor is made once, the first time the presenter asks for it, and kept until the
        // pane is destroyed.
        if (!monitor_ && history_->wantsClickMonitor()) {
            monitor_ = new PopoverClickMonitor(*history_, nullptr);
            // A click that dismisses the popover also clears the hover flag, which would otherwise
            // still count as the pointer resting on it. The presenter is told only if something is
            // still shown.
            monitor_->dismissed = [this] {
                overHistory_ = false;
                if (history_->shown()) history_->popoverClosed(*history_->shown());
            };
        }
    });
}

void RecordingsPane::showMenu(const RecordingItem& item, const QPoint& at) {
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("recording-menu"));
    // exec() runs an event loop of its own, in which the library can change and replace the rows
    // that the reference leads into. The entries therefore work on this copy.
    RecordingItem chosen = item;
    addRecordingActions(
        menu, [this, chosen] { rename(chosen); }, [this, chosen] { showDetails(chosen); },
        [this, chosen] { exportItem(chosen); }, [this, chosen] { askToDelete({chosen}); });
    menu.exec(at);
}

// Leaving clears the mark only if it still belongs to this recording. If the pointer enters badge
// B before A's leave is reported, the mark is already B and A's leave does not wipe it.
void RecordingsPane::badgeHover(const RecordingItem& item, bool entered) {
    if (entered) {
        overBadge_ = item.url;
    } else if (overBadge_ == item.url) {
        overBadge_.reset();
    }
    updateHover(item.url);
}

void RecordingsPane::popoverHover(bool over) {
    overHistory_ = over;
    // The popover does not say which recording it belongs to, so the presenter's current one is
    // used; with none shown there is nothing to update.
    if (history_->shown()) updateHover(*history_->shown());
}

// The badge and the popover count as one area for the recording, so moving from one to the other
// need not end the hover. A badge counts only when its recording is visible and has deliveries to
// list.
void RecordingsPane::updateHover(const std::filesystem::path& url) {
    const RecordingItem* item = visibleItem(url);
    bool onBadge = overBadge_ == url && item && !item->deliveries.empty();
    bool onPopover = overHistory_ && history_->shown() == url;
    history_->setHovering(onBadge || onPopover, url);
}

void RecordingsPane::historyChanged() {
    const auto& shown = history_->shown();
    const RecordingItem* item = shown ? visibleItem(*shown) : nullptr;
    // Covers both nothing to show and a shown recording that is no longer among the visible rows.
    // The flag is cleared by hand, so a hidden popover cannot go on counting as hovered.
    if (!item) {
        overHistory_ = false;
        popover_->hide();
        return;
    }
    popover_->setContent(*item, history_->detailed());
    // If the row is scrolled out of view there is no badge to hang from; a 1 by 1 point at the
    // list's top edge, half the pane's width along, stands in. In a pane 400 wide that is x = 200.
    auto badge = list_->globalBadgeRect(item->url);
    popover_->placeBelow(badge ? *badge
                               : QRect(list_->mapToGlobal(QPoint(width() / 2, 0)), QSize(1, 1)));
    popover_->show();
}

}  // namespace bv
