// vell-test-labels: threaded needs-pulse
// The player on the throw-away PulseAudio of scripts/with-services: a sealed recording plays from
// memory into the default output, whose monitor hears it. Skipped without that server.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "BrindlecastVezareMac/store/recording_container.h"
#include "BrindlecastVezareMac/store/recording_player.h"
#include "BrindlecastVezareMac/tests/recorder/pulse_test_support.h"
#include "BrindlecastVezareMac/tests/store/store_test_support.h"
#include "platform/manual_scheduler.h"
#include "platform/secret_store.h"
#include "platform/sound_server.h"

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
    libvell::testing::run_program({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                   "format=duration", "-of", "default=nw=1:nk=1", file.string()},
                                  "", out);
    return std::atof(out.c_str());
}

TEST(PulsePlayerTest, ASealedRecordingPlaysFromMemoryIntoTheOutput) {
    if (!testing::throwAwayPulsePresent())
        GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    platform::FakeSecretStore store;
    RecordingKeyProvider provider(store);
    RecordingKeyProvider::useShared(&provider);
    libvell::testing::TempDir dir;
    const fs::path plain = fs::path(dir.path()) / "combined-call-tone.m4a";
    std::string out;
    ASSERT_EQ(
        libvell::testing::run_program({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000:duration=4", "-ac",
                                       "1", "-c:a", "aac", "-b:a", "64k", plain.string()},
                                      "", out),
        0);
    const double probed = ffprobeDuration(plain);
    auto sealed = RecordingContainer::protect(plain);
    ASSERT_TRUE(sealed.ok());

    MonitorRecorder monitor;
    ASSERT_TRUE(monitor.start());
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    RecordingPlayer player(main, settings);
    player.setVolume(0.5);
    player.play(sealed.value());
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
    auto pump = [&] { main.advance(5ms); };
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            std::vector<float> s = monitor.samples();
            return s.size() > before + 48000 && loudest(s) > 0.03;
        },
        pump));
    const double amplitude = loudest(monitor.samples());
    EXPECT_NEAR(amplitude, 0.125 * 0.5, 0.02);  // ffmpeg's sine is at 1/8 of full scale
    EXPECT_GT(player.currentTime(), 0.2);

    // Seeking moves the position heard.
    player.seek(3.0);
    EXPECT_NEAR(player.currentTime(), 3.0, 0.01);
    ASSERT_TRUE(testing::waitUntil([&] { return player.currentTime() > 3.2; }, pump));
    EXPECT_LT(player.currentTime(), 3.9);
    // And it ends: rewound, still loaded.
    ASSERT_TRUE(testing::waitUntil([&] { return !player.isPlaying(); }, pump));
    EXPECT_EQ(player.currentTime(), 0.0);
    EXPECT_EQ(player.url(), sealed.value());
    EXPECT_EQ(RecordingPlayer(main, settings).volume(), 0.5);
    RecordingKeyProvider::useShared(nullptr);
}

}  // namespace
}  // namespace bv
