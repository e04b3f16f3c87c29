/*
 * Turns the recorder's snapshot into two source rows and a test button, and sends the user's
 * choices back to the recorder. A change notice leads to SourcePanel::refresh, which has
 * computerAudioLook and microphoneLook work out a Look for each row; SourceRow::setLook then
 * compares it with what is on screen and touches little more than what differs. Clicks do not
 * alter the rows directly: they call the recorder, and the rows follow with the next snapshot. The
 * microphone menu is filled from the snapshot of the moment it opens.
 */
#include "app/views/recorder/source_panel.h"

#include "app/views/recorder/settings_links.h"
#include "app/views/theme/focus_ring.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/tool_tip.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace bv::recorder {
namespace {

constexpr const char* kSystemDefault = RecorderModel::kSystemDefault;
constexpr const char* kNoMicrophone = RecorderModel::kNoMicrophone;
// A recorded source whose first sound has not come yet: the recording runs, and what the source
// delivers joins it where it belongs.
const QString kWaitingForSound = QStringLiteral("Waiting for sound…");

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The last element counts as the current level. An empty list gives 0, because back() on an empty
// vector is undefined.
float lastLevel(const std::vector<float>& levels) {
    return levels.empty() ? 0.0f : levels.back();
}

}  // namespace

const QIcon& noMicrophoneImage() {
    // Built at the first call and not at program start, because a QPixmap needs a running
    // QGuiApplication.
    static const QIcon image = [] {
        QIcon icon;
        // One pixmap for each pixel ratio, so the icon is sharp on normal and on double-density
        // screens.
        for (qreal ratio : {1.0, 2.0})
            icon.addPixmap(theme::symbolPixmap("mic.slash", 13, theme::danger, ratio,
                                               theme::SymbolWeight::regular));
        return icon;
    }();
    return image;
}

// Qt reads a single & in an action's text as the mark of a shortcut letter. "R&D mic" becomes
// "R&&D mic", which the menu shows as "R&D mic".
QString menuText(const std::string& name) {
    QString text = qs(name);
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return text;
}

// Following the default wins over the concrete id: with the default followed and device "a" in
// use, "System default" is checked and the entry for "a" is not.
std::string microphoneMenuSelection(const RecorderSnapshot& s) {
    return s.followsDefaultMicrophone ? kSystemDefault : s.selectedMicrophoneID;
}

void fillMicrophoneMenu(QMenu& menu, const RecorderSnapshot& s, bool section,
                        const std::function<void(const std::string&)>& select,
                        const std::function<void()>& refresh) {
    // The menu is emptied and built anew on each call, so entries of devices that have gone do not
    // stay behind, and the check marks come from this snapshot alone.
    menu.clear();
    static const QIcon micIcon = [] {
        QIcon icon;
        for (qreal ratio : {1.0, 2.0})
            icon.addPixmap(theme::symbolPixmap("mic", 13, theme::ink, ratio));
        return icon;
    }();
    std::string selection = microphoneMenuSelection(s);
    auto choice = [&](const CaptureSource& option) {
        // Both the id and the fixed name must match for the crossed-out icon; the other entries
        // get the plain microphone.
        bool crossed = option.id == kNoMicrophone && option.name == "No microphone";
        QAction* action =
            menu.addAction(crossed ? noMicrophoneImage() : micIcon, menuText(option.name));
        action->setCheckable(true);
        action->setChecked(option.id == selection);
        action->setData(qs(option.id));
        // The id and the callback are copied into the connection: the option may be a temporary,
        // and the snapshot may have changed by the time the entry is clicked.
        std::string id = option.id;
        QObject::connect(action, &QAction::triggered, &menu, [select, id](bool on) {
            if (on) select(id);  // unchecking the chosen entry changes nothing
        });
    };
    if (section) menu.addSection(QStringLiteral("Microphone"));
    choice({kSystemDefault, s.systemDefaultTitle});
    choice({kNoMicrophone, "No microphone"});
    menu.addSeparator();
    for (const CaptureSource& device : s.microphoneDevices) choice(device);
    // Without a section and without devices, the divider above already sets "Refresh" apart from
    // the pinned entries, so no second one is added.
    if (section || !s.microphoneDevices.empty()) menu.addSeparator();
    QObject::connect(menu.addAction(QStringLiteral("Refresh")), &QAction::triggered, &menu,
                     [refresh] { refresh(); });
}

void requestScreenCapture(RecorderControls& recorder) {
    // The permission is read inside the callback, from the snapshot of that moment; a value read
    // before the refresh would be the old one. The recorder is captured by reference and must
    // still exist when the callback runs.
    recorder.refreshSourcesAndPermissions(false, true, [&recorder] {
        if (!recorder.snapshot().screenCapturePermissionGranted)
            openSettingsLink(SettingsLink::screenCapture);
    });
}

// The menu is a child of the button, so it is deleted with it. One menu object serves every
// opening.
MenuTitleButton::MenuTitleButton(std::function<void(QMenu&)> fill, QWidget* parent)
    : QAbstractButton(parent), fill_(std::move(fill)), menu_(new QMenu(this)) {
    setFont(theme::systemFont(13, theme::FontWeight::semibold));
    theme::takesKeyboardFocus(this, 4);
    // Its natural size, shrinking (the title cut at its end) when the row is narrower.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The menu's top left corner goes to the button's bottom left corner. popup returns at once,
    // unlike exec, so snapshots keep arriving while the menu is open.
    connect(this, &QAbstractButton::clicked, this,
            [this] { currentMenu().popup(mapToGlobal(QPoint(0, height()))); });
}

// Runs the fill function on each call, so a caller sees the entries as they are now; pointers to
// actions from an earlier call may be dangling afterwards.
QMenu& MenuTitleButton::currentMenu() {
    fill_(*menu_);
    return *menu_;
}

// Title width plus a gap of 4 and a chevron of 10: a title 100 wide asks for 114. paintEvent uses
// the same two numbers, and if they differ the title is cut although there is room.
QSize MenuTitleButton::sizeHint() const {
    QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 4 + 10, metrics.height()};
}

// At 40 wide, 26 are left for the shortened title beside the gap and the chevron.
QSize MenuTitleButton::minimumSizeHint() const {
    return {40, QFontMetrics(font()).height()};
}

void MenuTitleButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so the title and the chevron fade together.
    if (!isEnabled()) painter.setOpacity(0.45);
    QFontMetrics metrics(font());
    int chevron = 10;
    int available = width() - 4 - chevron;
    QString shown = metrics.elidedText(text(), Qt::ElideRight, available);
    painter.setFont(font());
    painter.setPen(theme::ink);
    QRect textBox(0, 0, metrics.horizontalAdvance(shown), height());
    painter.drawText(textBox, Qt::AlignLeft | Qt::AlignVCenter, shown);
    // QRect::right() is one less than left plus width, so adding 5 leaves the gap of 4. A title
    // 100 wide has right() 99, and the chevron runs from 104 to 114, the full size hint.
    QRectF box(textBox.right() + 5, (height() - chevron) / 2.0, chevron, chevron);
    theme::paintSymbol(painter, box, QStringLiteral("chevron.down"), theme::ink,
                       theme::SymbolWeight::semibold);
}

// Makes either the menu button or the plain title and leaves the other pointer null; titleWidget
// and setLook choose by menuButton_. An empty menu function means a plain title, an empty fix
// function makes the repair button do nothing.
SourceRow::SourceRow(std::function<void(QMenu&)> menu, std::function<void()> fix, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(theme::recorderPane::sourceRowGap);
    tile_ = new theme::IconTile(QStringLiteral("mic"), theme::TileTone::blue, theme::paneTile.size,
                                theme::paneTile.symbol, this);
    row->addWidget(tile_, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    if (menu) {
        menuButton_ = new MenuTitleButton(std::move(menu), this);
        column->addWidget(menuButton_, 0, Qt::AlignLeft);
    } else {
        title_ =
            plainLabel({}, theme::systemFont(13, theme::FontWeight::semibold), theme::ink, this);
        column->addWidget(title_);
    }
    column->addSpacing(theme::recorderPane::sourceNameBelow);
    auto* status = new QHBoxLayout();
    status->setSpacing(theme::recorderPane::sourceStatusGap);
    spinner_ = new Spinner(12, this);
    // Hidden explicitly, so that the first comparison in setLook starts from a known state.
    spinner_->hide();
    status->addWidget(spinner_, 0, Qt::AlignVCenter);
    meta_ = plainLabel({}, theme::systemFont(11.5), theme::inkTertiary, this);
    meta_->setWordWrap(true);
    status->addWidget(meta_, 1);
    column->addLayout(status);
    // The repair button, under the status line, only while there is something to repair.
    fixHolder_ = new QWidget(this);
    // The space above the button is the holder's own margin, so hiding the holder removes the gap
    // together with the button.
    auto* fixRow = new QHBoxLayout(fixHolder_);
    fixRow->setContentsMargins(0, theme::recorderPane::sourceFixAbove, 0, 0);
    fixButton_ = new theme::GhostButton(QString(), true, fixHolder_);
    connect(fixButton_, &QAbstractButton::clicked, this, [fix] {
        if (fix) fix();
    });
    fixRow->addWidget(fixButton_, 0, Qt::AlignLeft);
    fixHolder_->hide();
    column->addWidget(fixHolder_);
    column->addSpacing(theme::recorderPane::sourceLevelAbove);
    meter_ = new LevelMeter(5, theme::success, this);
    column->addWidget(meter_);
    row->addLayout(column, 1);
}

QWidget* SourceRow::titleWidget() const {
    return menuButton_ ? static_cast<QWidget*>(menuButton_) : title_;
}

// Called for each refresh, level changes included, so text, visibility and layout are touched only
// where they differ from what is shown.
void SourceRow::setLook(const Look& look) {
    // An offIcon overrides both icon and tone of the tile. With "No microphone" chosen the tile is
    // red, while the status text keeps the ordinary colour because it goes by the look's own grey
    // tone.
    bool red = look.offIcon.has_value();
    tile_->setSymbol(red ? *look.offIcon : look.icon, red ? theme::TileTone::red : look.tone);
    if (menuButton_) {
        if (menuButton_->text() != look.title) {
            menuButton_->setText(look.title);
            // The size hint depends on the title, so the layout has to be told when the title
            // changes.
            menuButton_->updateGeometry();
        }
        menuButton_->setEnabled(!look.locked);
        theme::setPlainToolTip(menuButton_, look.title);
    } else {
        setTextIfChanged(title_, look.title);
    }
    // Switching replaces the status text but not the tone, so the colour below still follows the
    // state underneath.
    QString meta = look.switching ? QStringLiteral("Switching…") : look.meta;
    setTextIfChanged(meta_, meta);
    // On the first call shown_ is empty and the colour is set in any case; later only when the
    // tone changes.
    if (!shown_ || shown_->tone != look.tone)
        setTextColor(meta_, look.tone == theme::TileTone::red ? theme::danger : theme::inkTertiary);
    // isVisibleTo tells whether the spinner would show if the row did. isVisible is false for
    // everything in a hidden panel and would make this comparison wrong there.
    if (spinner_->isVisibleTo(this) != look.switching) spinner_->setVisible(look.switching);
    // Without a fix the old text stays on the button, which is hidden then.
    if (look.fix && fixButton_->text() != *look.fix) {
        fixButton_->setText(*look.fix);
        fixButton_->updateGeometry();
    }
    if (fixHolder_->isVisibleTo(this) != look.fix.has_value())
        fixHolder_->setVisible(look.fix.has_value());
    meter_->setLevel(look.level);
    // Stored last, because the tone comparison above needs the previous look.
    shown_ = look;
}

// The first matching case decides: trouble, missing permission, paused, recording or starting,
// testing, ready. A missing permission is therefore reported even during a recording.
SourceRow::Look computerAudioLook(const RecorderSnapshot& s) {
    SourceRow::Look look;
    look.icon = QStringLiteral("desktopcomputer");
    look.title = QStringLiteral("All computer audio");
    if (s.computerAudioTrouble) {
        // Lost while recording: the level shows nothing until the source is back.
        look.meta = qs(*s.computerAudioTrouble);
        // Returning here keeps the default level of 0 and offers no repair button.
        look.tone = theme::TileTone::red;
        return look;
    }
    if (!s.screenCapturePermissionGranted) {
        look.meta = QStringLiteral("Needs Computer audio permission");
        look.tone = theme::TileTone::red;
        look.fix = QStringLiteral("Open sound settings");
    } else if (s.state == RecorderActivity::paused) {
        look.meta = QStringLiteral("Paused");
        look.tone = theme::TileTone::green;
    } else if (s.state == RecorderActivity::recording || s.state == RecorderActivity::starting) {
        look.meta =
            s.computerAudioWaiting ? QString(kWaitingForSound) : QStringLiteral("Capturing");
        look.tone = theme::TileTone::green;
    } else if (s.isTesting) {
        look.meta = QStringLiteral("Testing");
        look.tone = theme::TileTone::green;
    } else {
        look.meta = QStringLiteral("Ready");
        look.tone = theme::TileTone::blue;
    }
    // Outside a recording or a test the bar is forced to 0, so old levels do not stay visible.
    // While testing, levels of 0.2 and then 0.6 give 0.6.
    look.level = s.isRecording() || s.isTesting ? lastLevel(s.applicationLevels) : 0.0;
    return look;
}

// The same order of cases as for the computer audio, with the choice of microphone checked before
// the recorder's state: without a usable choice the row never says "Capturing".
SourceRow::Look microphoneLook(const RecorderSnapshot& s) {
    SourceRow::Look look;
    look.icon = QStringLiteral("mic");
    if (s.selectedMicrophoneID == kNoMicrophone) look.offIcon = QStringLiteral("mic.slash");
    look.title = qs(s.selectedMicrophoneName.value_or("No microphone"));
    using theme::TileTone;
    // Set before the early return below, so a microphone in trouble still shows correctly whether
    // it can be changed and whether a switch is running.
    look.locked = !s.canChooseMicrophone;
    look.switching = s.isSwitchingMicrophone;
    if (s.microphoneTrouble) {
        // Lost while recording: the level shows nothing until the microphone is back.
        look.meta = qs(*s.microphoneTrouble);
        look.tone = TileTone::red;
        return look;
    }
    if (s.selectedMicrophoneID == kNoMicrophone) {
        look.meta = QStringLiteral("No microphone audio will be recorded");
        look.tone = TileTone::grey;
    } else if (s.selectedMicrophoneID.empty()) {
        // Only what is so now: Record is refused until a choice is made ("Select a microphone
        // first."), so a word of what will be used later would contradict it. The next
        // microphone to appear is still taken as the choice.
        look.meta = QStringLiteral("No microphone is connected");
        look.tone = TileTone::grey;
    } else if (s.state == RecorderActivity::paused) {
        look.meta = QStringLiteral("Paused");
        look.tone = TileTone::green;
    } else if (s.state == RecorderActivity::recording || s.state == RecorderActivity::starting) {
        look.meta = s.microphoneWaiting ? QString(kWaitingForSound) : QStringLiteral("Capturing");
        look.tone = TileTone::green;
    } else if (s.isTesting) {
        look.meta = QStringLiteral("Testing");
        look.tone = TileTone::green;
    } else if (s.followsDefaultMicrophone) {
        // Reached only when idle. During a recording with the default microphone the row says
        // "Capturing" or "Waiting for sound…" instead.
        look.meta = QStringLiteral("System default");
        look.tone = TileTone::blue;
    } else {
        look.meta = QStringLiteral("Ready");
        look.tone = TileTone::blue;
    }
    look.level = s.isRecording() || s.isTesting ? lastLevel(s.microphoneLevels) : 0.0;
    return look;
}

SourcePanel::SourcePanel(RecorderControls& recorder, QWidget* parent)
    : QWidget(parent), recorder_(recorder) {
    setObjectName(QStringLiteral("source-panel"));
    auto* column = new QVBoxLayout(this);
    int inset = theme::recorderPane::sourcesInset;
    column->setContentsMargins(inset, 0, inset, 0);
    column->setSpacing(theme::recorderPane::sourcesGap);
    QFont labelFont = theme::systemFont(11, theme::FontWeight::semibold);
    column->addWidget(
        plainLabel(QStringLiteral("Computer audio"), labelFont, theme::inkTertiary, this));
    // The empty menu function gives this row a plain title; the repair button asks for the
    // computer audio again.
    computer_ = new SourceRow(
        {}, [this] { requestScreenCapture(recorder_); }, this);
    computer_->setObjectName(QStringLiteral("computer-audio-row"));
    column->addWidget(computer_);
    column->addSpacing(theme::recorderPane::sourceBelow);
    column->addWidget(
        plainLabel(QStringLiteral("Microphone"), labelFont, theme::inkTertiary, this));
    RecorderControls* model = &recorder_;
    microphone_ = new SourceRow(
        [model](QMenu& menu) {
            // The snapshot is read when the menu is filled, not when the panel is built. The
            // captured pointer is to the recorder, which must outlive the panel.
            fillMicrophoneMenu(
                menu, model->snapshot(), false,
                [model](const std::string& id) { model->selectMicrophone(id); },
                [model] { model->refreshSourcesAndPermissions(true, true); });
        },
        {}, this);
    microphone_->setObjectName(QStringLiteral("microphone-row"));
    column->addWidget(microphone_);
    column->addSpacing(theme::recorderPane::sourceBelow);
    test_ = new theme::GhostButton(QStringLiteral("Test audio"), true, this);
    test_->setObjectName(QStringLiteral("test-audio"));
    test_->setSymbol(QStringLiteral("waveform"));
    connect(test_, &QAbstractButton::clicked, this, [this] {
        // The snapshot decides at the moment of the click, not the button's text, which may lag
        // behind it.
        if (recorder_.snapshot().isTesting)
            recorder_.stopTest();
        else
            recorder_.startTest();
    });
    column->addWidget(test_, 0, Qt::AlignLeft);
    testNote_ = plainLabel(QStringLiteral("Testing only. Nothing is recorded or saved."),
                           theme::systemFont(12), theme::inkTertiary, this);
    testNote_->setObjectName(QStringLiteral("test-note"));
    testNote_->setWordWrap(true);
    column->addWidget(testNote_);
    // Off screen the panel only catches up when it is shown again.
    subscription_ = recorder_.changes().subscribe([this] {
        if (isVisible()) refresh();
    });
    // Gives the rows their first look, so that their contents and sizes are right before the panel
    // is first shown.
    refresh();
}

// Catches up with the changes that the subscription skipped while the panel was hidden.
void SourcePanel::showEvent(QShowEvent*) {
    refresh();
}

void SourcePanel::refresh() {
    const RecorderSnapshot& s = recorder_.snapshot();
    computer_->setLook(computerAudioLook(s));
    microphone_->setLook(microphoneLook(s));
    // There is no test during a recording, so the button goes away altogether instead of being
    // greyed out.
    bool offered = !s.isRecording();
    if (test_->isVisibleTo(this) != offered) test_->setVisible(offered);
    QString title = s.isTesting ? QStringLiteral("Stop test") : QStringLiteral("Test audio");
    if (test_->text() != title) {
        test_->setText(title);
        test_->setSymbol(s.isTesting ? QStringLiteral("stop.fill") : QStringLiteral("waveform"));
        test_->updateGeometry();
    }
    // A running test can be stopped even when canTest is false; otherwise the button would be
    // stuck on "Stop test".
    bool enabled = s.isTesting || s.canTest;
    if (test_->isEnabled() != enabled) test_->setEnabled(enabled);
    bool note = offered && s.isTesting;
    if (testNote_->isVisibleTo(this) != note) testNote_->setVisible(note);
    bool offer = s.notice && s.notice->kind == RecorderNotice::Kind::offer;
    // paintEvent reads offer_, so a repaint is asked for only when it changes and not with each
    // new level.
    if (offer != offer_) {
        offer_ = offer;
        update();
    }
}

void SourcePanel::paintEvent(QPaintEvent*) {
    if (!offer_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The row's geometry is in the panel's coordinates, as the painter's are. A row from x 20 to
    // 320 gets an outline from 12 to 328. No brush is set, so the inside stays unfilled.
    QRectF box = QRectF(computer_->geometry()).adjusted(-8, -8, 8, 8);
    QPainterPath outline;
    outline.addRoundedRect(box, 10, 10);
    painter.setPen(QPen(theme::attention, 2));
    painter.drawPath(outline);
}

}  // namespace bv::recorder
