// vell-test-labels: unit
// The settings sheet and its permissions section on a fake recorder and settings store: every
// edit stored at once, the login item's real state, the updates section with and without an
// update configuration, the permission rows by probe result and where their links go.
#include "app/views/recorder/settings_sheet.h"
#include "app/ports/app_version.h"
#include "app/recorder/recorder_settings.h"
#include "app/send/formatting.h"
#include "app/send/send_settings.h"
#include "app/shell/updater.h"
#include "app/tests/fake_dialogs.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recorder/permissions_section.h"
#include "app/views/recorder/settings_links.h"
#include "app/views/theme/components.h"
#include "platform/files/settings_store.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace bv::recorder {
namespace {

// Runs the real settings sheet and updater on a fake recorder, settings store and dialogs. The
// login item and the notification probe are plain members that a test sets, and their requests are
// recorded, so nothing on the computer itself is changed.
class SettingsSheetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApplication();
        // The opener is shared by the whole process, not owned by a sheet. Recording the links
        // here keeps the tests from starting real settings programs.
        setSettingsLinkOpener([this](SettingsLink link) { opened.push_back(link); });
    }
    // Both hooks outlive a test. The opener holds the fixture's address and one test's finder
    // holds a local list by reference, so leaving them in place would let a later test call into
    // objects that are gone.
    void TearDown() override {
        setSettingsLinkOpener({});
        setSettingsProgramFinder({});
    }

    // Builds the sheet on the first call; later calls return it and ignore their config. A test
    // that wants another configuration has to reset sheet_ first. The default is an empty
    // configuration, which leaves out the update controls.
    SettingsSheet& sheet(UpdateConfig config = {}) {
        if (!sheet_) {
            // The sheet keeps working with this updater, so it may be replaced only while no sheet
            // exists, which the check above ensures.
            updater_ = std::make_unique<Updater>(config, settings, dialogs);
            // The first function asks for a change and the second reports what is in force. On an
            // error the request is still recorded but loginOn stays as it was, so a refused change
            // can be told from one never asked for.
            LoginItemSwitch login{[this](bool on) {
                                      loginRequests.push_back(on);
                                      if (loginError) return loginError;
                                      loginOn = on;
                                      return std::error_code();
                                  },
                                  [this] { return loginOn; }};
            sheet_ = std::make_unique<SettingsSheet>(recorder, *updater_, settings, login, nullptr,
                                                     [this] {
                                                         // Counts the probes, so a test can tell that the
                                                         // rows were read again and not just that they look
                                                         // right.
                                                         ++notificationProbes;
                                                         return notifications;
                                                     });
            sheet_->show();
            test::settle();
        }
        return *sheet_;
    }
    // Gives no value for a key that was never stored, which differs from an empty string that was
    // stored on purpose.
    std::optional<std::string> stored(const char* key) { return settings.stringForKey(key); }

    test::FakeRecorderControls recorder;
    platform::FakeSettingsStore settings;
    test::FakeDialogs dialogs;
    std::unique_ptr<Updater> updater_;
    // Declared after the recorder, the settings and the updater, so it is destroyed before them.
    std::unique_ptr<SettingsSheet> sheet_;
    std::vector<bool> loginRequests;
    bool loginOn = false;
    std::error_code loginError;
    bool notifications = false;
    int notificationProbes = 0;
    std::vector<SettingsLink> opened;
};

TEST_F(SettingsSheetTest, EveryEditIsStoredAtOnce) {
    (void)settings.setString(kAfterRecordingKey, "later");  // unknown text reads as queue
    // The unknown text is in the store before this builds the sheet, so the first reading already
    // has to cope with it.
    auto& s = sheet();
    EXPECT_EQ(s.size(), QSize(560, 540));
    // The sheet has to open at its top, not scrolled to some field that took the focus.
    EXPECT_EQ(s.scrollArea()->verticalScrollBar()->value(), 0);
    EXPECT_TRUE(s.queueChoice()->isChecked());
    EXPECT_FALSE(s.deleteAfterSendBox()->isChecked());
    EXPECT_FALSE(s.deviceNameField()->placeholderText().isEmpty());
    test::saveScreenshot(s, "settings");

    // Neither Return nor a change of focus follows the typing, so the text must reach the store
    // with the keys themselves.
    QTest::keyClicks(s.deviceNameField(), "Desk");
    EXPECT_EQ(stored(kDeviceNameKey), "Desk");
    s.deviceNameField()->selectAll();
    QTest::keyClick(s.deviceNameField(), Qt::Key_Backspace);
    // The empty text is stored and the key stays present.
    EXPECT_EQ(stored(kDeviceNameKey), "");  // empty: the computer's name is used
    s.askChoice()->click();
    EXPECT_EQ(stored(kAfterRecordingKey), "ask");
    s.queueChoice()->click();
    EXPECT_EQ(stored(kAfterRecordingKey), "queue");
    s.deleteAfterSendBox()->click();
    EXPECT_EQ(settings.boolForKey(kDeleteAfterSendKey), true);
    s.findChild<QAbstractButton*>("refresh-sources")->click();
    // The whole list is compared, so this also proves that none of the edits above called the
    // recorder.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"refresh 11"});
}

TEST_F(SettingsSheetTest, ReminderFollowsTheRecorderAndFallsBackWhenRefused) {
    // The fake records the request but stays off, so the box and the recorder disagree until the
    // recorder next reports.
    recorder.reminderRefused = true;
    auto& s = sheet();
    s.reminderBox()->click();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"reminder on"});
    // The change is empty: the report alone has to bring the box back to the recorder's state.
    recorder.update([](RecorderSnapshot&) {});  // the recorder says it stays off
    EXPECT_FALSE(s.reminderBox()->isChecked());
    recorder.reminderRefused = false;
    s.reminderBox()->click();
    // Once the request is accepted, the box stays checked without a further update from the test.
    EXPECT_TRUE(s.reminderBox()->isChecked());
    s.reminderBox()->click();
    EXPECT_EQ(recorder.calls.back(), "reminder off");
    EXPECT_FALSE(s.reminderBox()->isChecked());
}

TEST_F(SettingsSheetTest, LoginToggleShowsTheStateInForce) {
    auto& s = sheet();
    s.loginBox()->click();
    EXPECT_TRUE(s.loginBox()->isChecked());
    // From here on the switch refuses every request, so the click below asks for off while the
    // item stays on.
    loginError = std::make_error_code(std::errc::permission_denied);
    s.loginBox()->click();
    EXPECT_EQ(loginRequests, (std::vector<bool>{true, false}));
    EXPECT_TRUE(s.loginBox()->isChecked());  // removing failed: still on
    ASSERT_FALSE(recorder.calls.empty());
    // rfind with position 0 finds the prefix only at the very start. The rest is left open because
    // it may carry the system's own wording of the error.
    EXPECT_EQ(recorder.calls.back().rfind("error ", 0), 0u);
    EXPECT_TRUE(recorder.s.errorMessage.has_value());
}

// A screen reader's Toggle (the accessible action, which sets the state without a click) does
// what a click does on every choice of the sheet, and the box shows what is in force after it.
TEST_F(SettingsSheetTest, AReadersToggleDoesWhatAClickDoes) {
    // Goes through the accessibility interface as a screen reader would, after checking that the
    // box offers the toggle action at all. A failed ASSERT leaves only this lambda, not the test.
    auto toggle = [](QAbstractButton* box) {
        QAccessibleInterface* reader = QAccessible::queryAccessibleInterface(box);
        ASSERT_TRUE(reader && reader->actionInterface());
        ASSERT_TRUE(reader->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::toggleAction()));
        reader->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    };
    // The update configuration is needed here because the automatic updates box exists only with
    // one.
    auto& s = sheet({"https://127.0.0.1:9/feed.json", "key"});
    toggle(s.reminderBox());
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"reminder on"});
    EXPECT_TRUE(s.reminderBox()->isChecked());
    toggle(s.reminderBox());
    // Exactly one entry for each toggle: if the sheet took its own correction of the box for an
    // edit, further requests would appear here.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"reminder on", "reminder off"}));
    EXPECT_FALSE(s.reminderBox()->isChecked());

    toggle(s.loginBox());
    EXPECT_EQ(loginRequests, std::vector<bool>{true});
    EXPECT_TRUE(loginOn);
    EXPECT_TRUE(s.loginBox()->isChecked());
    loginError = std::make_error_code(std::errc::permission_denied);
    toggle(s.loginBox());
    // Putting the box back to checked changes its state too. If that counted as a new edit, the
    // list would read true, false, true.
    EXPECT_EQ(loginRequests, (std::vector<bool>{true, false}));  // asked once, not looped
    EXPECT_TRUE(s.loginBox()->isChecked());                      // removing failed: still on

    toggle(s.deleteAfterSendBox());
    EXPECT_EQ(settings.boolForKey(kDeleteAfterSendKey), true);
    toggle(s.askChoice());
    EXPECT_EQ(stored(kAfterRecordingKey), "ask");
    // A click on the chosen radio button does not clear it, and the reader's toggle must not
    // either, or neither choice would be selected.
    toggle(s.askChoice());  // the chosen one of two stays chosen
    EXPECT_TRUE(s.askChoice()->isChecked());
    EXPECT_EQ(stored(kAfterRecordingKey), "ask");

    ASSERT_TRUE(s.automaticUpdatesBox());
    toggle(s.automaticUpdatesBox());
    EXPECT_TRUE(updater_->automaticallyChecksForUpdates());
    EXPECT_TRUE(s.automaticUpdatesBox()->isChecked());
    toggle(s.automaticUpdatesBox());
    EXPECT_FALSE(updater_->automaticallyChecksForUpdates());
    EXPECT_FALSE(s.automaticUpdatesBox()->isChecked());
}

// The build is the source tree's git description (a tree edited since the build may have turned
// dirty, so that suffix is left out of the comparison).
TEST(AppBuild, IsTheSourceTreesGitDescription) {
    QProcess git;
    // With --always git falls back to a short commit id when no tag is found, so a tree without
    // tags still has a description.
    git.start(QStringLiteral("git"),
              {QStringLiteral("-C"), qEnvironmentVariable("VELL_SOURCE_DIR"),
               QStringLiteral("describe"), QStringLiteral("--tags"), QStringLiteral("--always")});
    // This also fails when git cannot be started, so a missing program is a failure while a tree
    // without history only skips the test.
    ASSERT_TRUE(git.waitForFinished(30000));
    if (git.exitCode() != 0) GTEST_SKIP() << "no git history to describe";
    QString described = QString::fromLatin1(git.readAllStandardOutput()).trimmed();
    QString build = QString::fromLatin1(appBuild());
    // Only the build can carry this suffix, because git was not asked above to mark a changed
    // tree.
    build.remove(QRegularExpression(QStringLiteral("-dirty$")));
    // Two empty strings would be equal and pass the comparison below.
    EXPECT_FALSE(described.isEmpty());
    EXPECT_EQ(build, described);
}

TEST_F(SettingsSheetTest, UpdatesSectionNeedsAnUpdateConfiguration) {
    // Without a configuration both update controls are absent, not merely disabled, while the
    // version line remains.
    auto& plain = sheet();
    EXPECT_FALSE(plain.automaticUpdatesBox());
    EXPECT_FALSE(plain.findChild<QAbstractButton*>("check-for-updates"));
    EXPECT_EQ(plain.findChild<QLabel*>("app-version")->text(),
              QStringLiteral("Version 1.0.0 (%1)").arg(QString::fromLatin1(appBuild())));
    // Without this the next sheet() would return the old sheet and ignore the configuration. The
    // reference plain must not be used from here on.
    sheet_.reset();

    // A feed on a closed loopback port: a check starts and fails without leaving the machine.
    auto& full = sheet({"https://127.0.0.1:9/feed.json", "key"});
    ASSERT_TRUE(full.automaticUpdatesBox());
    full.automaticUpdatesBox()->click();
    EXPECT_TRUE(updater_->automaticallyChecksForUpdates());
    auto* check = full.findChild<QAbstractButton*>("check-for-updates");
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->isEnabled());
    check->click();
    // The click returns while the check is still running, and the disabled button keeps a second
    // one from being started.
    EXPECT_FALSE(check->isEnabled());  // while the check runs
    // The check is bound to fail, and the button has to come back after a failure as well, or no
    // further check could be started.
    EXPECT_TRUE(test::waitUntil([&] { return check->isEnabled(); }));
}

TEST_F(SettingsSheetTest, PermissionRowsShowTheProbesAndOpenTheirSettings) {
    // The values are set before the sheet is shown, since showing it is what reads them.
    recorder.s.microphonePermissionGranted = false;
    recorder.s.screenCapturePermissionGranted = false;
    notifications = true;
    PermissionsSection* section = sheet().permissions();
    // The flag asks decides the button, the tooltip and the cursor together: a row that can still
    // ask has an "Allow" button and is no link, any other row is a link to its settings.
    struct Row {
        const char* pill;
        theme::TileTone tone;
        bool asks;
    };
    // Expects exactly four rows in the section's order: microphone, computer audio, local network,
    // notifications.
    auto expect = [&](std::vector<Row> rows) {
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            PermissionRow* row = section->row(i);
            EXPECT_EQ(pillText(row->status()), rows[i].pill);
            EXPECT_EQ(pillTone(row->status()), rows[i].tone);
            EXPECT_EQ(row->asks(), rows[i].asks);
            // isVisibleTo() tells whether the button would show when its row does, whatever the
            // state of the windows around it.
            EXPECT_EQ(row->allowButton()->isVisibleTo(row), rows[i].asks);
            EXPECT_EQ(row->toolTip(), rows[i].asks ? "" : "Open Settings");
            EXPECT_EQ(row->cursor().shape(),
                      rows[i].asks ? Qt::ArrowCursor : Qt::PointingHandCursor);
        }
    };
    using T = theme::TileTone;
    // The two missing permissions read differently: the microphone can still be asked for, while
    // computer audio is off and leads to its settings. The local network has no probe, so its row
    // stays grey whatever the others say.
    expect({{"Not asked yet", T::warn, true},
            {"Off", T::red, false},
            {"Can’t check", T::grey, false},
            {"Allowed", T::green, false}});

    // Allow asks (the recorder probes again), then every row is read again.
    recorder.s.microphonePermissionGranted = true;
    section->row(0)->allowButton()->click();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"requestMicrophone"});
    // Computer audio missing: asked first, the settings only while still missing.
    section->row(1)->click();
    // The permission is still missing after this probe, so the same click goes on to open the
    // settings, which is the first link in the list below.
    EXPECT_EQ(recorder.calls.back(), "refresh 01");
    expect({{"Allowed", T::green, false},
            {"Off", T::red, false},
            {"Can’t check", T::grey, false},
            {"Allowed", T::green, false}});
    recorder.s.screenCapturePermissionGranted = true;
    // The fake's value was changed directly, so the row does not know of it until the statuses are
    // read again.
    section->refreshStatuses();
    section->row(0)->click();
    section->row(1)->click();  // allowed: straight to the settings
    section->row(2)->click();
    section->row(3)->click();
    // Five links from six clicks on rows: the first comes from the click while computer audio was
    // off, the other four from the clicks just above. The click on Allow opened nothing.
    EXPECT_EQ(opened,
              (std::vector<SettingsLink>{SettingsLink::screenCapture, SettingsLink::microphone,
                                         SettingsLink::screenCapture, SettingsLink::localNetwork,
                                         SettingsLink::notifications}));
    // The last call is still the earlier one, so the row that is allowed by now was opened without
    // another probe.
    EXPECT_EQ(recorder.calls.back(), "refresh 01");

    // Switching the reminder reads the rows again.
    int probes = notificationProbes;
    // Changed together with the reminder, so a new reading shows in the row's text as well as in
    // the count.
    notifications = false;
    recorder.update([](RecorderSnapshot& s) { s.isMicrophoneReminderEnabled = true; });
    EXPECT_EQ(notificationProbes, probes + 1);
    EXPECT_EQ(pillText(section->row(3)->status()), "Off");
}

// Where no program opens a row's settings, the row is no link: it says what to install, and a
// click does nothing.
TEST_F(SettingsSheetTest, RowsWithoutASettingsProgramSayWhatToInstall) {
    QStringList installed = {QStringLiteral("pavucontrol")};
    // The lambda sees the list by reference, so changing installed and refreshing the rows acts
    // like installing or removing a program while the sheet is open. An empty path means not
    // found.
    setSettingsProgramFinder([&](const QString& program) {
        return installed.contains(program) ? QStringLiteral("/usr/bin/") + program : QString();
    });
    // With everything granted no row has a request left to make, so what differs between the rows
    // is only whether their settings can be opened.
    recorder.s.microphonePermissionGranted = true;
    recorder.s.screenCapturePermissionGranted = true;
    notifications = true;
    PermissionsSection* section = sheet().permissions();
    // In the order of the rows; a null entry is a row whose program is found. Here pavucontrol
    // serves the two sound rows, and the network and notification rows have no program.
    const char* missing[] = {
        nullptr, nullptr, "Install gnome-control-center to open the network settings from here.",
        "Install gnome-control-center to open the notification settings from here."};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        PermissionRow* row = section->row(i);
        // The label exists in every row and is hidden where it is not needed, so the check is on
        // its visibility and not on its presence.
        auto* note = row->findChild<QLabel*>("settings-missing");
        ASSERT_TRUE(note);
        EXPECT_EQ(note->isVisibleTo(row), missing[i] != nullptr);
        if (missing[i]) {
            EXPECT_EQ(note->text(), missing[i]);
            EXPECT_EQ(row->toolTip(), missing[i]);
            EXPECT_EQ(row->cursor().shape(), Qt::ArrowCursor);
        } else {
            EXPECT_EQ(row->toolTip(), "Open Settings");
        }
        // Clicks near the corner, so the press lands on the row itself and not on a label in its
        // middle.
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 5));
    }
    // All four rows were clicked, but only the two with a program opened anything.
    EXPECT_EQ(opened,
              (std::vector<SettingsLink>{SettingsLink::microphone, SettingsLink::screenCapture}));

    // Nothing installed: the sound rows name theirs too. Installing the other program and
    // coming back makes its rows links again (gnome-control-center also opens the sound).
    installed.clear();
    section->refreshStatuses();
    // Either program would do for the sound settings, but the row names just one of them.
    EXPECT_EQ(section->row(0)->findChild<QLabel*>("settings-missing")->text(),
              "Install pavucontrol to open the sound settings from here.");
    // The row says which settings it opens only while they can be opened: one sentence or the
    // other, on screen and to a screen reader.
    const QString computerAudio = QStringLiteral(
        "Records the meeting app’s audio, through the sound server’s monitor of your speakers.");
    EXPECT_EQ(section->row(1)->accessibleDescription(),
              computerAudio + " Install pavucontrol to open the sound settings from here.");
    // Joins the texts of the labels that would show, with a bar between them. If both sentences
    // were visible at once, or a hidden one leaked through, the joined text would not match.
    auto shownDetail = [&](int i) {
        QStringList texts;
        for (QLabel* label : section->row(i)->findChildren<QLabel*>())
            if (label->isVisibleTo(section->row(i))) texts << label->text();
        return texts.join(QLatin1Char('|'));
    };
    EXPECT_EQ(shownDetail(1), QStringLiteral("Computer audio|") + computerAudio +
                                  "|Install pavucontrol to open the sound settings from here.");
    // Only this program is found now, and it has to turn all four rows back into links, the sound
    // rows included.
    installed = {QStringLiteral("gnome-control-center")};
    section->refreshStatuses();
    EXPECT_EQ(section->row(1)->accessibleDescription(),
              computerAudio + " Opens the sound settings.");
    EXPECT_EQ(shownDetail(1),
              QStringLiteral("Computer audio|") + computerAudio + " Opens the sound settings.");
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(section->row(i)->toolTip(), "Open Settings") << i;
        EXPECT_FALSE(
            section->row(i)->findChild<QLabel*>("settings-missing")->isVisibleTo(section->row(i)));
    }
}

// Builds a section of its own, outside the sheet, because the fixture's sheet is shown as soon as
// it is built.
TEST_F(SettingsSheetTest, RowsAreUncheckedUntilShown) {
    PermissionsSection section(recorder, nullptr, [] { return true; });
    // The probe would answer true, yet the row is still unknown: building the section must not
    // read any status.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(section.row(i)->status(), PermissionStatus::unknown);
    // Showing the section reads the rows at once, so no settling is needed before the checks.
    section.show();
    EXPECT_EQ(section.row(3)->status(), PermissionStatus::allowed);
    // Unknown here is the result of the reading, since nothing can tell the local network's state.
    EXPECT_EQ(section.row(2)->status(), PermissionStatus::unknown);
}

}  // namespace
}  // namespace bv::recorder
