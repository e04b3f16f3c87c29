// vell-test-labels: unit
#include "app/views/recordings/player_controls.h"
#include "app/store/library/recording_library.h"
#include "app/store/library/recording_player.h"
#include "app/store/library/recording_titles.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/tests/views/fake_view_models.h"
#include "app/views/recordings/delivery_history_view.h"
#include "app/views/recordings/recordings_list.h"
#include "app/views/recordings/symbol_button.h"
#include "platform/audio/audio_probe.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/files/file_times.h"
#include "platform/files/settings_store.h"
#include "platform/text/date_text.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>

namespace {
namespace fs = std::filesystem;
using bv::RecorderActivity;
using platform::FakeAudioPlayer;

// Runs a real player on fake audio of 30 s, with time and disk reads under the test's control. A
// press only queues a read in `reads`; the recording is loaded after finishReads, so a test can
// look at the state in between.
class PlayerControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bv::test::qtApplication();
        bv::testing::writeFile(audio, "audio:x");
    }
    // Leaves the recording loaded and paused at 0 s. The pause has to come after finishReads, as
    // playback begins only once the read has handed back its result.
    void load() {
        player.play(audio);
        finishReads();
        player.pause();
    }
    // The player's reads are held until this runs them and hands their results back.
    void finishReads() {
        // The queue is moved out before it is run: a read that queues another one then appends to
        // `reads` and not to the vector being walked, which could invalidate the loop. Such a new
        // read waits for the next call.
        std::vector<std::function<void()>> held = std::move(reads);
        reads.clear();
        for (auto& read : held) read();
        // What the reads post to the main scheduler takes effect only here; without this the
        // player would go on waiting for its recording.
        main.runPending();
    }

    // The order of the members matters. `audio` is built from `dir`, and `player` uses the
    // scheduler, settings, keys and `reads` declared before it; as members are destroyed in
    // reverse, the player goes before the things it refers to.
    test_support::TempDir dir;
    fs::path audio = fs::path(dir.path()) / "a.wav";
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    bv::testing::TestKeys keys;
    std::shared_ptr<std::vector<std::shared_ptr<FakeAudioPlayer::State>>> players =
        std::make_shared<std::vector<std::shared_ptr<FakeAudioPlayer::State>>>();
    std::vector<std::function<void()>> reads;
    // The last argument decides where reads run. Here it only stores them, which keeps the "being
    // read" state in place for as long as a test wants it.
    bv::RecordingPlayer player{
        main,     keys.provider,
        settings, FakeAudioPlayer::factory(players, 30.0),
        {},       [this](std::function<void()> read) { reads.push_back(std::move(read)); }};
    bv::test::FakeRecorder recorder;
};

// One button goes through all the activities in turn, so each case also checks that the look of
// the one before is gone. After that the press, the read and the pause are followed on the same
// button.
TEST_F(PlayerControlsTest, PlayButtonIsBlockedWhileTheRecorderHoldsAudio) {
    bv::PlayButton button(recorder, player);
    button.setUrl(audio);
    struct Case {
        RecorderActivity activity;
        bool enabled;
    } cases[] = {{RecorderActivity::ready, true},      {RecorderActivity::starting, false},
                 {RecorderActivity::recording, false}, {RecorderActivity::paused, false},
                 {RecorderActivity::saving, false},    {RecorderActivity::saved, true},
                 {RecorderActivity::failed, true}};
    for (const auto& c : cases) {
        recorder.set(c.activity);
        EXPECT_EQ(button.isEnabled(), c.enabled) << static_cast<int>(c.activity);
        // Drawn at 0.4 opacity while blocked: the circle's fill is partly transparent.
        QImage picture = bv::test::render(button);
        int alpha = picture.pixelColor(15, 3).alpha();
        if (c.enabled) {
            EXPECT_EQ(alpha, 255);
        } else {
            // 0.4 of full opacity is 0.4 × 255 = 102; the 3 on either side allows for rounding in
            // the drawing.
            EXPECT_NEAR(alpha, 102, 3);
        }
    }
    recorder.set(RecorderActivity::ready);
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_FALSE(button.isEnabled());  // while its recording is read
    finishReads();
    EXPECT_TRUE(button.isEnabled());
    EXPECT_TRUE(player.isPlaying());
    EXPECT_EQ(button.toolTip(), "Pause");
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(button.accessibleName(), "Play");
    // The point lies within the widget's rectangle but off the drawn circle. The player is paused
    // here, so a click that counted would ask it to play again.
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(2, 2));  // outside the circle
    EXPECT_FALSE(player.isPlaying());
}

TEST_F(PlayerControlsTest, ScrubShowsTheDragThenSeeksClampedOnRelease) {
    bv::PlayerBar bar(player);
    auto* elapsed = bar.findChild<QLabel*>("player-elapsed");
    // A maximum of 100 for 0.1 s makes one slider step a millisecond. The range is not left empty
    // while no recording is loaded.
    EXPECT_EQ(bar.slider()->maximum(), 100);  // nothing loaded: 0 ... 0.1 s
    bar.dragMoved(3);
    bar.dragEnded();  // no audio player: the release only clears the drag
    EXPECT_FALSE(bar.scrubbing());

    load();
    EXPECT_EQ(bar.findChild<QLabel*>("player-total")->text(), "0:30");
    // During the drag only the label moves: 12.4 s reads "0:12" while the player stays at 0. The
    // seek comes with dragEnded, and it takes the exact 12.4 and not the whole second shown.
    bar.dragMoved(12.4);
    EXPECT_EQ(elapsed->text(), "0:12");
    EXPECT_EQ(player.currentTime(), 0);
    bar.dragEnded();
    EXPECT_EQ(player.currentTime(), 12.4);
    // The drag itself may leave the recording's range; the release brings it back. With 30 s
    // loaded, 99 becomes 30 and -5 becomes 0.
    bar.dragMoved(99);
    bar.dragEnded();
    EXPECT_EQ(player.currentTime(), 30);
    bar.dragMoved(-5);
    bar.dragEnded();
    EXPECT_EQ(player.currentTime(), 0);
    EXPECT_EQ(elapsed->text(), "0:00");
}

// A click on the bar seeks to the point clicked, at once and not a page at a time.
TEST_F(PlayerControlsTest, AClickOnTheBarSeeksToThePointClicked) {
    bv::PlayerBar bar(player);
    // The bar needs a size and a finished layout before the groove is measured, or the click
    // points would be worked out from a geometry that is not the final one.
    bar.resize(400, 30);
    bar.show();
    bv::test::settle();
    load();
    QSlider* slider = bar.slider();
    // In a 30 s recording these are 22.5 s and then 7.5 s, so the second click also has to move
    // backwards.
    for (double fraction : {0.75, 0.25}) {
        QStyleOptionSlider option;
        option.initFrom(slider);
        option.orientation = slider->orientation();
        option.minimum = slider->minimum();
        option.maximum = slider->maximum();
        // The groove's rectangle comes from the style in use, not from fixed pixels, because
        // styles place it differently inside the slider.
        QRect groove = slider->style()->subControlRect(QStyle::CC_Slider, &option,
                                                       QStyle::SC_SliderGroove, slider);
        QPoint at(groove.left() + int(groove.width() * fraction), groove.center().y());
        QTest::mouseClick(slider, Qt::LeftButton, {}, at);
        // A click is a press and a release, so it must not leave a drag behind that would hold the
        // bar away from the player's own time.
        EXPECT_FALSE(bar.scrubbing());
        // Within a handle's width of the spot (the knob's centre travels a little less far).
        EXPECT_NEAR(player.currentTime(), 30 * fraction, 2.5) << fraction;
    }
}

// The mark beside the loaded recording's title: "Playing", "Paused" part way, and nothing once
// it played to its end (the player rewinds it, it is not paused); other recordings have none.
TEST_F(PlayerControlsTest, PlayingMarkFollowsThePlayerAndEndsWithThePlayback) {
    // The look asks the player through functions each time a mark is wanted, so the same `look`
    // stays right through all the steps below.
    bv::RowLook look;
    look.loadedUrl = [this] { return player.url(); };
    look.isPlaying = [this] { return player.isPlaying(); };
    look.position = [this] { return player.currentTime(); };
    // An absent mark becomes "-", which lets one comparison cover both a text and no mark at all.
    auto mark = [&](const fs::path& url) { return bv::playingMark(look, url).value_or("-"); };
    EXPECT_EQ(mark(audio), "-");
    player.play(audio);
    finishReads();
    EXPECT_EQ(mark(audio), "Playing");
    EXPECT_EQ(mark("/r/other.m4a"), "-");
    // The position is set in the fake audio directly, and the player notices it once 100 ms have
    // passed on the manual clock. This has to happen before the pause, as "Paused" is meant for a
    // stop part way, not at 0.
    players->back()->position = 12;
    main.advance(std::chrono::milliseconds(100));
    player.pause();
    EXPECT_EQ(mark(audio), "Paused");
    player.play(audio);
    // The end is played out by hand: the position reaches the 30 s duration and the audio stops by
    // itself. Both are set before the clock moves, so the player sees them together and takes this
    // for the end and not for a pause.
    players->back()->position = 30;
    players->back()->playing = false;  // the end of the audio
    main.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(player.url(), audio);  // still loaded, rewound
    EXPECT_EQ(player.currentTime(), 0);
    EXPECT_EQ(mark(audio), "-");
}

// The symbol and the percentage follow separate rules. A volume of 0.005 is still crossed out
// though it rounds up to 1%, while 0.01 has one wave with the same text; 0.125 is 12.5% and reads
// 13%, 0.754 reads 75%.
TEST_F(PlayerControlsTest, VolumeSymbolsAndTheValueAScreenReaderReads) {
    struct Case {
        double volume;
        const char* symbol;
        const char* percent;
    } cases[] = {{0.005, "speaker.slash.fill", "1%"},   {0.01, "speaker.wave.1.fill", "1%"},
                 {0.125, "speaker.wave.1.fill", "13%"}, {0.34, "speaker.wave.2.fill", "34%"},
                 {0.67, "speaker.wave.3.fill", "67%"},  {0.754, "speaker.wave.3.fill", "75%"},
                 {1.0, "speaker.wave.3.fill", "100%"},  {0.0, "speaker.slash.fill", "0%"}};
    for (const auto& c : cases) {
        EXPECT_EQ(bv::volumeSymbol(c.volume), c.symbol) << c.volume;
        EXPECT_EQ(bv::volumePercentText(c.volume), c.percent) << c.volume;
    }
    bv::VolumeButton volume(player);
    volume.show();
    EXPECT_EQ(volume.button()->accessibleName(), "Volume");
    // The volume is changed on the player and not through the button, which has to pick the change
    // up and renew both its symbol and its description.
    player.setVolume(0.125);
    EXPECT_EQ(volume.button()->symbol(), "speaker.wave.1.fill");
    EXPECT_EQ(volume.button()->accessibleDescription(), "13%");
    QTest::mouseClick(volume.button(), Qt::LeftButton);
    // Asserted because the next line searches inside the popover, which would be a null pointer
    // had it not opened.
    ASSERT_TRUE(volume.popover() && volume.popover()->isVisible());
    auto* slider = volume.popover()->findChild<QSlider*>("volume-slider");
    EXPECT_EQ(slider->accessibleName(), "Volume");
    // The slider counts in thousandths: 750 stands for a volume of 0.75.
    slider->setValue(750);  // moving the slider sets and stores the volume at once
    EXPECT_DOUBLE_EQ(player.volume(), 0.75);
    EXPECT_DOUBLE_EQ(*settings.doubleForKey(bv::RecordingPlayer::kVolumeKey), 0.75);
}

// The panel knows the loaded recording by its URL and takes title and date from the library's item
// with that URL. Without such an item both stay empty, and they fill in when the library changes,
// with no new play.
TEST_F(PlayerControlsTest, PanelShowsTheLoadedRecordingAndCloses) {
    bv::test::FakeRecordings library;
    bv::PlayerPanel panel(library, player, recorder);
    load();
    EXPECT_EQ(panel.titleText(), "");  // loaded but not among the library's items
    EXPECT_EQ(panel.dateText(), "");
    bv::RecordingItem listed;
    listed.url = audio;
    // Markup in a title has to come out as the characters typed, so the same string is expected
    // back.
    listed.title = "<i>Stand-up</i>";
    listed.created = bv::currentDate();
    library.set({listed});
    EXPECT_EQ(panel.titleText(), "<i>Stand-up</i>");
    EXPECT_EQ(panel.dateText().toStdString(),
              "· " + bv::relativeDateText(listed.created, bv::currentDate()));
    auto* close = panel.findChild<bv::SymbolButton*>("close-player");
    EXPECT_EQ(close->accessibleName(), "Close player");
    // Closing unloads the recording rather than pausing it: the player has no URL left and its
    // duration falls to 0.
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_FALSE(player.url());
    EXPECT_EQ(player.duration(), 0);
}

// One recording pressed three minutes before its stop, when its file was written, as the library
// lists it once saved: its title, its row in the list, Details and the player bar all name the
// moment it started, and none the moment it stopped.
TEST_F(PlayerControlsTest, OneRecordingShowsItsStartInTheListDetailsAndThePlayerBar) {
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::create_directory(folder);
    // The texts compared below name hours and minutes, so start and stop must lie more than a
    // minute apart to be told from each other.
    const bv::Date stopped = bv::currentDate();
    const bv::Date started = stopped - std::chrono::minutes(3);
    // The date within the file's name is fixed and has no link to `started`, against which
    // everything below is checked.
    const fs::path file = folder / "combined-call-20261216-041700.m4a";
    bv::testing::writeFile(file, "audio:x");
    // As the recorder dates a recording it has just mixed.
    ASSERT_FALSE(platform::setCreationTime(file, started));
    platform::FakeAudioProbe probe;
    // Jobs run at once on the calling thread, and only the library's results wait on `main`; that
    // is why one runPending after addRecording is enough for the item to be listed.
    bv::RecordingLibrary store(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, keys.provider, probe,
        [](std::function<void()> job) { job(); });
    store.addRecording(file, std::nullopt, started);
    main.runPending();
    ASSERT_EQ(store.items().size(), 1u);
    const bv::RecordingItem item = store.items()[0];

    // Expected times go through the platform's own short time text, so the test does not depend on
    // one way of writing the clock.
    auto clock = [](bv::Date at) {
        return QString::fromStdString(platform::shortTimeText(
            std::chrono::time_point_cast<platform::WallClock::duration>(at)));
    };
    // Guards the test itself: with equal texts, the two checks in the last loop could not both
    // hold.
    ASSERT_NE(clock(started), clock(stopped));
    EXPECT_EQ(item.title, bv::defaultRecordingTitle(std::nullopt, started));

    // The panel is given a fake library holding the very item the real one produced, so all three
    // places start from the same data.
    bv::test::FakeRecordings library;
    library.set({item});
    bv::PlayerPanel panel(library, player, recorder);
    player.play(item.url);
    finishReads();
    player.pause();
    bv::DeliveryHistory details(item, true);
    auto* recorded = details.findChild<QLabel*>("history-recorded");
    ASSERT_TRUE(recorded);
    // Each text carries the name of its place, so that a failure tells which of the three shows
    // the wrong time.
    const std::pair<const char*, QString> places[] = {
        {"list", bv::rowSubtitle(item)},
        {"details", recorded->text()},
        {"player bar", panel.dateText()},
    };
    for (const auto& [place, text] : places) {
        EXPECT_TRUE(text.contains(clock(started))) << place << ": " << text.toStdString();
        EXPECT_FALSE(text.contains(clock(stopped))) << place << ": " << text.toStdString();
    }
}

}  // namespace
