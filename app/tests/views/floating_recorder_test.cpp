// vell-test-labels: unit
// The floating recorder on a fake recorder: its faces and the panel reactions, the controls of
// each face, the chips, a refused start shown in the panel, and the compact waveform's heights.
#include "app/views/recorder/floating_recorder.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/fake_recorder_controls.h"
#include "app/tests/qt_test_app.h"
#include "app/views/recorder/settings_links.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QTest>

#include <cmath>

namespace bv::recorder {
namespace {

using State = RecorderActivity;

// The idle level of bar i, between 0.08 and 0.13. It is rounded to float and widened again on
// purpose of comparison: the exact checks below would see the difference from a pure double
// result.
double floorOf(int i) {
    return static_cast<float>(std::fabs(std::sin(0.9 * i)) * 0.05 + 0.08);
}

TEST(CompactWaveform, HeightsFollowTheFormula) {
    // No levels: the 24 idle floors, active or not.
    auto idle = compactWaveformHeights({}, true, 42);
    // For bar 0 the floor is 0.08, which gives (0.08 * 0.86 + 0.12) * 42 = 7.9296 px.
    for (int i = 0; i < 24; ++i) EXPECT_DOUBLE_EQ(idle[i], (floorOf(i) * 0.86 + 0.12) * 42) << i;
    // Active: a full level reaches 0.98 of the height; silence falls to the floor.
    std::vector<float> levels(24, 0.0f);
    levels[3] = 1.0f;
    levels[5] = 0.5f;
    auto active = compactWaveformHeights(levels, true, 42);
    EXPECT_NEAR(active[3], 0.98 * 42, 1e-9);
    // 0.5 to the power 0.72 is about 0.607, so the bar is about 26.97 px high, well over half of
    // 42. The wider tolerance leaves room for the power being taken in float.
    EXPECT_NEAR(active[5], (std::pow(0.5f, 0.72f) * 0.86 + 0.12) * 42, 1e-5);
    // A level of 0 lies below the floor, so this bar is as high as with no levels at all.
    EXPECT_DOUBLE_EQ(active[4], idle[4]);
    // Not active (paused, saving): floors only.
    EXPECT_EQ(compactWaveformHeights(levels, false, 42), idle);
    // Never below 5 px.
    for (double h : compactWaveformHeights({}, true, 10)) EXPECT_EQ(h, 5.0);
    // 24 microphone and 10 computer-audio readings: the maximum over the first 10, each shown
    // two or three times across the 24 bars.
    std::vector<float> mic(24, 0.0f), app(10, 0.0f);
    for (int i = 0; i < 10; ++i) app[i] = 0.1f * (i + 1);
    // Louder than the 0.3 that `app` holds at the same index; everywhere else the microphone is 0
    // and the computer audio wins.
    mic[2] = 0.95f;
    auto stronger = strongerLevels(app, mic);
    ASSERT_EQ(stronger.size(), 10u);
    EXPECT_EQ(stronger[2], 0.95f);
    auto spread = compactWaveformHeights(stronger, true, 42);
    for (int i = 0; i < 24; ++i) {
        // Integer division spreads the 10 readings: bars 0 to 2 take reading 0, bars 3 and 4
        // reading 1, bars 5 to 7 reading 2 with the microphone's 0.95, and bar 23 takes 230 / 24 =
        // 9.
        float source = stronger[std::min<size_t>(10 * i / 24, 9)];
        double shown = std::max<double>(std::pow(source, 0.72f), floorOf(i));
        EXPECT_NEAR(spread[i], (shown * 0.86 + 0.12) * 42, 1e-5) << i;
    }
}

// Runs the view against fakes and keeps separate logs: `recorder.calls` for the recorder, `panel`
// for what the view asks of its panel and `opened` for settings links. No order between two logs
// can be read from them.
class FloatingRecorderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::qtApplication();
        setAnimationsEnabled(false);
        recorder.s.screenCapturePermissionGranted = true;
        recorder.s.selectedMicrophoneID = "usb";
        recorder.s.selectedMicrophoneName = "USB Mic";
        recorder.s.microphoneDevices = {{"usb", "USB Mic"}};
        // The opener outlives the test and captures this fixture, so `TearDown` has to replace it
        // with an empty one.
        setSettingsLinkOpener([this](SettingsLink link) { opened.push_back(link); });
    }
    void TearDown() override { setSettingsLinkOpener({}); }

    // Builds and shows the view on the first call, and returns the same one afterwards. What a
    // test sets in the recorder before that call is the view's starting state; what it sets later
    // reaches the view as a change.
    FloatingRecorderView& view() {
        if (!view_) {
            FloatingPanelActions actions;
            actions.rememberAnchor = [this] { panel.push_back("anchor"); };
            actions.expand = [this] { panel.push_back("expand"); };
            actions.collapse = [this] { panel.push_back("collapse"); };
            actions.openMainWindow = [this] { panel.push_back("main"); };
            view_ = std::make_unique<FloatingRecorderView>(recorder, send, actions);
            view_->resize(560, 160);
            view_->show();
            test::settle();
            // Showing the view already logs calls, such as "startPolling". They are dropped so a
            // test compares only what it caused, unless it set `keepStartup` before the first
            // call.
            if (!keepStartup) {
                recorder.calls.clear();
                panel.clear();
            }
        }
        return *view_;
    }
    std::vector<QString> menuOf(ChipButton* chip) {
        QTest::mouseClick(chip, Qt::LeftButton);
        auto* menu = chip->findChild<QMenu*>();
        std::vector<QString> entries;
        for (QAction* action : menu->actions())
            entries.push_back(action->isSeparator() && action->text().isEmpty() ? "--"
                                                                                : action->text());
        // Closes the popup so that the next click on the chip opens the menu again.
        menu->hide();
        return entries;
    }

    test::FakeRecorderControls recorder;
    test::FakeSendFlow send;
    std::vector<std::string> panel;
    std::vector<SettingsLink> opened;
    bool keepStartup = false;  // the calls made when the view is shown
    // Declared last and so destroyed first, while the recorder, the send flow and the logs it was
    // given access to still exist.
    std::unique_ptr<FloatingRecorderView> view_;
};

TEST_F(FloatingRecorderTest, FacesFollowTheStateAndThePanelGrowsAndShrinks) {
    struct Step {
        State state;
        bool strip;
        std::vector<std::string> reaction;
    };
    // One view goes through these in order, so each row tests the change from the row above.
    // Pausing, resuming and saving keep the strip and ask nothing of the panel. A start that fails
    // asks for a collapse although the strip never showed.
    const Step steps[] = {
        {State::starting, false, {}},
        {State::recording, true, {"expand"}},
        {State::paused, true, {}},
        {State::recording, true, {}},
        {State::saving, true, {}},
        {State::saved, false, {"collapse"}},
        {State::starting, false, {}},
        {State::failed, false, {"collapse"}},
        {State::recording, true, {"expand"}},
        {State::ready, false, {"collapse"}},
    };
    EXPECT_FALSE(view().showsStrip());
    EXPECT_TRUE(view().tile()->isVisible());
    EXPECT_EQ(view().tile()->size(), QSize(170, 160));
    // The strip has its full size even while hidden.
    EXPECT_EQ(view().strip()->size(), QSize(560, 133));
    EXPECT_TRUE(panel.empty());  // the first value is no change
    for (const Step& step : steps) {
        SCOPED_TRACE(static_cast<int>(step.state));
        // Emptied before each change, so an expected empty list means that this step asked for
        // nothing.
        panel.clear();
        recorder.set(step.state);
        EXPECT_EQ(view().strip()->isVisible(), step.strip);
        EXPECT_EQ(view().tile()->isVisible(), !step.strip);
        EXPECT_EQ(panel, step.reaction);
    }
    panel.clear();
    send.set(true);
    EXPECT_EQ(panel, std::vector<std::string>{"main"});
}

TEST_F(FloatingRecorderTest, StripShowsTimeDotPauseLookAndWaveformByState) {
    // Comes before the first `view()` call, so the view starts out recording and the "expand" from
    // showing it is dropped with the other startup entries.
    recorder.update([](RecorderSnapshot& s) {
        s.state = State::recording;
        s.elapsedText = "02:07";
        s.microphoneLevels.back() = 1.0f;
    });
    auto* pause = view().pauseButton();
    EXPECT_EQ(view().timeLabel()->text(), "02:07");
    EXPECT_EQ(view().statusDotColor(), theme::danger);
    EXPECT_FALSE(view().pausedLabel()->isVisible());
    EXPECT_EQ(pause->accessibleName(), "Pause");
    // The last level feeds the last of the 24 bars, index 23, and a full level reaches 0.98 * 42 =
    // 41.16 px.
    EXPECT_NEAR(view().waveform()->shownHeights()[23], 0.98 * 42, 1e-9);

    recorder.set(State::paused);
    EXPECT_EQ(view().statusDotColor(), theme::inkTertiary);
    EXPECT_TRUE(view().pausedLabel()->isVisible());
    EXPECT_EQ(pause->accessibleName(), "Resume");
    EXPECT_EQ(pause->toolTip(), "Resume");
    // The snapshot still holds the level of 1.0, so this shows that the pause, not missing levels,
    // flattens the waveform.
    EXPECT_EQ(view().waveform()->shownHeights(), compactWaveformHeights({}, false, 42));

    recorder.set(State::saving);  // red dot, frozen time, idle waveform, the Pause look
    EXPECT_EQ(view().statusDotColor(), theme::danger);
    EXPECT_EQ(view().timeLabel()->text(), "02:07");
    EXPECT_EQ(pause->accessibleName(), "Pause");
    EXPECT_EQ(view().waveform()->shownHeights(), compactWaveformHeights({}, false, 42));

    recorder.set(State::recording);
    QTest::mouseClick(pause, Qt::LeftButton, {}, QPoint(24, 24));
    QTest::mouseClick(view().stopButton(), Qt::LeftButton, {}, QPoint(2, 2));  // padding counts
    QTest::mouseClick(view().strip()->findChild<QAbstractButton*>("strip-full-view"),
                      Qt::LeftButton);
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"togglePause", "stop"}));
    EXPECT_EQ(panel, (std::vector<std::string>{"expand", "main"}));  // saving to recording grows

    // The state is still recording here; the microphone switch alone disables both buttons.
    recorder.update([](RecorderSnapshot& s) { s.isSwitchingMicrophone = true; });
    EXPECT_FALSE(pause->isEnabled());
    EXPECT_FALSE(view().stopButton()->isEnabled());
}

TEST_F(FloatingRecorderTest, StartRemembersTheAnchorFirstAndOffersShowARing) {
    QTest::mouseClick(view().startButton(), Qt::LeftButton, {}, QPoint(32, 32));
    EXPECT_EQ(panel, std::vector<std::string>{"anchor"});
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"start"});
    QTest::mouseClick(view().startButton(), Qt::LeftButton, {}, QPoint(2, 2));  // outside the disc
    EXPECT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(view().startButton()->accessibleName(), "Start recording");

    recorder.update([](RecorderSnapshot& s) { s.notice = RecorderNotice::offer(1, "Teams"); });
    EXPECT_TRUE(view().showsOfferRing());
    // A notice of another kind replaces the offer, and the ring goes with it.
    recorder.update(
        [](RecorderSnapshot& s) { s.notice = RecorderNotice::microphoneSwitched("x"); });
    EXPECT_FALSE(view().showsOfferRing());
    QTest::mouseClick(view().tile()->findChild<QAbstractButton*>("tile-full-view"), Qt::LeftButton);
    EXPECT_EQ(panel.back(), "main");
}

TEST_F(FloatingRecorderTest, ChipsShowThePermissionAndTheMicrophoneChoice) {
    // `SetUp` granted the permission, so the chip has nothing to report.
    EXPECT_FALSE(view().screenChip()->isVisible());
    recorder.update([](RecorderSnapshot& s) { s.screenCapturePermissionGranted = false; });
    ChipButton* screen = view().screenChip();
    ASSERT_TRUE(screen->isVisible());
    EXPECT_TRUE(screen->hasProblem());
    EXPECT_EQ(screen->text(), "Needs permission");
    EXPECT_EQ(screen->objectName(), "floating-screen-permission");
    QTest::mouseClick(screen, Qt::LeftButton, {}, QPoint(screen->width() / 2, 12));
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"refresh 01"});
    EXPECT_EQ(opened, std::vector<SettingsLink>{SettingsLink::screenCapture});

    struct Case {
        std::string id;
        std::optional<std::string> name;
        ChipButton::Icon icon;
        const char* text;
        bool problem;
    };
    // An empty id means nothing is chosen and counts as a problem, while "no-microphone" is a
    // choice of its own and does not. An id without a name, as in "gone", borrows the text "No
    // microphone" but keeps the microphone icon. The ampersand must appear on the chip undoubled.
    const Case cases[] = {
        {"", std::nullopt, ChipButton::Icon::none, "No microphone", true},
        {"no-microphone", "No microphone", ChipButton::Icon::noMicrophone, "No microphone", false},
        {"usb", "USB Mic", ChipButton::Icon::levelMicrophone, "USB Mic", false},
        {"gone", std::nullopt, ChipButton::Icon::levelMicrophone, "No microphone", false},
        {"ab", "A & B", ChipButton::Icon::levelMicrophone, "A & B", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        recorder.update([&](RecorderSnapshot& s) {
            s.selectedMicrophoneID = c.id;
            s.selectedMicrophoneName = c.name;
        });
        ChipButton* mic = view().microphoneChip();
        EXPECT_EQ(mic->icon(), c.icon);
        EXPECT_EQ(mic->text(), c.text);
        EXPECT_EQ(mic->hasProblem(), c.problem);
        // Without a name the tooltip is empty, even though the chip itself then reads "No
        // microphone".
        EXPECT_EQ(test::shownToolTip(mic->toolTip()), QString::fromStdString(c.name.value_or("")));
    }

    // The level shows while recording or testing only.
    recorder.update([](RecorderSnapshot& s) {
        s.selectedMicrophoneID = "usb";
        s.selectedMicrophoneName = "USB Mic";
        s.microphoneLevels.back() = 0.6f;
    });
    EXPECT_EQ(view().microphoneChip()->level(), 0.0);
    recorder.update([](RecorderSnapshot& s) { s.isTesting = true; });
    // Compared with the float 0.6f because the level is stored as a float; the double 0.6 is a
    // slightly different number.
    EXPECT_EQ(view().microphoneChip()->level(), 0.6f);
    recorder.update([](RecorderSnapshot& s) { s.canChooseMicrophone = false; });
    EXPECT_FALSE(view().microphoneChip()->isEnabled());
}

TEST_F(FloatingRecorderTest, MicrophoneMenuHasItsSectionAndNamesStayPlainText) {
    recorder.update([](RecorderSnapshot& s) {
        s.followsDefaultMicrophone = true;
        s.selectedMicrophoneName = "<b>Mic</b> & Co";
        s.microphoneDevices = {{"usb", "<b>Mic</b> & Co"}};
    });
    ChipButton* chip = view().microphoneChip();
    EXPECT_EQ(chip->text(), "<b>Mic</b> & Co");
    EXPECT_EQ(test::shownToolTip(chip->toolTip()), "<b>Mic</b> & Co");
    // The device name has its ampersand doubled here because Qt menus take a single one as the
    // mark of a shortcut key. The chip and the tooltip above show it once.
    EXPECT_EQ(menuOf(chip), (std::vector<QString>{"Microphone", "System default", "No microphone",
                                                  "--", "<b>Mic</b> && Co", "--", "Refresh"}));
    recorder.update([](RecorderSnapshot& s) { s.microphoneDevices.clear(); });
    // With no devices the two separators around the device list stay, one right after the other.
    EXPECT_EQ(menuOf(chip), (std::vector<QString>{"Microphone", "System default", "No microphone",
                                                  "--", "--", "Refresh"}));
}

TEST_F(FloatingRecorderTest, ARefusedStartIsShownInThePanelUntilDismissed) {
    // Builds the view first, so the startup calls are gone and the message arrives as a change to
    // a view already on screen.
    view();
    recorder.update([](RecorderSnapshot& s) { s.errorMessage = "Select a microphone first."; });
    QLabel* error = view().errorLabel();
    ASSERT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Select a microphone first.");
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // The error takes the place of the microphone chip, which returns once the message is
    // dismissed.
    EXPECT_FALSE(view().microphoneChip()->isVisible());
    QTest::mouseClick(error, Qt::LeftButton);
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"clearError"});
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(view().microphoneChip()->isVisible());
}

TEST_F(FloatingRecorderTest, WatchesTheSourcesWhileShownAndGrowsWhenOpenedDuringARecording) {
    recorder.set(State::recording);
    // Must be set before `view()`, which would otherwise clear the very entries checked below.
    keepStartup = true;
    view();
    EXPECT_EQ(recorder.calls, std::vector<std::string>{"startPolling"});
    // A view that opens during a recording gets no state change to react to, so it has to ask for
    // the larger panel when shown.
    EXPECT_EQ(panel, std::vector<std::string>{"expand"});
    view().hide();
    EXPECT_EQ(recorder.calls.back(), "stopPolling");
}

}  // namespace
}  // namespace bv::recorder
