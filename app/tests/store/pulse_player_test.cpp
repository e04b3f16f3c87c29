// vell-test-labels: threaded needs-pulse
// The player on the throw-away PulseAudio of scripts/with-services: a sealed recording plays from
// memory into the default output, whose monitor hears it. Skipped without that server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "app/store/container/recording_container.h"
#include "app/store/library/recording_player.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/sound_server.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything the default output plays, as 48 kHz mono.
class MonitorRecorder {
  public:
    bool start() {
        platform::CaptureRequest request;
        request.sourceName = "speakers.monitor";
        request.streamName = "player test monitor";
        request.format = platform::AudioFormat{platform::SampleFormat::Float32, 48000, 1, true};
        platform::CaptureCallbacks callbacks;
        callbacks.data = [this](platform::AudioBuffer&& buffer) {
            std::lock_guard<std::mutex> lock(mutex_);
            std::vector<float> piece =
                testing::floatsOf(std::string(buffer.bytes.begin(), buffer.bytes.end()));
            samples_.insert(samples_.end(), piece.begin(), piece.end());
        };
        platform::SoundStatus status;
        std::string error;
        stream_ = sound_->makeCapture(request, callbacks, status, error);
        return stream_ && stream_->start(error);
    }
    std::vector<float> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }
    ~MonitorRecorder() {
        if (stream_) stream_->stop();
    }

  private:
    std::shared_ptr<platform::SoundServer> sound_ = platform::makePulseSoundServer("player test");
    std::unique_ptr<platform::CaptureStream> stream_;
    std::mutex mutex_;
    std::vector<float> samples_;
};

double ffprobeDuration(const fs::path& file) {
    std::string out;
    test_support::run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                               "format=duration", "-of", "default=nw=1:nk=1", file.string()},
                              "", out);
    return std::atof(out.c_str());
}

TEST(PulsePlayerTest, ASealedRecordingPlaysFromMemoryIntoTheOutput) {
    if (!testing::throwAwayPulsePresent())
        GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store);
    test_support::TempDir dir;
    const fs::path plain = fs::path(dir.path()) / "combined-call-tone.m4a";
    std::string out;
    // 440 Hz for six seconds, then 880 Hz for three: what is heard tells which part plays.
    const std::vector<std::string> encode = {"/usr/bin/ffmpeg",
                                             "-v",
                                             "error",
                                             "-y",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=frequency=440:sample_rate=48000:duration=6",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=frequency=880:sample_rate=48000:duration=3",
                                             "-filter_complex",
                                             "[0:a][1:a]concat=n=2:v=0:a=1",
                                             "-ac",
                                             "1",
                                             "-c:a",
                                             "aac",
                                             "-b:a",
                                             "64k",
                                             plain.string()};
    ASSERT_EQ(test_support::run_program(encode, "", out), 0) << out;
    const double probed = ffprobeDuration(plain);
    auto sealed = RecordingContainer::protect(plain, provider);
    ASSERT_TRUE(sealed.ok());

    MonitorRecorder monitor;
    ASSERT_TRUE(monitor.start());
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    // The player made, to read the position it reports between the model's ticks.
    platform::AudioPlayer* made = nullptr;
    RecordingPlayer player(main, provider, settings,
                           [&](std::vector<uint8_t> bytes, std::string& error) {
                               std::unique_ptr<platform::AudioPlayer> p =
                                   platform::makeAudioPlayer(std::move(bytes), error);
                               made = p.get();
                               return p;
                           });
    player.setVolume(0.5);
    auto pump = [&] { main.advance(5ms); };
    player.play(sealed.value());
    ASSERT_TRUE(testing::waitUntil([&] { return !player.isLoading(); }, pump));  // read off-thread
    ASSERT_EQ(player.url(), sealed.value());
    ASSERT_TRUE(player.isPlaying());
    EXPECT_NEAR(player.duration(), probed, 1024.0 / 48000);

    // The monitor hears the tone, at half its level. A busy machine can leave gaps in what the
    // monitor hears, and gaps only lower a window's level: the loudest tenth of a second in the
    // last second is the level played.
    const size_t before = monitor.samples().size();
    auto loudest = [](const std::vector<float>& s) {
        double best = 0;
        for (size_t end = s.size(); end >= 4800 && end + 48000 > s.size(); end -= 2400)
            best = std::max(best, testing::toneAmplitude(s, end - 4800, end, 440));
        return best;
    };
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            std::vector<float> s = monitor.samples();
            return s.size() > before + 48000 && loudest(s) > 0.03;
        },
        pump));
    const double amplitude = loudest(monitor.samples());
    EXPECT_NEAR(amplitude, 0.125 * 0.5, 0.02);  // ffmpeg's sine is at 1/8 of full scale
    EXPECT_GT(player.currentTime(), 0.2);

    // Seeking moves the position heard. From the seek on, the position never goes back nor
    // falls below the seek's target, however soon after it is read (the output still plays what
    // it held before the seek, and until then nothing after the target has been heard).
    const size_t atSeek = monitor.samples().size();
    player.seek(6.0);
    EXPECT_NEAR(player.currentTime(), 6.0, 0.01);
    ASSERT_TRUE(made);
    double last = 6.0;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            const double now = made->currentTime();
            EXPECT_GE(now, last);
            last = std::max(last, now);
            return now > 6.2 && player.currentTime() > 6.2;
        },
        pump));
    // The position a pause stops at is where hearing stopped: as much of the 880 Hz part as the
    // output played, counted in the samples its monitor heard (not in how long the test took to
    // look). The part lasts seconds longer than the test waits, so the pause comes before it
    // ends.
    player.pause();
    const double paused = player.currentTime();
    EXPECT_GE(paused, last);
    EXPECT_LT(paused, player.duration());
    // All that played before the pause has reached the monitor once it has heard half a second
    // more, the last quarter of it silent.
    const size_t atPause = monitor.samples().size();
    auto quietTail = [&] {
        std::vector<float> s = monitor.samples();
        if (s.size() < atPause + 24000) return false;
        for (size_t i = s.size() - 12000; i < s.size(); ++i)
            if (std::abs(s[i]) > 0.005) return false;
        return true;
    };
    ASSERT_TRUE(testing::waitUntil(quietTail, pump));
    const std::vector<float> heard = monitor.samples();
    size_t highBlocks = 0;
    for (size_t from = atSeek; from + 480 <= heard.size(); from += 480)
        if (testing::toneAmplitude(heard, from, from + 480, 880) > 0.03) ++highBlocks;
    const double highSeconds = highBlocks * 480.0 / 48000;
    std::printf("[ player ] paused at %.3f s; 880 Hz heard since the seek: %.3f s\n", paused,
                highSeconds);
    // The monitor hears a few hundredths more: the test's output (a null sink) hands it what it
    // renders ahead, up to its 30 ms of latency, and the pause takes that back unplayed. Counted
    // in 10 ms blocks.
    EXPECT_NEAR(paused - 6.0, highSeconds, 0.05);

    // And it ends: rewound, still loaded.
    player.seek(player.duration() - 0.3);
    player.play(sealed.value());
    ASSERT_TRUE(testing::waitUntil([&] { return !player.isPlaying(); }, pump));
    EXPECT_EQ(player.currentTime(), 0.0);
    EXPECT_EQ(player.url(), sealed.value());
    EXPECT_EQ(RecordingPlayer(main, provider, settings).volume(), 0.5);
}

}  // namespace
}  // namespace bv
