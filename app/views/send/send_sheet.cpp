/*
 * Draws the sheet that takes the user from picking a device through a running transfer to its
 * result, always from the current state of SendSheetModel. Each model change goes to modelChanged,
 * which compares a key of everything that shapes the page with the key of the page on show. A
 * different key makes rebuild replace the whole chrome, with its title, content and footer, while
 * an equal one lets liveUpdate push new values into the widgets already there. Button presses go
 * back to the model and the view follows only through its next change. Rebuilding therefore has to
 * reset the widget pointers that liveUpdate uses, and the footer remembers when its buttons last
 * changed.
 */
#include "app/views/send/send_sheet.h"

#include "app/ports/send_sheet_model.h"
#include "app/send/connection_code.h"
#include "app/send/send_texts.h"
#include "app/views/recordings/symbol_button.h"
#include "app/views/send/file_rows.h"
#include "app/views/send/send_sheet_parts.h"
#include "app/views/send/sheet_chrome.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/device_kind_look.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"
#include "platform/text/date_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>

namespace bv {

using send_parts::textLabel;

namespace {

// The text is read as UTF-8, which is how QString::fromStdString decodes it.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// Both callers test for the discovering phase first, so what this returns for that phase doesn't
// matter to them.
bool isBusy(const SendPhase& phase) {
    return !phase.isIdle();
}

}  // namespace

// The layout has to exist before rebuild, which adds the chrome to it. The subscription only
// reports later changes, so the first page is built by the explicit call at the end.
SendSheet::SendSheet(SendSheetModel& model, Options options, QWidget* parent)
    : QWidget(parent), model_(model), options_(std::move(options)) {
    setObjectName(QStringLiteral("send-sheet"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    subscription_ = model_.changes().subscribe([this] { modelChanged(); });
    // Escape is the close button: it closes the window where that button would, and does
    // nothing while the button is disabled (a transfer runs).
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // The key works wherever the focus is in the window, for example inside a text field.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, [this] {
        // The button is looked up at each key press, because every rebuild replaces the chrome and
        // the button with it.
        if (!chrome_) return;
        if (SymbolButton* close = chrome_->closeButton(); close && close->isEnabled())
            close->click();
    });
    rebuild();
}

SendSheet::~SendSheet() = default;

// Joins all state that decides which widgets exist or what their fixed texts say. Anything a page
// function reads while building must either be part of this key or be refreshed by liveUpdate,
// otherwise the page keeps showing the old value. Values that change often, such as file states,
// speed and the typed code and address, are left out on purpose of keeping the widgets: with them
// in the key, each progress step or keystroke would throw the page away.
std::string SendSheet::structureKey() const {
    const SendPhase& phase = model_.phase();
    std::string key = std::to_string(static_cast<int>(phase.kind));
    // The outcome counts only once the phase is finished. Whether it is retryable is included
    // because the footer offers different buttons for it.
    if (phase.kind == SendPhase::Kind::finished)
        key += "/" + std::to_string(static_cast<int>(phase.outcome.kind)) +
               (phase.outcome.retryable() ? "R" : "r");
    key += "|" + std::to_string(static_cast<int>(model_.context()));
    key += model_.showsManual() ? "M" : "m";
    key += model_.showsAdvanced() ? "A" : "a";
    key += model_.localAvailable() ? "L" : "l";
    key += model_.isLocalTarget() ? "T" : "t";
    key += model_.foundNothing() ? "N" : "n";
    key += "|" + model_.startError().value_or("-") + "|" + model_.manualError().value_or("-");
    // The browser's error replaces the search as soon as it comes, and goes with it.
    key += "|" + model_.discoveryError().value_or("-");
    key += "|" + model_.targetName() + "|" + std::to_string(static_cast<int>(model_.targetKind()));
    // The \x1f between the fields keeps neighbours apart: id "a" with name "bc" and id "ab" with
    // name "c" would otherwise both add "abc" and hide a change. The order of the devices counts
    // too, so a reordered list also rebuilds.
    for (const auto& device : model_.devices()) {
        key += "|d" + device.id + "\x1f" + device.displayName + "\x1f" + device.addressLabel() +
               "\x1f" + device.peerId.value_or("") + "\x1f" + device.deviceType.value_or("") +
               (device.hasUnknownContractVersion() ? "!" : "");
    }
    for (const auto& item : model_.recordings()) key += "|r" + item.url.native() + item.title;
    if (const auto& batch = model_.batch()) {
        for (const auto& file : batch->files) key += "|b" + file.name;
    }
    // Count and duration are fixed texts on the sent page, so they join the key only when a result
    // can be on show.
    if (phase.kind == SendPhase::Kind::finished) {
        key += "|" + std::to_string(model_.sentCount()) + "|" + std::to_string(model_.duration());
    }
    return key;
}

// A file's progress leaves the key equal and only updates the rows, so a press on Cancel isn't
// lost to a new button. A device that appears in the search changes the key and gets a new page.
void SendSheet::modelChanged() {
    std::string key = structureKey();
    if (key != key_) {
        rebuild();
    } else {
        liveUpdate();
    }
}

// Builds a complete new chrome for the current phase and swaps it for the old one. The order
// matters: the pointers are cleared, the page function sets those its page has, and liveUpdate
// fills them at the end.
void SendSheet::rebuild() {
    key_ = structureKey();
    // These point into the page about to be deleted. Any that the new page doesn't set must stay
    // null, since liveUpdate uses each one that isn't.
    fileRows_ = nullptr;
    codeField_ = nullptr;
    addressField_ = nullptr;
    manualBlock_ = nullptr;
    const SendPhase& phase = model_.phase();
    using Kind = SendPhase::Kind;
    using Outcome = SendOutcome::Kind;

    SheetChrome::Options options;
    options.onClose = [this] { model_.close(); };
    options.icon = qs(deviceKindSymbol(model_.targetKind()));
    QWidget* content = nullptr;
    // The outcome is read only after discovering and the busy phases are ruled out. The footer
    // tests in the same order, and the two must stay in step or a title would appear over the
    // buttons of another phase.
    if (phase.kind == Kind::discovering) {
        options.icon = QStringLiteral("laptopcomputer.and.iphone");
        options.title = QStringLiteral("Send to device");
        options.onRefresh = [this] { model_.refreshDevices(); };
        content = discoveringContent();
    } else if (isBusy(phase)) {
        options.title = QStringLiteral("Sending to ") + qs(model_.targetName());
        // This also turns off Escape, which asks the close button whether it is enabled. The
        // footer's Cancel remains as the way to stop.
        options.closeDisabled = true;
        content = progressContent();
    } else if (phase.outcome.kind == Outcome::sent) {
        options.title = QStringLiteral("Sent");
        content = sentContent();
    } else if (phase.outcome.kind == Outcome::handedOver) {
        options.title = QStringLiteral("Waiting in Brindlecast");
        content = handedOverContent();
    } else {
        options.title = phase.outcome.kind == Outcome::cancelledHere
                            ? QStringLiteral("Cancelled")
                            : QStringLiteral("Send failed");
        content = outcomeContent();
    }
    auto* chrome = new SheetChrome(std::move(options), content, footer(), this);
    if (chrome_) {
        delete layout()->replaceWidget(chrome_, chrome);  // the old chrome's item is ours
        // The deletion waits for the event loop, because this may run inside the click of a button
        // that belongs to the old chrome, and that button must outlive its own signal.
        chrome_->deleteLater();
        chrome_->hide();
    } else {
        layout()->addWidget(chrome);
    }
    chrome_ = chrome;
    chrome_->show();  // at once, not on the layout's next turn
    // File rows are created empty by the page functions, so without this call a new page would
    // show none until the next model change.
    liveUpdate();

    // The manual block scrolls into view: animated when the user opens it, 0.1 s after a page
    // that opens with it already shown.
    bool shows = phase.kind == Kind::discovering && model_.showsManual();
    // The block is copied into a local because a later rebuild resets manualBlock_. The chrome is
    // the timer's context, so the call is dropped if the chrome is destroyed first. If a device
    // turns up while the block is open, the page is rebuilt with manualShown_ already true, and
    // the scroll is repeated after 100 ms without animation.
    if (shows && manualBlock_) {
        bool animated = !manualShown_;
        QWidget* block = manualBlock_;
        SheetChrome* target = chrome_;
        QTimer::singleShot(animated ? 0 : 100, target, [target, block, animated] {
            target->scrollToBottomOf(block, animated);
        });
    }
    manualShown_ = shows;
}

// Refreshes the values that structureKey leaves out, without creating or removing page widgets.
void SendSheet::liveUpdate() {
    // Setting the text moves the cursor to the end, so it is done only when the model really
    // differs. Text the user has just typed and the model already holds is left alone.
    if (codeField_ && codeField_->text() != qs(model_.manualCode()))
        codeField_->setText(qs(model_.manualCode()));
    if (addressField_ && addressField_->text() != qs(model_.manualAddress()))
        addressField_->setText(qs(model_.manualAddress()));
    if (!fileRows_) return;
    const SendPhase& phase = model_.phase();
    // Among finished phases only the outcome page has file rows, as the sent and handed-over pages
    // create none. Finished therefore means failed or cancelled here.
    bool failed = phase.kind == SendPhase::Kind::finished;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
    // Until a batch exists the rows come from the chosen recordings. In both cases names and sizes
    // are filled from the same list in the same order, so that entry i of each describes one file.
    if (const auto& batch = model_.batch()) {
        for (const auto& file : batch->files) names.push_back(file.name);
        sizes = batch->fileSizes();
    } else {
        for (const auto& item : model_.recordings()) {
            names.push_back(item.title);
            sizes.push_back(item.size);
        }
    }
    fileRows_->setRows(names, sizes, model_.fileStates(), sendingSpeedText(model_), failed);
}

// Creates the buttons for the current phase and records whether the set changed. Because of that
// record it is more than a getter: call it once per rebuild, not to inspect the buttons.
std::vector<QWidget*> SendSheet::footer() {
    const SendPhase& phase = model_.phase();
    using Outcome = SendOutcome::Kind;
    std::vector<QWidget*> controls;
    // A press that began within the guard after the buttons changed does nothing: it was
    // meant for the button that was there before.
    auto guarded = [this](QAbstractButton* button, std::function<void()> action) {
        // One press time per button, shared by the two handlers below, which live on after this
        // lambda returns.
        auto pressedAt = std::make_shared<std::chrono::steady_clock::time_point>();
        QObject::connect(button, &QAbstractButton::pressed, this,
                         [this, pressedAt] { *pressedAt = options_.now(); });
        QObject::connect(button, &QAbstractButton::clicked, this,
                         [this, pressedAt, action = std::move(action)] {
                             // The start of the press counts, not its release. If the guard were
                             // 500 ms and the buttons changed at 10.0 s, a press at 10.3 s would
                             // be ignored even when released at 10.7 s, while one at 10.5 s would
                             // act. The change time is a member, so the guard also holds for
                             // buttons recreated by another rebuild in between.
                             if (footerChangedAt_ && *pressedAt < *footerChangedAt_ + kFooterGuard)
                                 return;
                             action();
                         });
    };
    auto ghost = [&](const QString& title, const char* id, std::function<void()> action) {
        auto* button = new theme::GhostButton(title, false);
        button->setObjectName(QString::fromLatin1(id));
        guarded(button, std::move(action));
        controls.push_back(button);
        return button;
    };
    auto primary = [&](const QString& title, const char* id, std::function<void()> action) {
        auto* button = new theme::PrimaryButton(title, false, false);
        button->setObjectName(QString::fromLatin1(id));
        guarded(button, std::move(action));
        controls.push_back(button);
    };
    if (phase.kind == SendPhase::Kind::discovering) {
        // The button goes away once the manual block is open, so the footer offers no way to fold
        // it again.
        if (!model_.showsManual()) {
            auto* toggle = ghost(QStringLiteral("Connect manually"), "manual-toggle",
                                 [this] { model_.setShowsManual(true); });
            toggle->setSymbol(QStringLiteral("chevron.right"));
        }
        ghost(model_.context() == SendModelContext::afterRecording ? QStringLiteral("Send later")
                                                                   : QStringLiteral("Cancel"),
              "close-flow", [this] { model_.close(); });
    } else if (isBusy(phase)) {
        ghost(QStringLiteral("Cancel"), "cancel-send", [this] { model_.cancel(); });
    } else if (phase.outcome.kind == Outcome::sent) {
        ghost(QStringLiteral("Send more"), "send-more", [this] { model_.sendMore(); });
        primary(QStringLiteral("Done"), "done", [this] { model_.close(); });
    } else if (phase.outcome.kind == Outcome::handedOver) {
        primary(QStringLiteral("Done"), "done", [this] { model_.close(); });
    } else if (!phase.outcome.retryable()) {
        // A recording whose key the keyring lost fails the same way however often it is tried.
        primary(QStringLiteral("Close"), "close-outcome", [this] { model_.close(); });
    } else {
        ghost(QStringLiteral("Close"), "close-outcome", [this] { model_.close(); });
        primary(QStringLiteral("Try again"), "try-again", [this] { model_.tryAgain(); });
    }
    // Object names identify the buttons, so a changed title alone doesn't start the guard. Opening
    // the manual block turns "manual-toggle, close-flow" into "close-flow" and starts it; going
    // from preparing to connecting keeps "cancel-send" and doesn't.
    QStringList names;
    for (QWidget* control : controls) names << control->objectName();
    // The first buttons of the window come with it; only a change moves one under the pointer.
    if (!footerNames_.isEmpty() && names != footerNames_) footerChangedAt_ = options_.now();
    footerNames_ = names;
    return controls;
}

// The progress view.

QWidget* SendSheet::progressContent() {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // With a local target there is no second device to keep awake, so the warning is left out.
    if (!model_.isLocalTarget()) {
        auto* warning =
            new theme::WarnBar(QStringLiteral("Keep Brindlecast open on your ") +
                                   qs(deviceKindWord(model_.targetKind())) +
                                   QStringLiteral(" and the screen unlocked until finished."),
                               page);
        warning->setObjectName(QStringLiteral("keep-open"));
        column->addWidget(warning);
        column->addSpacing(theme::sendPage::warningBelow);
    }
    std::optional<QString> line;
    switch (model_.phase().kind) {
        case SendPhase::Kind::preparing:
            line = QStringLiteral("Preparing recordings…");
            break;
        case SendPhase::Kind::connecting:
            line = QStringLiteral("Connecting to ") + qs(model_.targetName()) + QStringLiteral("…");
            break;
        case SendPhase::Kind::awaitingAccept:
            line = model_.isLocalTarget()
                       ? QStringLiteral("Waiting for Brindlecast on this computer…")
                       : QStringLiteral("Tap Accept in Brindlecast on ") + qs(model_.targetName()) +
                             QStringLiteral(".");
            break;
        // Other phases leave the line empty, and then neither spinner nor text is added; the file
        // rows alone show how far the transfer is.
        default:
            break;
    }
    if (line) {
        auto* row = new QHBoxLayout();
        row->setSpacing(theme::sendPage::phaseLineGap);
        row->addWidget(send_parts::spinner(page));
        auto* text = textLabel(*line, 12.5, theme::inkSecondary, page);
        text->setObjectName(QStringLiteral("phase-line"));
        row->addWidget(text, 1);
        column->addLayout(row);
        column->addSpacing(theme::sendPage::phaseLineBelow);
    }
    auto* summary = new theme::SectionLabel(qs(sendSelectionSummary(model_)), page);
    summary->setObjectName(QStringLiteral("selection-summary"));
    column->addWidget(summary);
    column->addSpacing(theme::sendPage::summaryBelow);
    fileRows_ = new FileRows(page);
    column->addWidget(fileRows_);
    return page;
}

// The sent, handed-over and outcome views.

QWidget* SendSheet::sentContent() {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, theme::sendPage::resultPadding, 0, 0);
    column->setSpacing(0);
    auto* tile = new theme::IconTile(QStringLiteral("checkmark"), theme::TileTone::green,
                                     theme::heroTile.size, theme::heroTile.symbol, page);
    column->addWidget(tile, 0, Qt::AlignHCenter);
    column->addSpacing(theme::sendPage::heroBelow);
    auto* headline = textLabel(qs(recordingsSentText(model_.sentCount())), 17, theme::ink, page,
                               theme::FontWeight::semibold);
    headline->setObjectName(QStringLiteral("sent-headline"));
    headline->setAlignment(Qt::AlignHCenter);
    column->addWidget(headline);
    column->addSpacing(theme::sendPage::headlineBelow);
    uint64_t total = sendTotalBytes(model_.batch(), model_.recordings());
    auto* detail = textLabel(qs(platform::byteCountText(static_cast<int64_t>(total)) + " to " +
                                model_.targetName() + " in " + durationText(model_.duration())),
                             12.5, theme::inkTertiary, page);
    detail->setObjectName(QStringLiteral("sent-detail"));
    detail->setAlignment(Qt::AlignHCenter);
    detail->setWordWrap(true);
    column->addWidget(detail);
    column->addSpacing(theme::sendPage::resultNoteAbove);
    // A typed address is no device name.
    std::optional<std::string> device;
    // The device stays empty for this computer and for a name that parses as host and port, so the
    // saved text is written without a device name.
    if (!model_.isLocalTarget() && !parseHostPort(model_.targetName()))
        device = model_.targetName();
    auto* saved = textLabel(qs(savedInMainAppText(model_.sentCount(), device)), 12.5,
                            theme::inkSecondary, page);
    saved->setObjectName(QStringLiteral("saved-in-app"));
    saved->setAlignment(Qt::AlignHCenter);
    saved->setWordWrap(true);
    column->addWidget(saved);
    return page;
}

// The count comes from the chosen recordings and not from sentCount, since nothing is shown as
// sent at this stage.
QWidget* SendSheet::handedOverContent() {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    int padding = theme::sendPage::resultPadding;
    column->setContentsMargins(0, padding, 0, padding);
    column->setSpacing(0);
    column->addWidget(new theme::IconTile(QStringLiteral("clock"), theme::TileTone::blue,
                                          theme::heroTile.size, theme::heroTile.symbol, page),
                      0, Qt::AlignHCenter);
    column->addSpacing(theme::sendPage::heroBelow);
    auto* headline =
        textLabel(qs(handedOverTitle(static_cast<int64_t>(model_.recordings().size()))), 17,
                  theme::ink, page, theme::FontWeight::semibold);
    headline->setObjectName(QStringLiteral("handed-over-headline"));
    headline->setAlignment(Qt::AlignHCenter);
    column->addWidget(headline);
    column->addSpacing(theme::sendPage::headlineBelow);
    auto* note =
        textLabel(QStringLiteral("Brindlecast adds them once you finish signing in and "
                                 "setting it up on this computer. They show as sent then."),
                  12.5, theme::inkSecondary, page);
    note->setAlignment(Qt::AlignHCenter);
    note->setWordWrap(true);
    column->addWidget(note);
    return page;
}

// Shared by failures and a cancel made here. The cancel gets grey and normal ink instead of red,
// as it is no error.
QWidget* SendSheet::outcomeContent() {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const SendOutcome& outcome = model_.phase().outcome;
    bool cancelled = outcome.kind == SendOutcome::Kind::cancelledHere;
    int64_t waiting = 0;
    // Each comparison adds 1 or 0, so three recordings of which the first and last are waiting
    // give 1 + 0 + 1 = 2.
    for (const auto& item : model_.recordings()) waiting += item.status == DeliveryStatus::waiting;
    OutcomeTexts texts =
        sendOutcomeTexts(outcome, model_.targetName(), deviceKindWord(model_.targetKind()),
                         sendTotalBytes(model_.batch(), model_.recordings()), waiting);
    auto* panel =
        new theme::ExplainPanel(cancelled ? theme::TileTone::grey : theme::TileTone::red, page);
    panel->setObjectName(QStringLiteral("outcome-panel"));
    auto* title = textLabel(qs(texts.title), 14, cancelled ? theme::ink : theme::dangerText, panel,
                            theme::FontWeight::semibold);
    title->setObjectName(QStringLiteral("outcome-title"));
    title->setWordWrap(true);
    panel->contentLayout()->addWidget(title);
    // An empty message gets no label, which would otherwise leave a blank line in the panel.
    if (!texts.message.empty()) {
        auto* message = textLabel(qs(texts.message), 12.5,
                                  cancelled ? theme::inkSecondary : theme::dangerText, panel);
        message->setObjectName(QStringLiteral("outcome-detail"));
        message->setWordWrap(true);
        panel->contentLayout()->addWidget(message);
    }
    column->addWidget(panel);
    // If the send ended before there was a batch, no rows are created; fileRows_ then stays null
    // from rebuild and liveUpdate returns early.
    if (model_.batch()) {
        column->addSpacing(theme::sendPage::outcomeFilesAbove);
        auto* summary = new theme::SectionLabel(qs(sendSelectionSummary(model_)), page);
        summary->setObjectName(QStringLiteral("selection-summary"));
        column->addWidget(summary);
        column->addSpacing(theme::sendPage::summaryBelow);
        fileRows_ = new FileRows(page);
        column->addWidget(fileRows_);
    }
    return page;
}

}  // namespace bv
