/*
 * Builds the settings dialog: one scrolling column of sections inside a sheet frame, with every
 * choice applied as it is made. The device name and the after-recording choices are read from the
 * settings store when the sheet is built and written straight back to it. The microphone reminder
 * and the update controls belong to the recorder and updater models, whose change notices bring
 * their state back through refreshFromModels(). Launch at login is asked of the system switch
 * itself, before and after each change. The widgets have to exist before the models are subscribed
 * to.
 */
#include "app/views/recorder/settings_sheet.h"

#include "app/ports/app_version.h"
#include "app/recorder/recorder_settings.h"
#include "app/send/send_settings.h"
#include "app/send/send_texts.h"
#include "app/views/main/window_fit.h"
#include "app/views/recorder/permissions_section.h"
#include "app/views/recorder/recorder_widgets.h"
#include "app/views/send/sheet_chrome.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/metrics.h"
#include "platform/desktop/computer_name.h"
#include "platform/files/settings_store.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

namespace bv::recorder {
namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void styleChoice(QAbstractButton* button) {
    button->setFont(theme::systemFont(13));
    setTextColor(button, theme::ink);
}

// A check box with a title and, under it, a detail line in the tertiary ink.
QWidget* checkWithDetail(QCheckBox* box, const QString& detail, QWidget* parent) {
    // Adding the box to this layout moves it from the parent it was made with to holder, so the
    // widget returned owns both box and detail line. The line is a separate label, so a click on
    // it does not toggle the box.
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(theme::settingsPage::detailGap);
    styleChoice(box);
    column->addWidget(box);
    auto* line = plainLabel(detail, theme::systemFont(11.5), theme::inkTertiary, holder);
    line->setWordWrap(true);
    line->setContentsMargins(theme::settingsPage::detailIndent, 0, 0, 0);
    column->addWidget(line);
    return holder;
}

// Where a launch at login puts the application: the tray, or the floating panel on a desktop
// without one.
QString loginDetailText() {
    // Read once, while the sheet is being built: a tray that appears or goes away later does not
    // change the text of an open sheet.
    return QSystemTrayIcon::isSystemTrayAvailable()
               ? QStringLiteral(
                     "Brindlecast Vezare starts in the tray, ready for your next "
                     "meeting.")
               : QStringLiteral(
                     "Brindlecast Vezare starts in its floating panel, ready for your "
                     "next meeting.");
}

// Turns an empty build string into nullopt, so appVersionText() gets either a build with text in
// it or none at all.
std::optional<std::string> buildText() {
    std::string build = appBuild();
    if (build.empty()) return std::nullopt;
    return build;
}

}  // namespace

SettingsSheet::SettingsSheet(RecorderControls& recorder, UpdatesPort& updater,
                             platform::SettingsStore& settings, LoginItemSwitch loginItem,
                             QWidget* parent, std::function<bool()> notifications)
    : QDialog(parent),
      recorder_(recorder),
      updater_(updater),
      settings_(settings),
      loginItem_(std::move(loginItem)),
      notifications_(std::move(notifications)) {
    setObjectName(QStringLiteral("settings-sheet"));
    setWindowTitle(QStringLiteral("Settings"));
    setFixedSize(theme::settingsPage::window);
    // Cut to the work area where the screen has less room; the sections then scroll.
    WorkAreaKeeper::keep(this, theme::settingsPage::window);
    setAutoFillBackground(true);
    QPalette colours = palette();
    // The page is white whatever the desktop's own palette says.
    colours.setColor(QPalette::Window, Qt::white);
    setPalette(colours);

    auto* done = new theme::PrimaryButton(QStringLiteral("Done"), false, false);
    done->setObjectName(QStringLiteral("settings-done"));
    // Only closes the sheet. Every change has taken effect by then, so leaving with Escape, which
    // rejects the dialog, undoes nothing either.
    connect(done, &QAbstractButton::clicked, this, &QDialog::accept);
    SheetChrome::Options frameOptions;
    frameOptions.icon = QStringLiteral("gearshape");
    frameOptions.title = QStringLiteral("Settings");
    // buildContent() runs here, as an argument, and sets the widget members that the rest of the
    // constructor relies on.
    auto* chrome = new SheetChrome(frameOptions, buildContent(), {done}, this);
    scroll_ = chrome->body();
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->addWidget(chrome);

    // Subscribe only after the content is built: refreshFromModels() uses reminder_ without a null
    // check.
    recorderSubscription_ = recorder_.changes().subscribe([this] { refreshFromModels(); });
    updaterSubscription_ = updater_.changes().subscribe([this] { refreshFromModels(); });
    // Gives the reminder and automatic update boxes their first state, and the check button its
    // first enabled state; they were built without one.
    refreshFromModels();
    scroll_->verticalScrollBar()->setValue(0);
}

// The order of the calls is the order on screen. Each section adds its widgets to the end of the
// same column, so moving a section means moving its label and its add call together.
QWidget* SettingsSheet::buildContent() {
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    addSectionLabel(column, "Name shown on the other device", 0, theme::labelGap);
    addDeviceName(column, content);
    addSectionLabel(column, "After recording", theme::settingsPage::sectionAbove, theme::labelGap);
    addAfterRecording(column, content);
    addSectionLabel(column, "Recording", theme::settingsPage::sectionAbove, theme::labelGap);
    addRecording(column, content);
    addSectionLabel(column, "Permissions", theme::settingsPage::sectionAbove,
                    theme::settingsPage::permissionsLabelGap);
    // An empty notifications_ is not handed on; the shorter constructor is used instead, which
    // leaves the section to its own default.
    permissions_ = notifications_ ? new PermissionsSection(recorder_, content, notifications_)
                                  : new PermissionsSection(recorder_, content);
    column->addWidget(permissions_);
    addSectionLabel(column, "Updates", theme::settingsPage::sectionAbove, theme::labelGap);
    addUpdates(column, content);
    // Takes up any spare height, so that the sections stay together at the top instead of
    // spreading out.
    column->addStretch(1);
    return content;
}

// Passing 0 for above adds no gap, as the first section does. The label's parent is the widget
// that the column is installed on, so the layout must already belong to one.
void SettingsSheet::addSectionLabel(QVBoxLayout* column, const char* text, int above, int below) {
    if (above) column->addSpacing(above);
    column->addWidget(new theme::SectionLabel(QString::fromUtf8(text), column->parentWidget()));
    column->addSpacing(below);
}

// The name peers are shown, stored as it is typed; empty means the computer's own name.
void SettingsSheet::addDeviceName(QVBoxLayout* column, QWidget* content) {
    deviceName_ = new QLineEdit(content);
    deviceName_->setObjectName(QStringLiteral("device-name"));
    deviceName_->setAccessibleName(QStringLiteral("Name shown on the other device"));
    theme::applyTextFieldBox(deviceName_, false);
    const QString computer = qs(platform::computerName().value_or("Mac"));
    deviceName_->setPlaceholderText(computer);
    // A reader would take the placeholder, a bare name, for the field's description.
    deviceName_->setAccessibleDescription(
        QStringLiteral("Left empty, this computer\u2019s name is shown: ") + computer +
        QStringLiteral("."));
    // A key that was never stored reads as empty and lets the placeholder show. setText() does not
    // emit textEdited, so filling the field here writes nothing back.
    deviceName_->setText(qs(settings_.stringForKey(kDeviceNameKey).value_or("")));
    // Each setting takes effect at once; a write of it that fails is told by the store.
    connect(deviceName_, &QLineEdit::textEdited, this, [this](const QString& text) {
        // Runs at each edit, not at the end of typing. Clearing the field stores an empty string;
        // it does not remove the key.
        settings_.setString(kDeviceNameKey, text.toStdString());
    });
    column->addWidget(deviceName_);
    column->addSpacing(theme::settingsPage::fieldNoteGap);
    auto* explain =
        plainLabel(QStringLiteral("The other device shows this name when you send it recordings."),
                   theme::systemFont(11.5), theme::inkTertiary, content);
    explain->setWordWrap(true);
    column->addWidget(explain);
}

// Whether a finished recording asks to be sent or waits, and whether it is deleted once sent.
void SettingsSheet::addAfterRecording(QVBoxLayout* column, QWidget* content) {
    ask_ = new QRadioButton(QStringLiteral("Ask to send it to another device"), content);
    queue_ = new QRadioButton(QStringLiteral("Save it and send later"), content);
    ask_->setObjectName(QStringLiteral("after-recording-ask"));
    queue_->setObjectName(QStringLiteral("after-recording-queue"));
    // Makes the two choices exclusive: checking one unchecks the other, which the handler below
    // depends on.
    auto* group = new QButtonGroup(content);
    for (QRadioButton* choice : {ask_, queue_}) {
        styleChoice(choice);
        group->addButton(choice);
        column->addWidget(choice);
    }
    (storedAfterRecording(settings_) == AfterRecording::ask ? ask_ : queue_)->setChecked(true);
    // Listening to ask_ alone covers both choices. Picking queue_ unchecks ask_, which arrives
    // here as false and stores queue; picking ask_ arrives as true and stores ask. The stored
    // choice was set before this connection, so opening the sheet writes nothing.
    connect(ask_, &QAbstractButton::toggled, this, [this](bool on) {
        settings_.setString(kAfterRecordingKey, std::string(rawValue(on ? AfterRecording::ask
                                                                        : AfterRecording::queue)));
    });
    column->addSpacing(theme::settingsPage::choiceGap);
    deleteAfterSend_ = new QCheckBox(
        QStringLiteral(
            "Delete the recording from this computer after the other device receives it"),
        content);
    deleteAfterSend_->setObjectName(QStringLiteral("delete-after-send"));
    styleChoice(deleteAfterSend_);
    // Without a stored value the box is unticked, so deleting has to be chosen. This too is set
    // before the handler is connected.
    deleteAfterSend_->setChecked(settings_.boolForKey(kDeleteAfterSendKey).value_or(false));
    connect(deleteAfterSend_, &QAbstractButton::toggled, this,
            [this](bool on) { settings_.setBool(kDeleteAfterSendKey, on); });
    column->addWidget(deleteAfterSend_);
}

// The microphone reminder, launch at login and a fresh look at the audio sources.
void SettingsSheet::addRecording(QVBoxLayout* column, QWidget* content) {
    reminder_ =
        new QCheckBox(QStringLiteral("Offer to record when the microphone turns on"), content);
    reminder_->setObjectName(QStringLiteral("microphone-reminder"));
    // The box's state drives the setting, however it changed (a click, Space, a screen reader's
    // Toggle); the model's own state set back on it asks nothing more.
    connect(reminder_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on != recorder_.snapshot().isMicrophoneReminderEnabled)
            recorder_.setMicrophoneReminderEnabled(on);
    });
    column->addWidget(checkWithDetail(
        reminder_,
        QStringLiteral("When an app like Zoom or Teams starts using the microphone, you’ll get a "
                       "notification to record it."),
        content));
    column->addSpacing(theme::settingsPage::choiceGap);
    login_ = new QCheckBox(QStringLiteral("Start when I log in"), content);
    login_->setObjectName(QStringLiteral("launch-at-login"));
    // Set before the handler is connected, so showing the present state never tries to change it.
    login_->setChecked(loginItem_.isOn());
    // The last line can call this handler again, and the first one ends that. Say the user ticks
    // the box and set(true) fails: the error is reported, isOn() is still false, and
    // setChecked(false) sends toggled(false). That inner call finds false equal to isOn() and
    // returns without a second set().
    connect(login_, &QAbstractButton::toggled, this, [this](bool on) {
        if (on == loginItem_.isOn()) return;  // the real state shown again
        std::error_code error = loginItem_.set(on);
        if (error) recorder_.setErrorMessage(launchAtLoginErrorText(error, on));
        login_->setChecked(loginItem_.isOn());  // the real state, not the wish
    });
    column->addWidget(checkWithDetail(login_, loginDetailText(), content));
    column->addSpacing(theme::settingsPage::buttonAbove);
    auto* refresh = new theme::GhostButton(QStringLiteral("Refresh audio sources"), true, content);
    refresh->setObjectName(QStringLiteral("refresh-sources"));
    refresh->setSymbol(QStringLiteral("arrow.clockwise"));
    connect(refresh, &QAbstractButton::clicked, this,
            [this] { recorder_.refreshSourcesAndPermissions(true, true); });
    column->addWidget(refresh, 0, Qt::AlignLeft);
}

// The version, and with an update feed the automatic check and "Check for Updates…".
void SettingsSheet::addUpdates(QVBoxLayout* column, QWidget* content) {
    // Without a controller neither update widget is made, and refreshFromModels() tests both
    // pointers for that reason. The version line is shown either way.
    if (updater_.hasController()) {
        automaticUpdates_ =
            new QCheckBox(QStringLiteral("Check for updates automatically"), content);
        automaticUpdates_->setObjectName(QStringLiteral("automatic-updates"));
        styleChoice(automaticUpdates_);
        connect(automaticUpdates_, &QAbstractButton::toggled, this, [this](bool on) {
            // Tells a user's change from the model's own state being set back by
            // refreshFromModels(); in the second case both sides agree and the updater is not
            // called.
            if (on != updater_.automaticallyChecksForUpdates())
                updater_.setAutomaticallyChecksForUpdates(on);
        });
        column->addWidget(automaticUpdates_);
        column->addSpacing(theme::settingsPage::versionGap);
    }
    auto* versionRow = new QHBoxLayout();
    versionRow->setSpacing(theme::settingsPage::versionGap);
    auto* version = plainLabel(qs(appVersionText(std::string(kAppVersion), buildText())),
                               theme::systemFont(13), theme::ink, content);
    version->setObjectName(QStringLiteral("app-version"));
    versionRow->addWidget(version);
    // Tested a second time because this button shares the row with the version label and has to be
    // added after it.
    if (updater_.hasController()) {
        auto* check = new theme::GhostButton(QStringLiteral("Check for Updates…"), true, content);
        check->setObjectName(QStringLiteral("check-for-updates"));
        connect(check, &QAbstractButton::clicked, this, [this] { updater_.checkForUpdates(); });
        checkForUpdates_ = check;
        versionRow->addWidget(check);
    }
    versionRow->addStretch(1);
    column->addLayout(versionRow);
}

// Carries state one way, from the models to the widgets, after a notice from either. A box that
// differs is set and emits toggled, but its handler then finds the model already in agreement and
// stops, so no loop arises. The name field, the after-recording choices and the login box are not
// read again here.
void SettingsSheet::refreshFromModels() {
    bool reminder = recorder_.snapshot().isMicrophoneReminderEnabled;
    if (reminder_->isChecked() != reminder) reminder_->setChecked(reminder);
    if (automaticUpdates_) {
        bool on = updater_.automaticallyChecksForUpdates();
        if (automaticUpdates_->isChecked() != on) automaticUpdates_->setChecked(on);
    }
    if (checkForUpdates_) checkForUpdates_->setEnabled(updater_.canCheckForUpdates());
}

}  // namespace bv::recorder
