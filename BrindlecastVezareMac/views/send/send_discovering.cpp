// The send window while it lists where the recordings can go.
#include "BrindlecastVezareMac/send/send_texts.h"
#include "BrindlecastVezareMac/views/send/device_kind_look.h"
#include "BrindlecastVezareMac/views/send/send_sheet.h"
#include "BrindlecastVezareMac/views/send/send_sheet_model.h"
#include "BrindlecastVezareMac/views/send/send_sheet_parts.h"
#include "BrindlecastVezareMac/views/theme/buttons.h"
#include "BrindlecastVezareMac/views/theme/components.h"
#include "BrindlecastVezareMac/views/theme/elided_label.h"
#include "platform/date_text.h"

#include <QContextMenuEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace bv {
namespace send_parts {

// Builds one page of the send window from the model's state at the moment of the call. Small
// helpers make the labels, lines and tiles, DeviceRow shows one found device, and
// discoveringContent() stacks them in a column from the selected recordings down to manual
// connection. Data flows from the model into the widgets while the page is built; clicks and
// typing flow back through calls on the model, and nothing here alters a finished page when the
// model changes. The widgets belong to their Qt parents, and the page itself is handed to the
// caller without one.
QLabel* textLabel(const QString& text, double size, const QColor& color, QWidget* parent,
                  theme::FontWeight weight) {
    auto* label = new QLabel(text, parent);
    // QLabel would otherwise guess the format, and a device name or error text that looks like
    // markup would be rendered instead of shown as it is.
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::systemFont(size, weight));
    // The palette is a copy, so the changed colour takes effect only through setPalette(). Going
    // through the palette also leaves the label without a style sheet of its own.
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, color);
    label->setPalette(colours);
    return label;
}

// Starts from a plain label and switches the format afterwards. The texts passed to it in this
// file are fixed ones; device names and error texts go through textLabel(), so that asterisks in
// them stay asterisks.
QLabel* markdownLabel(const QString& text, double size, const QColor& color, QWidget* parent) {
    QLabel* label = textLabel(text, size, color, parent);
    label->setTextFormat(Qt::MarkdownText);
    label->setWordWrap(true);
    return label;
}

QWidget* spinner(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("spinner"));
    // An empty range from 0 to 0 makes a QProgressBar show a busy indicator instead of a share
    // done.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(16, 6);
    return bar;
}

QWidget* rule(QWidget* parent) {
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    // A plain child widget doesn't fill its own background by default; without this the line would
    // be invisible whatever the palette says.
    line->setAutoFillBackground(true);
    QPalette colours = line->palette();
    colours.setColor(QPalette::Window, theme::divider);
    line->setPalette(colours);
    return line;
}

// Cuts only where something is saved: seven characters such as "abcdefg" become "abcdef…", while
// an id of six or fewer is shown whole.
QString shortPeerId(const std::string& peerId) {
    QString id = QString::fromStdString(peerId);
    return id.size() >= 7 ? id.left(6) + QStringLiteral("…") : id;
}

// Returns the panel hidden; the caller sizes, places and shows it. As a popup it closes on a click
// outside, and WA_DeleteOnClose then deletes it, so a pointer to it must not be kept past that.
QWidget* deviceDetails(const filedrop::DiscoveredDevice& device, QWidget* parent) {
    auto* panel = new QFrame(parent, Qt::Popup);
    panel->setObjectName(QStringLiteral("device-details"));
    panel->setProperty("bvPopover", true);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAutoFillBackground(true);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setMinimumWidth(200);
    auto* grid = new QGridLayout(panel);
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    // Adds one row of name and value. It captures by reference, which is fine because it is called
    // only before this function returns.
    auto add = [&](int row, const QString& name, const QString& value, const char* id) {
        grid->addWidget(textLabel(name, 11.5, theme::inkTertiary, panel), row, 0);
        auto* shown = textLabel(value, 11.5, theme::ink, panel);
        // textLabel() sets the system font first; the next line replaces it with the monospaced
        // one.
        shown->setFont(theme::monoCaption());
        // Lets the user copy the value. For the peer id that is the shortened form, since the
        // label holds nothing more.
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        shown->setObjectName(QString::fromLatin1(id));
        grid->addWidget(shown, row, 1);
    };
    add(0, QStringLiteral("Address"), QString::fromStdString(device.addressLabel()),
        "device-address");
    // A device may come without a peer id, and then the panel has just the address row.
    if (device.peerId)
        add(1, QStringLiteral("Peer ID"), shortPeerId(*device.peerId), "device-peer-id");
    return panel;
}

}  // namespace send_parts

using send_parts::markdownLabel;
using send_parts::rule;
using send_parts::textLabel;

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A listed device: its kind's tile, its name and kind, a warning for another contract version,
// and "Send". Its context menu offers "Details…", which shows the address and peer id.
class DeviceRow : public QWidget {
  public:
    DeviceRow(const filedrop::DiscoveredDevice& device, std::function<void()> onSend,
              QWidget* parent)
        : QWidget(parent), device_(device) {
        setObjectName(QStringLiteral("device-row"));
        DeviceKind kind = deviceKindFromType(device.deviceType);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 11, 0, 11);
        row->setSpacing(11);
        auto* tile =
            new theme::IconTile(qs(deviceKindSymbol(kind)), theme::TileTone::blue, 34, 15, this);
        tile->setObjectName(QStringLiteral("device-icon"));
        row->addWidget(tile);
        // Kept as a member because showDetails() places its panel below this block. The block
        // belongs to the row.
        names_ = new QWidget(this);
        auto* block = new QVBoxLayout(names_);
        block->setContentsMargins(0, 0, 0, 0);
        block->setSpacing(3);
        auto* name = textLabel(qs(device.displayName), 13.5, theme::ink, names_,
                               theme::FontWeight::semibold);
        name->setObjectName(QStringLiteral("device-name"));
        block->addWidget(name);
        block->addWidget(textLabel(qs(deviceOnNetworkText(kind)), 12, theme::inkTertiary, names_));
        // The warning only informs: the "Send" button is added below in either case.
        if (device.hasUnknownContractVersion()) {
            auto* warning = textLabel(QStringLiteral("This ") + qs(deviceKindWord(kind)) +
                                          QStringLiteral(" runs a different version of Brindlecast "
                                                         "and may not accept recordings."),
                                      11.5, theme::warn, names_);
            warning->setObjectName(QStringLiteral("device-version-warning"));
            warning->setWordWrap(true);
            block->addWidget(warning);
        }
        // The names take all the spare width, which pushes the button to the right edge and keeps
        // it in the same place from row to row.
        row->addWidget(names_, 1);
        row->addSpacing(8);
        auto* send = new theme::PrimaryButton(QStringLiteral("Send"), true, false, this);
        send->setObjectName(QStringLiteral("send-device"));
        // With the row as context the connection ends when the row is destroyed. This is the last
        // use of onSend, so it can be moved from.
        connect(send, &QAbstractButton::clicked, this, std::move(onSend));
        row->addWidget(send);
    }

    void showDetails() {
        QWidget* panel = send_parts::deviceDetails(device_, this);
        // The panel hasn't been shown yet, so it is brought to the size its layout asks for before
        // it is placed.
        panel->adjustSize();
        // A popup is a window of its own and is placed in global coordinates; this point is the
        // lower left corner of the names.
        QPoint below = names_->mapToGlobal(QPoint(0, names_->height()));
        panel->move(below);
        panel->show();
    }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu menu(this);
        // The details open on a later turn of the event loop, and the row may have been destroyed
        // with its page by then. QPointer turns null in that case, and the panel isn't opened.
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
    // A copy, since the details can be asked for after the model's list of devices has changed.
    filedrop::DiscoveredDevice device_;
    QWidget* names_ = nullptr;
};

// Takes over the texts widget, which callers create without a parent. The tile is aligned to the
// top so that it stays level with the first line when the texts grow taller than it.
QWidget* tileRow(const QString& symbol, theme::TileTone tone, QWidget* texts, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(11);
    layout->addWidget(new theme::IconTile(symbol, tone, 34, 15, row), 0, Qt::AlignTop);
    texts->setParent(row);
    layout->addWidget(texts, 1);
    return row;
}

}  // namespace

// Reads the model from top to bottom and leaves out the parts that don't apply, each with the
// spacing that belongs to it. The caller takes ownership of the page. codeField_, addressField_
// and manualBlock_ are set only in the branches that build those widgets.
QWidget* SendSheet::discoveringContent() {
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* intro = markdownLabel(
        QStringLiteral("**Direct transfer.** Recordings never pass through a cloud server."), 12.5,
        theme::inkSecondary, page);
    intro->setObjectName(QStringLiteral("send-intro"));
    column->addWidget(intro);
    column->addSpacing(18);

    if (model_.context() == SendModelContext::afterRecording) {
        auto* banner = new QFrame(page);
        banner->setObjectName(QStringLiteral("recording-saved"));
        // The selector names this one frame. Without it the border and background would also apply
        // to the labels and the tile inside, because a style sheet reaches a widget's children.
        banner->setStyleSheet(QStringLiteral("QFrame#recording-saved { background: %1; border: 1px "
                                             "solid %2; border-radius: 10px; }")
                                  .arg(theme::surfaceSubtle.name(), theme::divider.name()));
        auto* inner = new QHBoxLayout(banner);
        inner->setContentsMargins(13, 13, 13, 13);
        inner->setSpacing(11);
        inner->addWidget(new theme::IconTile(QStringLiteral("checkmark"), theme::TileTone::green,
                                             34, 15, banner),
                         0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(3);
        texts->addWidget(textLabel(QStringLiteral("Recording saved"), 13.5, theme::ink, banner,
                                   theme::FontWeight::semibold));
        texts->addWidget(textLabel(QStringLiteral("Send to Brindlecast now or later."), 12.5,
                                   theme::inkSecondary, banner));
        inner->addLayout(texts, 1);
        column->addWidget(banner);
        column->addSpacing(18);
    }

    // The selection strip.
    column->addWidget(new theme::SectionLabel(qs(sendSelectionSummary(model_)), page));
    column->addSpacing(10);
    const auto& recordings = model_.recordings();
    auto* stripTexts = new QWidget();
    auto* stripColumn = new QVBoxLayout(stripTexts);
    stripColumn->setContentsMargins(0, 0, 0, 0);
    stripColumn->setSpacing(3);
    // Cutting in the middle keeps both ends of a long title readable, including a number such as
    // "(2)" that tells two recordings of the same minute apart.
    auto* first = new theme::ElidedLabel(Qt::ElideMiddle, stripTexts);
    first->setObjectName(QStringLiteral("selection-name"));
    first->setFont(theme::systemFont(13.5, theme::FontWeight::semibold));
    // front() on an empty list is undefined, so an empty selection gives an empty name.
    first->setText(recordings.empty() ? QString() : qs(recordings.front().title));
    stripColumn->addWidget(first);
    QString detail;
    // One recording shows its size and day. With more, the first is already named above, so the
    // note counts the rest: three recordings pass 2. With none the line stays blank.
    if (recordings.size() == 1) {
        detail = qs(platform::byteCountText(static_cast<int64_t>(recordings.front().size)) + " · " +
                    relativeDayPhrase(recordings.front().created, currentDate()));
    } else if (recordings.size() > 1) {
        detail = qs(batchedRecordingsNote(static_cast<int64_t>(recordings.size()) - 1));
    }
    auto* detailLabel = textLabel(detail, 12, theme::inkTertiary, stripTexts);
    detailLabel->setObjectName(QStringLiteral("selection-detail"));
    stripColumn->addWidget(detailLabel);
    column->addWidget(
        tileRow(QStringLiteral("music.note"), theme::TileTone::blue, stripTexts, page));
    column->addSpacing(11);
    column->addWidget(rule(page));
    column->addSpacing(18);

    // The error appears above the list of targets, and the targets remain below it, so another
    // attempt can be made from the same page.
    if (const auto& error = model_.startError()) {
        auto* panel = new theme::ExplainPanel(theme::TileTone::red, page);
        panel->setObjectName(QStringLiteral("start-error"));
        panel->contentLayout()->addWidget(textLabel(QStringLiteral("Couldn’t start sending"), 14,
                                                    theme::dangerText, panel,
                                                    theme::FontWeight::semibold));
        auto* text = textLabel(qs(*error), 12.5, theme::dangerText, panel);
        text->setWordWrap(true);
        panel->contentLayout()->addWidget(text);
        column->addWidget(panel);
        column->addSpacing(18);
    }

    if (model_.localAvailable()) {
        // Created without a parent because tileRow() gives it one.
        auto* texts = new QWidget();
        auto* lines = new QVBoxLayout(texts);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(3);
        lines->addWidget(textLabel(QStringLiteral("Brindlecast on this computer"), 13.5, theme::ink,
                                   texts, theme::FontWeight::semibold));
        lines->addWidget(textLabel(QStringLiteral("This computer"), 12, theme::inkTertiary, texts));
        auto* row = tileRow(QStringLiteral("laptopcomputer"), theme::TileTone::blue, texts, page);
        auto* send = new theme::PrimaryButton(QStringLiteral("Send"), true, false, row);
        send->setObjectName(QStringLiteral("send-local"));
        connect(send, &QAbstractButton::clicked, this, [this] { model_.chooseLocal(); });
        // layout() returns the base QLayout, which has no addSpacing(), so the gap is added as an
        // item; the layout takes ownership of it.
        row->layout()->addItem(new QSpacerItem(8, 0));
        row->layout()->addWidget(send);
        // The layout made by tileRow() has no margins. These give the row the same height above
        // and below as a DeviceRow.
        row->setContentsMargins(0, 11, 0, 11);
        column->addWidget(row);
        column->addWidget(rule(page));
        column->addSpacing(18);
    }

    // Four cases in order of precedence: an error, a search that ended with nothing, a search
    // still running, and the list. The first two need an empty list, so devices already found stay
    // on screen even if discovery reports an error later.
    const auto& devices = model_.devices();
    const auto& discoveryError = model_.discoveryError();
    if (devices.empty() && discoveryError) {
        // Browsing cannot work (no Avahi daemon, no network): say why instead of a search that
        // never ends or a checklist about the network. The footer keeps Connect manually.
        column->addWidget(new theme::SectionLabel(QStringLiteral("Devices on this network"), page));
        column->addSpacing(10);
        auto* panel = new theme::ExplainPanel(theme::TileTone::warn, page);
        panel->setObjectName(QStringLiteral("discovery-error-panel"));
        auto* text = textLabel(qs(*discoveryError), 12.5, theme::inkSecondary, panel);
        text->setObjectName(QStringLiteral("discovery-error"));
        text->setWordWrap(true);
        panel->contentLayout()->addWidget(text);
        column->addWidget(panel);
    } else if (devices.empty() && model_.foundNothing()) {
        auto* panel = new theme::ExplainPanel(theme::TileTone::grey, page);
        panel->setObjectName(QStringLiteral("no-devices-panel"));
        auto* heading = textLabel(QStringLiteral("No devices found"), 14, theme::ink, panel,
                                  theme::FontWeight::semibold);
        heading->setObjectName(QStringLiteral("no-devices"));
        panel->contentLayout()->addWidget(heading);
        // The 8 seconds are fixed text, not taken from the model, so a change to how long the
        // search waits has to be made here too.
        auto* lead = textLabel(QStringLiteral("Nothing answered on this network after 8 seconds. "
                                              "Check these, then try again:"),
                               12.5, theme::inkSecondary, panel);
        lead->setWordWrap(true);
        panel->contentLayout()->addWidget(lead);
        const QString checklist[] = {
            QStringLiteral("**Open Brindlecast on the other device** and keep it on screen, with "
                           "Discoverable on."),
            QStringLiteral(
                "**Connect this computer and the other device to the same Wi-Fi network.**"),
            QStringLiteral("**Allow local network traffic on this computer:** if a firewall runs, "
                           "let it accept multicast DNS (port 5353) and the other device's "
                           "connections."),
            QStringLiteral("Guest and office Wi-Fi often keep devices from finding each other. Use "
                           "**Connect manually** with the connection code instead."),
        };
        int number = 1;
        for (const QString& item : checklist) {
            // The number has a label of its own, so a wrapped item continues beside it and not
            // underneath. The numbers count up in the order of the array, so items can be added or
            // moved without renumbering.
            auto* line = new QHBoxLayout();
            line->setSpacing(7);
            line->addWidget(textLabel(QString::number(number++) + QStringLiteral("."), 12.5,
                                      theme::inkSecondary, panel),
                            0, Qt::AlignTop);
            line->addWidget(markdownLabel(item, 12.5, theme::inkSecondary, panel), 1);
            panel->contentLayout()->addLayout(line);
        }
        auto* buttons = new QHBoxLayout();
        buttons->setSpacing(8);
        // The button is offered only if the window was given something to open.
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
        // Only asks the model to search again; this page keeps its panel until it is replaced.
        connect(retry, &QAbstractButton::clicked, this, [this] { model_.refreshDevices(); });
        buttons->addWidget(retry);
        buttons->addStretch(1);
        panel->contentLayout()->addSpacing(8);
        panel->contentLayout()->addLayout(buttons);
        column->addWidget(panel);
    } else {
        column->addWidget(new theme::SectionLabel(QStringLiteral("Devices on this network"), page));
        column->addSpacing(10);
        // The spinner and the rows exclude each other: with an empty list the loop below adds
        // nothing.
        if (devices.empty()) {
            auto* searching = new QWidget(page);
            searching->setObjectName(QStringLiteral("looking-for-devices"));
            auto* row = new QHBoxLayout(searching);
            row->setContentsMargins(0, 26, 0, 26);
            row->setSpacing(10);
            // Equal stretches on both sides keep the spinner and its text in the middle.
            row->addStretch(1);
            row->addWidget(send_parts::spinner(searching));
            row->addWidget(textLabel(QStringLiteral("Looking for devices…"), 13,
                                     theme::inkSecondary, searching));
            row->addStretch(1);
            column->addWidget(searching);
        }
        // Lines go between rows, not above the first: three devices get two lines.
        bool firstRow = true;
        for (const auto& device : devices) {
            if (!firstRow) column->addWidget(rule(page));
            firstRow = false;
            // The button may be clicked long after this loop, when the model's list may have
            // changed, so the handler holds its own copy and not a reference into the list.
            filedrop::DiscoveredDevice chosen = device;
            column->addWidget(new DeviceRow(
                device, [this, chosen] { model_.chooseDevice(chosen); }, page));
        }
    }

    // Does not depend on which case was chosen above, so the manual way is there beside an error,
    // an empty result or a list of devices.
    if (model_.showsManual()) {
        column->addSpacing(20);
        auto* block = new QWidget(page);
        block->setObjectName(QStringLiteral("manual"));
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(0);
        lines->addWidget(new theme::SectionLabel(QStringLiteral("Connect manually"), block));
        lines->addSpacing(10);
        lines->addWidget(
            markdownLabel(QStringLiteral("In Brindlecast on the other device, open "
                                         "**Receive files**. Enter the code it shows."),
                          12.5, theme::inkSecondary, block));
        lines->addSpacing(11);
        // Makes a text field tied to the model: it starts with the model's value, so text typed
        // earlier is there again when the page is rebuilt. The callbacks are copied into the
        // connections, because they are needed long after this function has returned.
        auto field = [&](const QString& placeholder, const char* id, const std::string& value,
                         std::function<void(std::string)> set, std::function<void()> go) {
            auto* edit = new QLineEdit(qs(value), block);
            edit->setObjectName(QString::fromLatin1(id));
            edit->setPlaceholderText(placeholder);
            theme::applyTextFieldBox(edit, true);
            // textEdited is sent only for the user's own changes, not for setText(), so filling
            // the field from code doesn't write back to the model.
            connect(edit, &QLineEdit::textEdited, this,
                    [set](const QString& text) { set(text.toStdString()); });
            // Return does the same as the Connect button beside the field, so both have to be
            // given the same action.
            connect(edit, &QLineEdit::returnPressed, this, go);
            return edit;
        };
        auto* codeRow = new QHBoxLayout();
        codeRow->setSpacing(8);
        codeField_ = field(
            QStringLiteral("Connection code"), "manual-code", model_.manualCode(),
            [this](std::string text) { model_.setManualCode(std::move(text)); },
            [this] { model_.connectWithCode(); });
        codeRow->addWidget(codeField_, 1);
        auto* connectCode =
            new theme::PrimaryButton(QStringLiteral("Connect"), false, false, block);
        connectCode->setObjectName(QStringLiteral("manual-connect"));
        connect(connectCode, &QAbstractButton::clicked, this, [this] { model_.connectWithCode(); });
        codeRow->addWidget(connectCode);
        lines->addLayout(codeRow);
        // Shows either the address field or the button that asks for it. The button only sets the
        // flag in the model; the field appears when a page is built with the flag set, and nothing
        // on this page turns it off again.
        if (model_.showsAdvanced()) {
            lines->addSpacing(14);
            lines->addWidget(markdownLabel(QStringLiteral("Or enter the address the other device "
                                                          "shows under **Show address**."),
                                           12.5, theme::inkSecondary, block));
            lines->addSpacing(9);
            auto* addressRow = new QHBoxLayout();
            addressRow->setSpacing(8);
            // The first text is a placeholder that shows the expected form, an address and a port
            // joined by a colon; it is never sent as a value.
            addressField_ = field(
                QStringLiteral("192.168.1.42:48123"), "manual-address", model_.manualAddress(),
                [this](std::string text) { model_.setManualAddress(std::move(text)); },
                [this] { model_.connectToAddress(); });
            addressRow->addWidget(addressField_, 1);
            auto* connectAddress = new theme::GhostButton(QStringLiteral("Connect"), false, block);
            connectAddress->setObjectName(QStringLiteral("address-connect"));
            connect(connectAddress, &QAbstractButton::clicked, this,
                    [this] { model_.connectToAddress(); });
            addressRow->addWidget(connectAddress);
            lines->addLayout(addressRow);
        } else {
            lines->addSpacing(10);
            auto* advanced = new theme::GhostButton(QStringLiteral("Advanced"), true, block);
            advanced->setSymbol(QStringLiteral("chevron.right"));
            advanced->setObjectName(QStringLiteral("advanced-toggle"));
            connect(advanced, &QAbstractButton::clicked, this,
                    [this] { model_.setShowsAdvanced(true); });
            lines->addWidget(advanced, 0, Qt::AlignLeft);
        }
        // One place for the errors of both manual ways, below whichever fields are shown.
        if (const auto& error = model_.manualError()) {
            lines->addSpacing(9);
            auto* text = textLabel(qs(*error), 12, theme::danger, block);
            text->setObjectName(QStringLiteral("manual-error"));
            text->setWordWrap(true);
            lines->addWidget(text);
        }
        column->addWidget(block);
        // Remembered only once the block is complete and in the column.
        manualBlock_ = block;
    }
    return page;
}

}  // namespace bv
