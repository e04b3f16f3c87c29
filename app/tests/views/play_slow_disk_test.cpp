// vell-test-labels: unit threaded
// Play pressed for a recording on a disk whose every open and stat takes 3 s (a USB stick, a
// network share): the window's thread, here the test's, never waits for one; the Play button is
// off while the recording is read, and it plays once read.
#include "app/shell/qt_scheduler.h"
#include "app/store/internet_date.h"
#include "app/store/library/recording_player.h"
#include "app/tests/fake_app_models.h"
#include "app/tests/qt_test_app.h"
#include "app/tests/store/store_test_support.h"
#include "app/views/recordings/player_controls.h"
#include "platform/audio/fake_audio_player.h"
#include "platform/files/settings_store.h"
#include "test_support/slow_disk.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_time.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::TempDir;

// Both the delay of one slow call and the limit on one turn: a single slow open or stat on the
// window's thread makes that turn last at least 3000 ms, so the check on the longest turn fails.
constexpr int kSlowMs = 3000;

TEST(PlayOnASlowDisk, TheWindowNeverWaitsForTheRecordingToBeRead) {
    bv::test::qtApplication();
    TempDir dir;
    const fs::path sealed = fs::path(dir.path()) / "combined-call-b.bcrecording";
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    bv::testing::writeContainer(sealed, provider.recordingKey().value(), "combined-call-b.m4a",
                                bv::currentDate(), "audio:sealed");
    bv::QtScheduler scheduler;
    platform::FakeSettingsStore settings;
    auto players =
        std::make_shared<std::vector<std::shared_ptr<platform::FakeAudioPlayer::State>>>();
    // Kept outside the block below so that it can still be printed once the button and the player
    // are gone.
    milliseconds longest{0};
    {
        bv::RecordingPlayer player{scheduler, provider, settings,
                                   platform::FakeAudioPlayer::factory(players, 30.0)};
        bv::test::FakeRecorder recorder;
        bv::PlayButton button(recorder, player);
        button.setUrl(sealed);
        button.resize(30, 30);
        button.show();
        bv::test::settle();

        // The disk is slowed only now, with the container written and the button already laid out,
        // so neither is delayed or timed. The counters are zeroed first and so cover the press and
        // what follows it.
        test_support::SlowDisk& disk = test_support::slow_disk();
        test_support::slow_paths({".bcrecording"});
        test_support::watch_this_thread();
        disk.slow_calls = 0;
        disk.slow_calls_on_watched = 0;
        test_support::slow_down(test_support::kOpen | test_support::kStat, kSlowMs);
        // Keeps the longest single turn, not the sum: turns of 5, 40 and 8 ms leave 40. Work done
        // on this thread outside it would escape the time limit.
        auto turn = [&](auto&& work) {
            longest = std::max(longest, test_support::turn_time(work));
        };

        turn([&] { QTest::mouseClick(&button, Qt::LeftButton); });
        EXPECT_FALSE(button.isEnabled());  // the press is taken; the recording is being read
        EXPECT_FALSE(player.isPlaying());
        // No event loop runs in the test, so the condition handles the window's events itself on
        // each try. Sixty seconds leave room for twenty slow calls in a row.
        EXPECT_TRUE(test_support::wait_until(
            [&] {
                turn([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
                return player.isPlaying();
            },
            seconds(60)));
        test_support::heal();
        test_support::unwatch();
        // Proves that the delay was really met. If the path filter matched nothing, the two checks
        // that follow would pass without testing anything.
        EXPECT_GE(disk.slow_calls.load(), 1);
        EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);
        EXPECT_LT(longest, milliseconds(kSlowMs));
        EXPECT_TRUE(button.isEnabled());
        EXPECT_EQ(player.url(), sealed);
        // Asserted rather than expected, since front() on an empty vector is undefined. The bytes
        // must equal the text given to writeContainer, so the audio player received the
        // recording's content and not the container around it.
        ASSERT_EQ(players->size(), 1u);
        EXPECT_EQ(std::string(players->front()->bytes.begin(), players->front()->bytes.end()),
                  "audio:sealed");
    }
    std::printf("longest wait of the window's thread from Play to playing: %lld ms\n",
                static_cast<long long>(longest.count()));
}

}  // namespace
