// vell-test-labels: unit
// The main window's recorder column on a fake recorder: controls and texts in every state, the
// notices, the sources with their menu, levels and audio test, outside names shown as written.
#include "app/views/recorder/recorder_pane.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/views/recorder/settings_links.h"
#include "app/views/recorder/source_panel.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QTest>

#include <set>

namespace bv::recorder {
namespace {

using State = RecorderActivity;
using Tone = theme::TileTone;

// Puts the pane on a fake recorder. A test edits the snapshot through update or set and looks at
// the widgets; what the user does comes back as strings in `recorder.calls`, and settings links
// land in `opened`.
class RecorderPaneTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApplication();
        // With animations on, colours and visibility read straight after a change could still be
        // part way to their final state.
        setAnimationsEnabled(false);
        // The starting point is a recorder with nothing wrong: permission given, a microphone
        // chosen by hand and the audio test possible. Each test then changes only what it is
        // about.
        recorder.s.screenCapturePermissionGranted = true;
        recorder.s.selectedMicrophoneID = "usb";
        recorder.s.selectedMicrophoneName = "USB Mic";
        recorder.s.followsDefaultMicrophone = false;
        recorder.s.microphoneDevices = {{"usb", "USB Mic"}, {"built-in", "Built-in"}};
        recorder.s.canTest = true;
        // Takes the place of the real opener, so a click on a repair button is noted and starts no
        // program.
        setSettingsLinkOpener([this](SettingsLink link) { opened.push_back(link); });
    }
    // The opener is shared by the whole process and holds this fixture's pointer, so it must be
    // cleared before the fixture goes; a later call would reach a destroyed object.
    void TearDown() override { setSettingsLinkOpener({}); }

    // Built on first use, so a test that updates the recorder beforehand also checks that the pane
    // reads its first state. Showing and settling come first, as clicks and pixels need a finished
    // layout.
    RecorderPane& pane() {
        if (!pane_) {
            pane_ = std::make_unique<RecorderPane>(recorder, [this] { ++floatingShown; });
            pane_->resize(290, 560);
            pane_->show();
            test::settle();
        }
        return *pane_;
    }
    SourcePanel& sources() { return *pane().sourcePanel(); }
    // Asks whether the widget would show when the pane does, so the answer does not hang on the
    // state of the window around it.
    bool visible(QWidget* widget) { return widget->isVisibleTo(&pane()); }
    // The point is in the widget's own coordinates and is rounded to a whole pixel.
    QRgb pixel(QWidget* widget, QPointF at) { return test::render(*widget).pixel(at.toPoint()); }
    // Flattens the current menu into strings: separators become "--" and checked entries gain a
    // tick, so order, texts and choice are compared in one go.
    std::vector<QString> menuEntries() {
        std::vector<QString> entries;
        for (QAction* action : sources().microphoneRow()->menuButton()->currentMenu().actions())
            entries.push_back(
                action->isSeparator() ? "--" : action->text() + (action->isChecked() ? " ✓" : ""));
        return entries;
    }

    // Declared before `pane_`, which refers to it: members are destroyed in reverse order, so the
    // pane goes first.
    test::FakeRecorderControls recorder;
    std::unique_ptr<RecorderPane> pane_;
    int floatingShown = 0;
    std::vector<SettingsLink> opened;
};

TEST_F(RecorderPaneTest, EveryStateHasItsControlsTextsAndAction) {
    // One row for each state, with all that the column shows in it and the call a click on Record
    // makes. `testOffered` is whether the test button is visible, `testEnabled` whether it can be
    // pressed; while saving it is visible but off.
    struct Case {
        State state;
        const char* title;
        RecordButton::Mark mark;
        const char* subtitle;
        const char* pause;  // nullptr: no pause button
        const char* meta;   // both sources
        Tone tone;
        const char* call;
        bool testOffered;
        bool testEnabled;
    };
    using Mark = RecordButton::Mark;
    const char* both = "Records computer audio, plus your microphone";
    const Case cases[] = {
        {State::ready, "Start recording", Mark::dot, both, nullptr, "Ready", Tone::blue, "start",
         true, true},
        // The recording begins at the press: Record stops it while its sources start.
        {State::starting, "Recording", Mark::square, "75:03", nullptr, "Capturing", Tone::green,
         "stop", true, false},
        {State::recording, "Recording", Mark::square, "75:03", "Pause", "Capturing", Tone::green,
         "stop", false, false},
        {State::paused, "Paused", Mark::square, "75:03", "Resume", "Paused", Tone::green, "stop",
         false, false},
        {State::saving, "Saving…", Mark::spinner, both, nullptr, "Ready", Tone::blue, "start", true,
         false},
        {State::saved, "Start recording", Mark::dot, both, nullptr, "Ready", Tone::blue, "start",
         true, true},
        {State::failed, "Start recording", Mark::dot, both, nullptr, "Ready", Tone::blue, "start",
         true, true},
    };
    // The same pane passes through the states in order, so a text or mark left over from the
    // previous state is caught too.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title + std::string(" ") + std::to_string(static_cast<int>(c.state)));
        recorder.update([&](RecorderSnapshot& s) {
            s.state = c.state;
            // Set in every state, so the cases without a running recording show that the subtitle
            // ignores it there. The text appears as the recorder gives it, with 75 minutes and no
            // hours.
            s.elapsedText = "75:03";
            s.canTest = c.testEnabled;
            s.canChooseMicrophone = c.state != State::starting && c.state != State::saving;
        });
        RecordButton* record = pane().recordButton();
        EXPECT_EQ(pane().title()->text(), c.title);
        EXPECT_EQ(pane().subtitle()->text(), c.subtitle);
        EXPECT_EQ(record->mark(), c.mark);
        // Record stays usable in every state of the table, even while the last recording is being
        // saved, when a click asks for a new start.
        EXPECT_TRUE(record->isEnabled());
        // The spoken name tells what a click does and not what the title says: while saving, the
        // title is "Saving…" but the name is "Start recording".
        EXPECT_EQ(record->accessibleName(),
                  std::string(c.call) == "stop" ? "Stop recording" : "Start recording");
        EXPECT_EQ(visible(pane().pauseButton()), c.pause != nullptr);
        if (c.pause) {
            EXPECT_EQ(pane().pauseButton()->text(), c.pause);
            EXPECT_EQ(pane().pauseButton()->symbol(),
                      std::string(c.pause) == "Pause" ? "pause.fill" : "play.fill");
        }
        // Both sources share text and tone here because neither has a trouble or a missing
        // permission of its own.
        for (SourceRow* row : {sources().computerAudioRow(), sources().microphoneRow()}) {
            EXPECT_EQ(row->metaLabel()->text(), c.meta);
            EXPECT_EQ(row->tile()->tone(), c.tone);
        }
        EXPECT_EQ(sources().microphoneRow()->menuButton()->isEnabled(),
                  c.state != State::starting && c.state != State::saving);
        auto* test = pane().findChild<theme::GhostButton*>("test-audio");
        EXPECT_EQ(visible(test), c.testOffered);
        if (c.testOffered) {
            EXPECT_EQ(test->isEnabled(), c.testEnabled);
        }

        // Emptied so that the comparison after the click sees that one call and nothing from
        // earlier cases.
        recorder.calls.clear();
        // Aimed at the disc's centre, since the button ignores clicks on the rest of its
        // rectangle.
        QTest::mouseClick(record, Qt::LeftButton, {}, record->discCentre().toPoint());
        EXPECT_EQ(recorder.calls, std::vector<std::string>{c.call});
    }
}

// A source whose first sound has not come yet says so on its own row; Record shows the
// recording.
TEST_F(RecorderPaneTest, ASourceNotHeardYetSaysSoOnItsRow) {
    // Waiting belongs to one row at a time and holds from the start on: the other row goes on
    // saying "Capturing", and Record shows the stop square although a source is still silent.
    for (State state : {State::starting, State::recording}) {
        recorder.update([&](RecorderSnapshot& s) {
            s.state = state;
            s.computerAudioWaiting = true;
            s.microphoneWaiting = false;
        });
        EXPECT_EQ(sources().computerAudioRow()->metaLabel()->text(), "Waiting for sound…");
        EXPECT_EQ(sources().microphoneRow()->metaLabel()->text(), "Capturing");
        EXPECT_EQ(pane().recordButton()->mark(), RecordButton::Mark::square);
        // The flags are swapped in one update, which also shows that a row drops its waiting text
        // once its sound has come.
        recorder.update([](RecorderSnapshot& s) {
            s.computerAudioWaiting = false;
            s.microphoneWaiting = true;
        });
        EXPECT_EQ(sources().computerAudioRow()->metaLabel()->text(), "Capturing");
        EXPECT_EQ(sources().microphoneRow()->metaLabel()->text(), "Waiting for sound…");
    }
}

TEST_F(RecorderPaneTest, RecordButtonTakesClicksOnlyOnTheDiscAndDrawsItsMarks) {
    RecordButton* record = pane().recordButton();
    // Near the widget's corner, inside its rectangle but outside the disc.
    QTest::mouseClick(record, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(recorder.calls.empty());
    // The dot (28 across) reaches 13 px below the centre, the stop square (23) only 11.
    EXPECT_EQ(pixel(record, record->discCentre() + QPointF(0, 12)), theme::danger.rgb());
    recorder.set(State::recording);
    // Two points tell the marks apart: the square of 23 ends about 11 px below the centre, so 10
    // is still red and 12 is already the white of the disc, where the dot was red.
    EXPECT_EQ(pixel(record, record->discCentre() + QPointF(0, 10)), theme::danger.rgb());
    EXPECT_EQ(pixel(record, record->discCentre() + QPointF(0, 12)), QColor(Qt::white).rgb());
    // The ring of an offer lies further out, 38 + 7 = 45 px below the centre, and it shows during
    // a recording as well.
    recorder.update([](RecorderSnapshot& s) { s.notice = RecorderNotice::offer(4, "Zoom"); });
    EXPECT_EQ(pixel(record, record->discCentre() + QPointF(0, 38 + 7)), theme::attention.rgb());
}

// A change of microphone in the middle of a recording blocks stop and pause until it is through.
// The clicks check that the buttons really make no call and do not merely look disabled.
TEST_F(RecorderPaneTest, SwitchingMicrophoneDisablesBothButtonsAndShowsSwitching) {
    recorder.update([](RecorderSnapshot& s) {
        s.state = State::recording;
        s.isSwitchingMicrophone = true;
        s.canChooseMicrophone = false;
    });
    EXPECT_FALSE(pane().recordButton()->isEnabled());
    EXPECT_FALSE(pane().pauseButton()->isEnabled());
    SourceRow* mic = sources().microphoneRow();
    EXPECT_EQ(mic->metaLabel()->text(), "Switching…");
    EXPECT_TRUE(visible(mic->spinner()));
    EXPECT_FALSE(mic->menuButton()->isEnabled());
    QTest::mouseClick(pane().pauseButton(), Qt::LeftButton);
    EXPECT_TRUE(recorder.calls.empty());
    // Only the switching flag goes back and `canChooseMicrophone` stays false, so the pause button
    // must depend on the flag alone.
    recorder.update([](RecorderSnapshot& s) { s.isSwitchingMicrophone = false; });
    QTest::mouseClick(pane().pauseButton(), Qt::LeftButton);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"togglePause"});
}

TEST_F(RecorderPaneTest, NoticesShowTheBarTheRingAndTheOutlineUntilDismissed) {
    theme::WarnBar* bar = pane().noticeBar();
    EXPECT_FALSE(visible(bar));
    // The name comes from another program and holds markup on purpose. The label has to be plain
    // text, as Qt's automatic format could take such a string for rich text and hide the tags.
    recorder.update(
        [](RecorderSnapshot& s) { s.notice = RecorderNotice::offer(7, "<b>Zoom</b>"); });
    EXPECT_TRUE(visible(bar));
    EXPECT_EQ(bar->label()->text(),
              "<b>Zoom</b> is using the microphone. Press record to capture it.");
    EXPECT_EQ(bar->label()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(pane().recordButton()->showsOfferRing());
    EXPECT_TRUE(sources().showsOfferOutline());

    QTest::mouseClick(bar->findChild<QAbstractButton*>("dismiss-notice"), Qt::LeftButton);
    // The bar does not hide by itself: the press goes to the recorder as a new notice value, and
    // bar, ring and outline all vanish because the snapshot no longer has one.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"setNotice"});
    EXPECT_FALSE(visible(bar));
    EXPECT_FALSE(pane().recordButton()->showsOfferRing());
    EXPECT_FALSE(sources().showsOfferOutline());

    // Ring and outline belong to an offer only. Any leftover from the offer before would show
    // here, as this notice uses the same bar.
    recorder.update([](RecorderSnapshot& s) {
        s.notice = RecorderNotice::microphoneSwitched("Switched to AirPods.");
    });
    EXPECT_EQ(bar->label()->text(), "Switched to AirPods.");
    EXPECT_FALSE(pane().recordButton()->showsOfferRing());
    EXPECT_FALSE(sources().showsOfferOutline());
}

// "Dismiss" puts away the notice shown when it went down: one that took its place before the
// button was let go stays, as it does after a press while no notice shows.
TEST_F(RecorderPaneTest, ANoticeThatCameWhileDismissWasDownStays) {
    theme::WarnBar* bar = pane().noticeBar();
    auto* dismiss = bar->findChild<QAbstractButton*>("dismiss-notice");
    ASSERT_TRUE(dismiss);
    // Kept in a variable because the same value is put in place twice and then compared with what
    // the recorder still holds.
    const auto incomplete = RecorderNotice::recordingIncomplete("The microphone track stopped.");
    recorder.update([](RecorderSnapshot& s) { s.notice = RecorderNotice::offer(7, "Zoom"); });
    // Press and release are sent apart, with the notice replaced in between. A dismissal that
    // looked only at the release would remove a message the user has not read.
    QTest::mousePress(dismiss, Qt::LeftButton);
    recorder.update([&](RecorderSnapshot& s) { s.notice = incomplete; });
    QTest::mouseRelease(dismiss, Qt::LeftButton);
    EXPECT_EQ(recorder.snapshot().notice, incomplete);
    EXPECT_TRUE(visible(bar));

    // Second case: no notice at the press, so the button has nothing to put away when it is let
    // go, even though one has appeared by then.
    recorder.update([](RecorderSnapshot& s) { s.notice = std::nullopt; });
    QTest::mousePress(dismiss, Qt::LeftButton);
    recorder.update([&](RecorderSnapshot& s) { s.notice = incomplete; });
    QTest::mouseRelease(dismiss, Qt::LeftButton);
    EXPECT_EQ(recorder.snapshot().notice, incomplete);

    // A whole click with the same notice from press to release still works, so the two odd presses
    // left nothing behind that blocks it.
    QTest::mouseClick(dismiss, Qt::LeftButton);
    EXPECT_FALSE(recorder.snapshot().notice);
    EXPECT_FALSE(visible(bar));
}

// Id, name and following the default are read together. The "no-microphone" id is a choice and
// turns the tile red; an empty id while following the default means none is connected and is grey.
// A chosen id without a name, as "gone", falls back to the title "No microphone" but stays blue
// and "Ready".
TEST_F(RecorderPaneTest, MicrophoneChoiceDecidesSubtitleTileAndStatus) {
    struct Case {
        std::string id;
        std::optional<std::string> name;
        bool follows;
        const char* subtitle;
        const char* icon;
        Tone tone;
        const char* title;
        const char* meta;
    };
    const char* both = "Records computer audio, plus your microphone";
    const Case cases[] = {
        {"no-microphone", "No microphone", false, "Records computer audio", "mic.slash", Tone::red,
         "No microphone", "No microphone audio will be recorded"},
        {"", std::nullopt, true, both, "mic", Tone::grey, "No microphone",
         "No microphone is connected"},
        {"usb", "USB Mic", true, both, "mic", Tone::blue, "USB Mic", "System default"},
        {"gone", std::nullopt, false, both, "mic", Tone::blue, "No microphone", "Ready"},
        {"ab", "A & B", false, both, "mic", Tone::blue, "A & B", "Ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        recorder.update([&](RecorderSnapshot& s) {
            s.selectedMicrophoneID = c.id;
            s.selectedMicrophoneName = c.name;
            s.followsDefaultMicrophone = c.follows;
        });
        SourceRow* mic = sources().microphoneRow();
        EXPECT_EQ(pane().subtitle()->text(), c.subtitle);
        EXPECT_EQ(mic->tile()->systemName(), c.icon);
        EXPECT_EQ(mic->tile()->tone(), c.tone);
        EXPECT_EQ(mic->menuButton()->text(), c.title);
        // The tooltip is compared as the user would see it, so "A & B" must come through with its
        // single ampersand and no escape characters.
        EXPECT_EQ(test::shownToolTip(mic->menuButton()->toolTip()), c.title);
        EXPECT_EQ(mic->metaLabel()->text(), c.meta);
        // Grey and the no-microphone red tile keep the status line grey; only red tones colour it.
        EXPECT_EQ(mic->metaLabel()->palette().color(QPalette::WindowText), theme::inkTertiary);
    }
}

TEST_F(RecorderPaneTest, MicrophoneMenuListsPinnedChoicesDevicesAndRefresh) {
    recorder.update([](RecorderSnapshot& s) {
        s.followsDefaultMicrophone = true;
        s.systemDefaultTitle = "System default (USB Mic)";
        // Names picked to be awkward: a device called just like the pinned "No microphone" entry
        // but with another id, and one with an ampersand and tags. Qt reads a single & in a menu
        // text as a shortcut mark, so "A&B" has to be given as "A&&B".
        s.microphoneDevices = {
            {"built-in", "Built-in"}, {"odd", "No microphone"}, {"usb", "A&B <i>x</i>"}};
    });
    // The tick is on the system default although "usb" is still the selected id: following the
    // default outranks it.
    EXPECT_EQ(menuEntries(),
              (std::vector<QString>{"System default (USB Mic) ✓", "No microphone", "--", "Built-in",
                                    "No microphone", "A&&B <i>x</i>", "--", "Refresh"}));
    // Indices follow the list above: 0 and 1 are the pinned entries, 3 to 5 the devices and 7 is
    // Refresh, as separators count as actions too. Copies of one icon share a cache key, so images
    // are compared without looking at pixels.
    auto actions = sources().microphoneRow()->menuButton()->currentMenu().actions();
    // Only the pinned entry (id and name) gets the red crossed-out image.
    EXPECT_EQ(actions[1]->icon().cacheKey(), noMicrophoneImage().cacheKey());
    EXPECT_NE(actions[4]->icon().cacheKey(), noMicrophoneImage().cacheKey());

    actions[3]->trigger();
    actions[0]->trigger();  // unchecking the chosen entry selects nothing
    actions[7]->trigger();
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"select built-in", "refresh 11"}));

    // With no devices their separator goes as well and one is left. The chosen "built-in" is no
    // longer listed, so nothing carries a tick.
    recorder.update([](RecorderSnapshot& s) {
        s.followsDefaultMicrophone = false;
        s.selectedMicrophoneID = "built-in";
        s.microphoneDevices.clear();
    });
    EXPECT_EQ(menuEntries(),
              (std::vector<QString>{"System default (USB Mic)", "No microphone", "--", "Refresh"}));
}

// A missing permission outranks the recording state: the row would otherwise say "Capturing" for a
// source that gives no sound.
TEST_F(RecorderPaneTest, MissingComputerAudioIsRedWithARepairButton) {
    recorder.update([](RecorderSnapshot& s) {
        s.screenCapturePermissionGranted = false;
        s.state = State::recording;
    });
    SourceRow* computer = sources().computerAudioRow();
    EXPECT_EQ(computer->metaLabel()->text(), "Needs Computer audio permission");
    EXPECT_EQ(computer->tile()->tone(), Tone::red);
    EXPECT_EQ(computer->metaLabel()->palette().color(QPalette::WindowText), theme::danger);
    ASSERT_TRUE(visible(computer->fixButton()));
    EXPECT_EQ(computer->fixButton()->text(), "Open sound settings");
    QTest::mouseClick(computer->fixButton(), Qt::LeftButton);
    // Asked again first; still missing, so the sound settings open.
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"refresh 01"});
    EXPECT_EQ(opened, std::vector<SettingsLink>{SettingsLink::screenCapture});

    // The grant arrives through the snapshot alone, with no further click, and the row has to
    // return to its normal text and lose the button.
    recorder.update([](RecorderSnapshot& s) { s.screenCapturePermissionGranted = true; });
    EXPECT_FALSE(visible(computer->fixButton()));
    EXPECT_EQ(computer->metaLabel()->text(), "Capturing");
}

TEST_F(RecorderPaneTest, ALostSourceSaysWhatHappenedWithAnEmptyMeter) {
    recorder.update([](RecorderSnapshot& s) {
        s.state = State::recording;
        s.selectedMicrophoneID = "studio";
        s.selectedMicrophoneName = "Studio Mic";
        // Levels other than zero are set on purpose, so the empty meters below come from the
        // trouble and not from silence.
        s.applicationLevels.back() = 0.5f;
        s.microphoneLevels.back() = 0.25f;
        // As the model has it with the sound server gone.
        s.screenCapturePermissionGranted = false;
        s.computerAudioTrouble = "Sound server stopped — reconnecting";
        s.microphoneTrouble = "Microphone disconnected — recording continues without it";
    });
    SourceRow* computer = sources().computerAudioRow();
    SourceRow* mic = sources().microphoneRow();
    EXPECT_EQ(computer->metaLabel()->text(), "Sound server stopped — reconnecting");
    EXPECT_EQ(mic->metaLabel()->text(), "Microphone disconnected — recording continues without it");
    // The chosen microphone keeps its name while it is gone, so the user can tell which one was
    // lost.
    EXPECT_EQ(mic->menuButton()->text(), "Studio Mic");
    for (SourceRow* row : {computer, mic}) {
        EXPECT_EQ(row->tile()->tone(), Tone::red);
        EXPECT_EQ(row->meter()->fraction(), 0.0);
    }
    // The permission is reported as missing here too, but the trouble's text comes first and the
    // repair button stays away: sound settings are for the permission case.
    EXPECT_FALSE(visible(computer->fixButton()));

    // Only the troubles and the permission change. The meters go back to 0.5 and 0.25 from the
    // levels still in the snapshot.
    recorder.update([](RecorderSnapshot& s) {
        s.screenCapturePermissionGranted = true;
        s.computerAudioTrouble.reset();
        s.microphoneTrouble.reset();
    });
    EXPECT_EQ(computer->metaLabel()->text(), "Capturing");
    EXPECT_EQ(computer->meter()->fraction(), 0.5);
    EXPECT_EQ(mic->meter()->fraction(), 0.25);
}

TEST_F(RecorderPaneTest, AudioTestAndLevelBarsFollowTheModel) {
    auto* test = pane().findChild<theme::GhostButton*>("test-audio");
    auto* note = pane().findChild<QLabel*>("test-note");
    SourceRow* computer = sources().computerAudioRow();
    SourceRow* mic = sources().microphoneRow();
    // The meter shows the newest entry of each history, which is the last one, and only while
    // testing or recording.
    recorder.update([](RecorderSnapshot& s) {
        s.applicationLevels.back() = 0.5f;
        s.microphoneLevels.back() = 0.25f;
    });
    EXPECT_EQ(computer->meter()->fraction(), 0.0);  // idle: empty bars
    EXPECT_FALSE(visible(note));
    QTest::mouseClick(test, Qt::LeftButton);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"startTest"});

    recorder.update([](RecorderSnapshot& s) { s.isTesting = true; });
    EXPECT_EQ(test->text(), "Stop test");
    EXPECT_EQ(test->symbol(), "stop.fill");
    EXPECT_TRUE(visible(note));
    EXPECT_EQ(computer->metaLabel()->text(), "Testing");
    EXPECT_EQ(computer->meter()->fraction(), 0.5);
    EXPECT_EQ(mic->meter()->fraction(), 0.25);
    // `canTest` says whether a test may start. It can turn false during one, and the button must
    // stay on then, or the test could not be stopped.
    recorder.update([](RecorderSnapshot& s) { s.canTest = false; });
    EXPECT_TRUE(test->isEnabled());  // never disabled while testing
    QTest::mouseClick(test, Qt::LeftButton);
    // The calls were not cleared since the start of the test, so only the last one is looked at.
    EXPECT_EQ(recorder.calls.back(), "stopTest");

    // From testing straight to recording: the button goes away, while the computer audio meter
    // keeps showing its 0.5, as levels count in both.
    recorder.update([](RecorderSnapshot& s) {
        s.isTesting = false;
        s.state = State::recording;
        s.microphoneLevels.clear();  // an empty history reads 0
    });
    EXPECT_FALSE(visible(test));
    EXPECT_EQ(mic->meter()->fraction(), 0.0);
    EXPECT_EQ(computer->meter()->fraction(), 0.5);
}

TEST_F(RecorderPaneTest, FloatingViewButtonWorksInEveryState) {
    auto* button = pane().findChild<QAbstractButton*>("open-floating-view");
    ASSERT_TRUE(button);
    EXPECT_EQ(button->toolTip(), "Open floating view");
    EXPECT_EQ(button->accessibleName(), "Open floating view");
    // One click in each of three states makes three calls of the function given to the pane, so
    // the button does not depend on what the recorder is doing.
    for (State state : {State::ready, State::recording, State::saving}) {
        recorder.set(state);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_EQ(floatingShown, 3);
}

TEST(SettingsLinks, EachPurposeOpensTheFirstInstalledProgramWithFixedArguments) {
    // Builds a stand-alone program lookup that finds just the listed names and gives an empty
    // string for others, so the result does not depend on what the machine has installed. The set
    // is captured by value because the returned function outlives the parameter.
    auto only = [](std::set<QString> installed) {
        return [installed](const QString& program) {
            return installed.count(program) ? "/usr/bin/" + program : QString();
        };
    };
    // With both installed, the two sound purposes prefer pavucontrol, each with its own tab, while
    // network and notifications go to gnome-control-center.
    auto both = only({"pavucontrol", "gnome-control-center"});
    EXPECT_EQ(settingsCommand(SettingsLink::microphone, both),
              (SettingsCommand{"/usr/bin/pavucontrol", {"--tab=4"}}));
    EXPECT_EQ(settingsCommand(SettingsLink::screenCapture, both),
              (SettingsCommand{"/usr/bin/pavucontrol", {"--tab=2"}}));
    // Without the first choice the next program is taken, with arguments of its own: "sound" here
    // in place of a tab number.
    EXPECT_EQ(settingsCommand(SettingsLink::microphone, only({"gnome-control-center"})),
              (SettingsCommand{"/usr/bin/gnome-control-center", {"sound"}}));
    EXPECT_EQ(settingsCommand(SettingsLink::localNetwork, both),
              (SettingsCommand{"/usr/bin/gnome-control-center", {"network"}}));
    EXPECT_EQ(settingsCommand(SettingsLink::notifications, both),
              (SettingsCommand{"/usr/bin/gnome-control-center", {"notifications"}}));
    // pavucontrol is no substitute for notifications, so the result is empty and not a program
    // that cannot help.
    EXPECT_EQ(settingsCommand(SettingsLink::notifications, only({"pavucontrol"})), std::nullopt);
}

}  // namespace
}  // namespace bv::recorder
