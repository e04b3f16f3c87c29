// The send window while it lists where the recordings can go.
#include "app/ports/send_sheet_model.h"
#include "app/send/send_texts.h"
#include "app/views/send/send_sheet.h"
#include "app/views/send/send_sheet_parts.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/device_kind_look.h"
#include "app/views/theme/elided_label.h"
#include "app/views/theme/metrics.h"
#include "platform/text/date_text.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>

namespace bv {
namespace send_parts {

// The format is fixed to plain text because labels made here also carry device names and error
// messages. With QLabel's automatic detection a name such as "<b>Desk</b>" would lose its tags and
// turn bold; here it is shown as written.
QLabel* textLabel(const QString& text, double size, const QColor& color, QWidget* parent,
                  theme::FontWeight weight) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::systemFont(size, weight));
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, color);
    label->setPalette(colours);
    return label;
}

// Starts from textLabel() and then switches the format, so it must not be given text from a device
// or an error: an asterisk in it could be read as formatting. The callers here pass fixed
// sentences.
QLabel* markdownLabel(const QString& text, double size, const QColor& color, QWidget* parent) {
    QLabel* label = textLabel(text, size, color, parent);
    label->setTextFormat(Qt::MarkdownText);
    label->setWordWrap(true);
    // A screen reader reads a label's text as it is written: the words, without the marks.
    QTextDocument words;
    // The text is parsed a second time only to get its words: "open **Receive files**" becomes
    // "open Receive files". trimmed() drops any white space left around them.
    words.setMarkdown(text);
    label->setAccessibleName(words.toPlainText().trimmed());
    return label;
}

QWidget* spinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("spinner"));
    // Equal minimum and maximum make a QProgressBar show a busy animation instead of a percentage,
    // so no value is ever set.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(theme::sendPage::spinner);
    return bar;
}

QWidget* rule(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(theme::dividerThickness);
    // A plain QWidget does not fill its background by default; without this the divider colour in
    // the palette would have no effect and the line would not be seen.
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, theme::divider);
    line->setPalette(colours);
    return line;
}

// Keeps ids of up to six characters whole and cuts longer ones to six and an ellipsis: "abcdef"
// stays, "abcdefgh" becomes "abcdef…".
QString shortPeerId(const std::string& peerId) {
    QString id = QString::fromStdString(peerId);
    return id.size() >= 7 ? id.left(6) + QStringLiteral("…") : id;
}

// Builds the details popup without placing or showing it; the caller does both. The popup deletes
// itself when it closes, so a pointer to it must not be kept beyond that. Its parent owns it as
// well, so it also goes when the parent is destroyed.
QWidget* deviceDetails(const filedrop::DiscoveredDevice& device, QWidget* parent) {
    auto* panel = new QFrame(parent, Qt::Popup);
    panel->setObjectName(QStringLiteral("device-details"));
    panel->setProperty("bvPopover", true);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAutoFillBackground(true);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setMinimumWidth(theme::popover::minimumWidth);
    auto* grid = new QGridLayout(panel);
    int padding = theme::popover::padding;
    grid->setContentsMargins(padding, padding, padding, padding);
    grid->setHorizontalSpacing(theme::popover::columnGap);
    grid->setVerticalSpacing(theme::popover::rowGap);
    // Adds one line of the grid, the name in column 0 and the value in column 1. The value's font
    // is set after textLabel() because that has already given it the system font.
    auto add = [&](int row, const QString& name, const QString& value, const char* id) {
        grid->addWidget(textLabel(name, 11.5, theme::inkTertiary, panel), row, 0);
        auto* shown = textLabel(value, 11.5, theme::ink, panel);
        shown->setFont(theme::monoCaption());
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        shown->setObjectName(QString::fromLatin1(id));
        grid->addWidget(shown, row, 1);
    };
    add(0, QStringLiteral("Address"), QString::fromStdString(device.addressLabel()),
        "device-address");
    // A device without a peer id gets a panel with the address alone.
    if (device.peerId)
        add(1, QStringLiteral("Peer ID"), shortPeerId(*device.peerId), "device-peer-id");
    return panel;
}

}  // namespace send_parts

using send_parts::markdownLabel;
using send_parts::rule;
using send_parts::textLabel;

namespace {

// Reads the bytes as UTF-8, as QString::fromStdString() does.
QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A listed device: its kind's tile, its name and kind, a warning for another contract version,
// and "Send". Its context menu offers "Details…", which shows the address and peer id.
class DeviceRow : public QWidget {
  public:
    // The row keeps its own copy of the device, so the details can still be shown if the list it
    // was built from has changed. What "Send" does is left to the caller through onSend; the row
    // knows nothing of the model.
    DeviceRow(const filedrop::DiscoveredDevice& device, std::function<void()> onSend,
              QWidget* parent)
        : QWidget(parent), device_(device) {
        setObjectName(QStringLiteral("device-row"));
        // The kind picks the tile's symbol, the line under the name and the noun in the version
        // warning, so the three match.
        DeviceKind kind = deviceKindFromType(device.deviceType);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, theme::rowPadding, 0, theme::rowPadding);
        row->setSpacing(theme::tileGap);
        auto* tile = new theme::IconTile(qs(deviceKindSymbol(kind)), theme::TileTone::blue,
                                         theme::rowTile.size, theme::rowTile.symbol, this);
        tile->setObjectName(QStringLiteral("device-icon"));
        row->addWidget(tile);
        names_ = new QWidget(this);
        auto* block = new QVBoxLayout(names_);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(theme::titleGap);
        auto* name = textLabel(qs(device.displayName), 13.5, theme::ink, names_,
                               theme::FontWeight::semibold);
        name->setObjectName(QStringLiteral("device-name"));
        block->addWidget(name);
        block->addWidget(textLabel(qs(deviceOnNetworkText(kind)), 12, theme::inkTertiary, names_));
        // The warning only informs: the "Send" button below is created and enabled in the same way
        // with or without it.
        if (device.hasUnknownContractVersion()) {
            auto* warning = textLabel(QStringLiteral("This ") + qs(deviceKindWord(kind)) +
                                          QStringLiteral(" runs a different version of Brindlecast "
                                                         "and may not accept recordings."),
                                      11.5, theme::warn, names_);
            warning->setObjectName(QStringLiteral("device-version-warning"));
            warning->setWordWrap(true);
            block->addWidget(warning);
        }
        // The stretch gives the texts all spare width, which keeps "Send" at the right edge
        // whatever the length of the name.
        row->addWidget(names_, 1);
        row->addSpacing(theme::buttonGap);
        auto* send = new theme::PrimaryButton(QStringLiteral("Send"), true, false, this);
        send->setObjectName(QStringLiteral("send-device"));
        // The row is the context object of the connection, so the callback is dropped together
        // with the row.
        connect(send, &QAbstractButton::clicked, this, std::move(onSend));
        row->addWidget(send);
    }

    void showDetails() {
        QWidget* panel = send_parts::deviceDetails(device_, this);
        // The panel takes its final size before it is moved and shown. It is a window of its own,
        // so its position has to be in screen coordinates: the lower left corner of the name
        // block, mapped from (0, height).
        panel->adjustSize();
        QPoint below = names_->mapToGlobal(QPoint(0, names_->height()));
        panel->move(below);
        panel->show();
    }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu menu(this);
        // The details open from a later turn of the event loop, and the row may be gone by then,
        // for instance if the page was replaced. The QPointer is null in that case and nothing is
        // opened.
        QPointer<DeviceRow> self = this;
        menu.addAction(QStringLiteral("Details…"), this, [self] {
            // After the menu has closed.
            QTimer::singleShot(0, self, [self] {
                if (self) self->showDetails();
            });
        });
        menu.exec(event->globalPos());
    }

  private:
    filedrop::DiscoveredDevice device_;
    QWidget* names_ = nullptr;
};

// Takes over the texts widget, which callers create without a parent: from here on the row owns
// it. The tile is aligned to the top, so it stays beside the first line when the texts grow taller
// than the tile.
QWidget* tileRow(const QString& symbol, theme::TileTone tone, QWidget* texts, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(theme::tileGap);
    layout->addWidget(
        new theme::IconTile(symbol, tone, theme::rowTile.size, theme::rowTile.symbol, row), 0,
        Qt::AlignTop);
    texts->setParent(row);
    layout->addWidget(texts, 1);
    return row;
}

// A semibold 13.5 px title over a 12 px tertiary line, as a tile row's texts.
QWidget* titledLines(const QString& title, const QString& line) {
    // Has no parent yet, so the result has to be handed to tileRow() or another owner, or it would
    // leak.
    auto* texts = new QWidget();
    auto* lines = new QVBoxLayout(texts);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(theme::titleGap);
    lines->addWidget(textLabel(title, 13.5, theme::ink, texts, theme::FontWeight::semibold));
    lines->addWidget(textLabel(line, 12, theme::inkTertiary, texts));
    return texts;
}

QLabel* introLine(QWidget* page) {
    auto* intro = markdownLabel(
        QStringLiteral("**Direct transfer.** Recordings never pass through a cloud server."), 12.5,
        theme::inkSecondary, page);
    intro->setObjectName(QStringLiteral("send-intro"));
    return intro;
}

// After a recording was saved, the window opens with this banner above the selection.
QFrame* recordingSavedBanner(QWidget* page) {
    auto* banner = new QFrame(page);
    banner->setObjectName(QStringLiteral("recording-saved"));
    // The selector names the object because QLabel derives from QFrame: a bare "QFrame" rule would
    // draw the border around each label inside the banner too. The name in the selector has to
    // stay equal to the object name set above.
    banner->setStyleSheet(QStringLiteral("QFrame#recording-saved { background: %1; border: 1px "
                                         "solid %2; border-radius: 10px; }")
                              .arg(theme::surfaceSubtle.name(), theme::divider.name()));
    auto* inner = new QHBoxLayout(banner);
    int padding = theme::sendPage::bannerPadding;
    inner->setContentsMargins(padding, padding, padding, padding);
    inner->setSpacing(theme::tileGap);
    inner->addWidget(new theme::IconTile(QStringLiteral("checkmark"), theme::TileTone::green,
                                         theme::rowTile.size, theme::rowTile.symbol, banner),
                     0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(theme::titleGap);
    texts->addWidget(textLabel(QStringLiteral("Recording saved"), 13.5, theme::ink, banner,
                               theme::FontWeight::semibold));
    texts->addWidget(textLabel(QStringLiteral("Send to Brindlecast now or later."), 12.5,
                               theme::inkSecondary, banner));
    inner->addLayout(texts, 1);
    return banner;
}

// What is being sent: the first recording's name and its size and day, or how many more
// travel with it.
QWidget* selectionRow(const std::vector<RecordingItem>& recordings, QWidget* page) {
    auto* stripTexts = new QWidget();
    auto* stripColumn = new QVBoxLayout(stripTexts);
    stripColumn->setContentsMargins(0, 0, 0, 0);
    stripColumn->setSpacing(theme::titleGap);
    auto* first = new theme::ElidedLabel(Qt::ElideMiddle, stripTexts);
    first->setObjectName(QStringLiteral("selection-name"));
    first->setFont(theme::systemFont(13.5, theme::FontWeight::semibold));
    // An empty selection leaves both lines blank instead of reading a first element that does not
    // exist.
    first->setText(recordings.empty() ? QString() : qs(recordings.front().title));
    stripColumn->addWidget(first);
    QString detail;
    // One recording shows its size and day, joined by a dot. With several, the size and day of the
    // first would say little about the batch, so the line gives a count instead.
    if (recordings.size() == 1) {
        detail = qs(platform::byteCountText(static_cast<int64_t>(recordings.front().size)) + " · " +
                    relativeDayPhrase(recordings.front().created, currentDate()));
    } else if (recordings.size() > 1) {
        // The first recording is already named above, so it is not counted: three recordings pass
        // 2.
        detail = qs(batchedRecordingsNote(static_cast<int64_t>(recordings.size()) - 1));
    }
    auto* detailLabel = textLabel(detail, 12, theme::inkTertiary, stripTexts);
    detailLabel->setObjectName(QStringLiteral("selection-detail"));
    stripColumn->addWidget(detailLabel);
    return tileRow(QStringLiteral("music.note"), theme::TileTone::blue, stripTexts, page);
}

// Red, with a heading of its own, since it stands between other sections of the page. The message
// has no fixed length and therefore wraps.
QWidget* startErrorPanel(const std::string& error, QWidget* page) {
    auto* panel = new theme::ExplainPanel(theme::TileTone::red, page);
    panel->setObjectName(QStringLiteral("start-error"));
    panel->contentLayout()->addWidget(textLabel(QStringLiteral("Couldn’t start sending"), 14,
                                                theme::dangerText, panel,
                                                theme::FontWeight::semibold));
    auto* text = textLabel(qs(error), 12.5, theme::dangerText, panel);
    text->setWordWrap(true);
    panel->contentLayout()->addWidget(text);
    return panel;
}

// Carries only the message, because addDevices() puts the section label above it.
QWidget* discoveryErrorPanel(const std::string& error, QWidget* page) {
    auto* panel = new theme::ExplainPanel(theme::TileTone::warn, page);
    panel->setObjectName(QStringLiteral("discovery-error-panel"));
    auto* text = textLabel(qs(error), 12.5, theme::inkSecondary, panel);
    text->setObjectName(QStringLiteral("discovery-error"));
    text->setWordWrap(true);
    panel->contentLayout()->addWidget(text);
    return panel;
}

// The numbered things to check when nothing answered.
void addNetworkChecklist(theme::ExplainPanel* panel) {
    // Each entry is Markdown for markdownLabel(), so its asterisks have to come in pairs. The
    // order here is the order on screen.
    const QString checklist[] = {
        QStringLiteral("**Open Brindlecast on the other device** and keep it on screen, with "
                       "Discoverable on."),
        QStringLiteral("**Connect this computer and the other device to the same Wi-Fi network.**"),
        QStringLiteral("**Allow local network traffic on this computer:** if a firewall runs, "
                       "let it accept multicast DNS (port 5353) and the other device's "
                       "connections."),
        QStringLiteral("Guest and office Wi-Fi often keep devices from finding each other. Use "
                       "**Connect manually** with the connection code instead."),
    };
    int number = 1;
    // The numbers are counted as the lines are built, "1." to "4.", so an entry can be added or
    // moved without renumbering.
    for (const QString& item : checklist) {
        auto* line = new QHBoxLayout();
        line->setSpacing(theme::sendPage::checklistNumberGap);
        // Aligned to the top so that the number stays beside the first line of an entry that
        // wraps.
        line->addWidget(textLabel(QString::number(number++) + QStringLiteral("."), 12.5,
                                  theme::inkSecondary, panel),
                        0, Qt::AlignTop);
        line->addWidget(markdownLabel(item, 12.5, theme::inkSecondary, panel), 1);
        panel->contentLayout()->addLayout(line);
    }
}

// "Looking for devices…" with a spinner, while the search has found nothing yet.
QWidget* searchingLine(QWidget* page) {
    auto* searching = new QWidget(page);
    searching->setObjectName(QStringLiteral("looking-for-devices"));
    auto* row = new QHBoxLayout(searching);
    int padding = theme::sendPage::searchingPadding;
    row->setContentsMargins(0, padding, 0, padding);
    row->setSpacing(theme::sendPage::searchingGap);
    // The equal stretches on both sides centre the spinner and its text as one group.
    row->addStretch(1);
    row->addWidget(send_parts::spinner(searching));
    row->addWidget(
        textLabel(QStringLiteral("Looking for devices…"), 13, theme::inkSecondary, searching));
    row->addStretch(1);
    return searching;
}

// A field and its button on one line.
QHBoxLayout* fieldRow(QLineEdit* field, QWidget* button) {
    // The layout has no parent yet; the caller's addLayout() takes ownership of it. The field and
    // the button already belong to the block they are shown in.
    auto* row = new QHBoxLayout();
    row->setSpacing(theme::buttonGap);
    row->addWidget(field, 1);
    row->addWidget(button);
    return row;
}

}  // namespace

// Builds the page from the model's state at this moment and returns it without a parent, for the
// caller to own. Nothing on the page listens for later changes of the model, so showing them takes
// another build. Clicks and edits go the other way, straight to the model.
QWidget* SendSheet::discoveringContent() {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    // All gaps are added by hand. Each optional section brings its own spacing inside its
    // condition, so leaving one out does not leave a double gap behind.
    column->setSpacing(0);
    column->addWidget(introLine(page));
    column->addSpacing(theme::sectionGap);
    if (model_.context() == SendModelContext::afterRecording) {
        column->addWidget(recordingSavedBanner(page));
        column->addSpacing(theme::sectionGap);
    }
    column->addWidget(new theme::SectionLabel(qs(sendSelectionSummary(model_)), page));
    column->addSpacing(theme::labelGap);
    column->addWidget(selectionRow(model_.recordings(), page));
    column->addSpacing(theme::rowPadding);
    column->addWidget(rule(page));
    column->addSpacing(theme::sectionGap);
    // A failed start is shown on this page, above the choices, so the user can pick a target again
    // with the reason in view.
    if (const auto& error = model_.startError()) {
        column->addWidget(startErrorPanel(*error, page));
        column->addSpacing(theme::sectionGap);
    }
    if (model_.localAvailable()) {
        column->addWidget(thisComputerRow(page));
        column->addWidget(rule(page));
        column->addSpacing(theme::sectionGap);
    }
    addDevices(column, page);
    // This section is last, so its gap goes before it and not after it.
    if (model_.showsManual()) {
        column->addSpacing(theme::sendPage::manualAbove);
        manualBlock_ = manualConnection(page);
        column->addWidget(manualBlock_);
    }
    return page;
}

// Where the recordings can go on this network: the list of devices, a search still under way,
// or why nothing is listed.
void SendSheet::addDevices(QVBoxLayout* column, QWidget* page) {
    const auto& devices = model_.devices();
    const auto& discoveryError = model_.discoveryError();
    // Both explanations need an empty list. If one device is listed and an error is set as well,
    // the last branch runs and the device stays available, without the error. The error is tested
    // before foundNothing(), so it wins when both hold.
    if (devices.empty() && discoveryError) {
        // Browsing cannot work (no Avahi daemon, no network): say why instead of a search that
        // never ends or a checklist about the network. The footer keeps Connect manually.
        column->addWidget(new theme::SectionLabel(QStringLiteral("Devices on this network"), page));
        column->addSpacing(theme::labelGap);
        column->addWidget(discoveryErrorPanel(*discoveryError, page));
    } else if (devices.empty() && model_.foundNothing()) {
        // No section label here, as the panel has its own heading.
        column->addWidget(noDevicesPanel(page));
    } else {
        column->addWidget(new theme::SectionLabel(QStringLiteral("Devices on this network"), page));
        column->addSpacing(theme::labelGap);
        // With no error and no verdict yet the search is still running. The loop below then has
        // nothing to add.
        if (devices.empty()) column->addWidget(searchingLine(page));
        // Puts a rule before each row but the first, so three devices have two rules between them
        // and none at the ends.
        bool firstRow = true;
        for (const auto& device : devices) {
            if (!firstRow) column->addWidget(rule(page));
            firstRow = false;
            // The click comes long after this loop has ended, so the lambda holds a copy of the
            // device and not a reference to the loop variable.
            filedrop::DiscoveredDevice chosen = device;
            column->addWidget(new DeviceRow(
                device, [this, chosen] { model_.chooseDevice(chosen); }, page));
        }
    }
}

// "Brindlecast on this computer", which hands the recordings over on this computer.
QWidget* SendSheet::thisComputerRow(QWidget* page) {
    // Reuses tileRow() for the look and then appends the button to the layout that it made, so the
    // button ends up to the right of the texts.
    auto* texts = titledLines(QStringLiteral("Brindlecast on this computer"),
                              QStringLiteral("This computer"));
    auto* row = tileRow(QStringLiteral("laptopcomputer"), theme::TileTone::blue, texts, page);
    auto* send = new theme::PrimaryButton(QStringLiteral("Send"), true, false, row);
    send->setObjectName(QStringLiteral("send-local"));
    connect(send, &QAbstractButton::clicked, this, [this] { model_.chooseLocal(); });
    // layout() returns the base class QLayout, which has no addSpacing(); a spacer item gives the
    // same gap, and the layout takes ownership of it.
    row->layout()->addItem(new QSpacerItem(theme::buttonGap, 0));
    row->layout()->addWidget(send);
    // These are the margins of the widget, not of its layout, which tileRow() set to zero. They
    // give this row the same vertical padding as a device row.
    row->setContentsMargins(0, theme::rowPadding, 0, theme::rowPadding);
    return row;
}

// Nothing answered: what to check, and the ways to look again.
QWidget* SendSheet::noDevicesPanel(QWidget* page) {
    auto* panel = new theme::ExplainPanel(theme::TileTone::grey, page);
    panel->setObjectName(QStringLiteral("no-devices-panel"));
    auto* heading = textLabel(QStringLiteral("No devices found"), 14, theme::ink, panel,
                              theme::FontWeight::semibold);
    heading->setObjectName(QStringLiteral("no-devices"));
    panel->contentLayout()->addWidget(heading);
    // The 8 is fixed text and is not read from the model, so it has to be kept in step with the
    // time after which foundNothing() becomes true.
    auto* lead = textLabel(QStringLiteral("Nothing answered on this network after 8 seconds. "
                                          "Check these, then try again:"),
                           12.5, theme::inkSecondary, panel);
    lead->setWordWrap(true);
    panel->contentLayout()->addWidget(lead);
    addNetworkChecklist(panel);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(theme::buttonGap);
    // The callback is optional. Without one the button is left out, so there is no button that
    // would call an empty function.
    if (options_.openNetworkSettings) {
        auto* settings =
            new theme::GhostButton(QStringLiteral("Open Network Settings"), true, panel);
        settings->setObjectName(QStringLiteral("open-network-settings"));
        connect(settings, &QAbstractButton::clicked, this,
                [this] { options_.openNetworkSettings(); });
        buttons->addWidget(settings);
    }
    auto* retry = new theme::GhostButton(QStringLiteral("Try again"), true, panel);
    retry->setObjectName(QStringLiteral("retry-devices"));
    // Only asks the model to search again; this panel does not change itself.
    connect(retry, &QAbstractButton::clicked, this, [this] { model_.refreshDevices(); });
    buttons->addWidget(retry);
    buttons->addStretch(1);
    panel->contentLayout()->addSpacing(theme::buttonGap);
    panel->contentLayout()->addLayout(buttons);
    return panel;
}

// Connecting by the code (or, under Advanced, the address) the other device shows.
QWidget* SendSheet::manualConnection(QWidget* page) {
    // Offers the code first, then either the address field or the "Advanced" button that reveals
    // it, and last the error if there is one.
    auto* block = new QWidget(page);
    block->setObjectName(QStringLiteral("manual"));
    auto* lines = new QVBoxLayout(block);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    lines->addWidget(new theme::SectionLabel(QStringLiteral("Connect manually"), block));
    lines->addSpacing(theme::labelGap);
    lines->addWidget(markdownLabel(QStringLiteral("In Brindlecast on the other device, open "
                                                  "**Receive files**. Enter the code it shows."),
                                   12.5, theme::inkSecondary, block));
    lines->addSpacing(theme::sendPage::manualLeadGap);
    // The field starts with the code held by the model and reports each edit back, so a page built
    // anew shows what was typed before. Return and the "Connect" button both call
    // connectWithCode(), which gets no text passed: the model has to know the code by then.
    codeField_ = manualField(
        {QStringLiteral("Connection code"), QStringLiteral("Connection code"),
         QStringLiteral("The code Brindlecast shows under Receive files on the other device.")},
        "manual-code", model_.manualCode(),
        [this](std::string text) { model_.setManualCode(std::move(text)); },
        [this] { model_.connectWithCode(); }, block);
    auto* connectCode = new theme::PrimaryButton(QStringLiteral("Connect"), false, false, block);
    connectCode->setObjectName(QStringLiteral("manual-connect"));
    connect(connectCode, &QAbstractButton::clicked, this, [this] { model_.connectWithCode(); });
    lines->addLayout(fieldRow(codeField_, connectCode));
    // Either the address part or the button is built, never both. The button only goes one way:
    // nothing in this block hides the address again.
    if (model_.showsAdvanced()) {
        addManualAddress(lines, block);
    } else {
        lines->addSpacing(theme::labelGap);
        auto* advanced = new theme::GhostButton(QStringLiteral("Advanced"), true, block);
        advanced->setSymbol(QStringLiteral("chevron.right"));
        advanced->setObjectName(QStringLiteral("advanced-toggle"));
        // Sets the flag in the model and adds no field itself; the address part appears when this
        // block is next built.
        connect(advanced, &QAbstractButton::clicked, this,
                [this] { model_.setShowsAdvanced(true); });
        lines->addWidget(advanced, 0, Qt::AlignLeft);
    }
    // One message serves both ways of connecting, so it stands at the end, below whichever part is
    // open.
    if (const auto& error = model_.manualError()) {
        lines->addSpacing(theme::sendPage::manualErrorAbove);
        auto* text = textLabel(qs(*error), 12, theme::danger, block);
        text->setObjectName(QStringLiteral("manual-error"));
        text->setWordWrap(true);
        lines->addWidget(text);
    }
    return block;
}

// The address the other device shows under "Show address", for networks where codes fail.
void SendSheet::addManualAddress(QVBoxLayout* lines, QWidget* block) {
    // Appends to the layout it is given instead of making a widget of its own, so the code and the
    // address share one column and one error line.
    lines->addSpacing(theme::sendPage::manualAddressAbove);
    lines->addWidget(markdownLabel(QStringLiteral("Or enter the address the other device "
                                                  "shows under **Show address**."),
                                   12.5, theme::inkSecondary, block));
    lines->addSpacing(theme::sendPage::manualAddressLeadGap);
    // Works like the code field but with its own value in the model, so typing an address leaves
    // the code as it was. The placeholder shows the expected form, an IP address and a port.
    addressField_ = manualField(
        {QStringLiteral("192.168.1.42:48123"), QStringLiteral("Address"),
         QStringLiteral("The address the other device shows under Show address.")},
        "manual-address", model_.manualAddress(),
        [this](std::string text) { model_.setManualAddress(std::move(text)); },
        [this] { model_.connectToAddress(); }, block);
    auto* connectAddress = new theme::GhostButton(QStringLiteral("Connect"), false, block);
    connectAddress->setObjectName(QStringLiteral("address-connect"));
    connect(connectAddress, &QAbstractButton::clicked, this, [this] { model_.connectToAddress(); });
    lines->addLayout(fieldRow(addressField_, connectAddress));
}

// A monospaced field that tells the model each edit and connects on Return.
QLineEdit* SendSheet::manualField(const FieldWords& words, const char* id, const std::string& value,
                                  std::function<void(std::string)> set, std::function<void()> go,
                                  QWidget* block) {
    // The value goes in through the constructor, before any signal is connected, so filling the
    // field is not reported as an edit.
    auto* edit = new QLineEdit(qs(value), block);
    edit->setObjectName(QString::fromLatin1(id));
    edit->setPlaceholderText(words.placeholder);
    // Read by what it holds, not by its example; a description of its own, or a reader takes
    // the placeholder for one.
    edit->setAccessibleName(words.name);
    edit->setAccessibleDescription(words.description);
    theme::applyTextFieldBox(edit, true);
    // textEdited is sent for the user's changes but not for setText(), so code that fills the
    // field does not call the setter. The lambda copies the setter because it runs long after this
    // function has returned.
    connect(edit, &QLineEdit::textEdited, this,
            [set](const QString& text) { set(text.toStdString()); });
    // Return runs the same action as the button beside the field, and each edit has already
    // reached the model by then.
    connect(edit, &QLineEdit::returnPressed, this, go);
    return edit;
}

}  // namespace bv
