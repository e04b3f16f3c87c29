// vell-test-labels: threaded needs-pulse
// The end of a recording through the throw-away PulseAudio of scripts/with-services: what each
// source captured until Stop is in its track, however far behind the server hands it over, and
// what it captured while paused is not. Run again with a server 300 ms behind
// (held_back_capture). Skipped without that server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>
#include <utility>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

constexpr double kSampleRate = 48000;

double secondsBetween(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1e9;
}

// What a track may hold past the longest it can be, each.
struct Over {
    double microphone = 0, computer = 0;
};

// An engine on the real server with a voice on the microphone and a call on the output; the
// raw tracks are read back as they are mixed.
class PulseRecordingStopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::throwAwayPulsePresent())
            GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
        ASSERT_TRUE(testing::makeTone(1000, 1, 60, dir_.file("voice.wav")));
        ASSERT_TRUE(testing::makeTone(440, 2, 60, dir_.file("call.wav")));
        EngineEnvironment env;
        env.sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
        env.recordingsFolder = [this]() -> Outcome<std::string> { return dir_.path(); };
        env.audioFiles = [this](const std::string& path,
                                const platform::AudioFileSettings& settings,
                                platform::ErrorReport& error) {
            const std::filesystem::path out(path);
            const std::string stamp = out.stem().string().substr(std::strlen("combined-call-"));
            const std::filesystem::path session = out.parent_path() / (".capture-" + stamp);
            microphone_ =
                testing::floatsOf(test_support::read_whole_file((session / "mic.pcm").string()));
            computer_ = testing::floatsOf(
                test_support::read_whole_file((session / "application.pcm").string()));
            return platform::openAacFileWriter(path, settings, error);
        };
        engine_ = DualAudioRecorder::make(env);
        voice_.emplace("micfeed", dir_.file("voice.wav"), 200);
        call_.emplace("speakers", dir_.file("call.wav"), 200);
        ASSERT_TRUE(testing::heard("virtmic"));
        ASSERT_TRUE(testing::heard("speakers.monitor"));
    }

    int64_t now() const { return clock_.nowNanos(); }
    // Waits until `seconds` have passed since `from`.
    void waitUntil(int64_t from, double seconds) {
        test_support::wait_until([&] { return secondsBetween(from, now()) >= seconds; });
    }

    // Each track holds between `atLeast` (less the few milliseconds the timing is off by) and
    // `atMost` seconds, plus what each track may hold past that (`over`).
    void expectTracksLast(double atLeast, double atMost, Over over = {}) {
        engine_->waitForBackgroundTasks();  // the mixdown, which reads the tracks
        for (const auto& [name, track, past] :
             {std::tuple{"microphone", &microphone_, over.microphone},
              std::tuple{"computer audio", &computer_, over.computer}}) {
            const double length = double(track->size()) / kSampleRate;
            std::printf("%s: %.4f s kept, %.4f s to %.4f s recorded\n", name, length, atLeast,
                        atMost);
            EXPECT_GT(length, atLeast - 0.1) << name;
            EXPECT_LE(length, atMost + past) << name;
        }
    }

    test_support::TempDir dir_;
    platform::MonotonicClock& clock_ = platform::systemMonotonicClock();
    std::vector<float> microphone_, computer_;
    std::shared_ptr<DualAudioRecorder> engine_;
    std::optional<testing::BackgroundPlayer> voice_, call_;
};

TEST_F(PulseRecordingStopTest, EachTrackLastsFromThePressOfRecordToThePressOfStop) {
    const int64_t record = now();
    auto started = engine_->start(std::string("virtmic"), true, nullptr, nullptr, record);
    ASSERT_TRUE(started.ok()) << started.failure().description();
    // About a second of call, however long the start took.
    waitUntil(record, 1.0);
    const int64_t stop = now();
    auto result = engine_->stop();
    const int64_t stopped = now();
    ASSERT_TRUE(result.ok()) << result.failure().description();

    // A server running behind still holds the last part of the call at the stop: without it a
    // track falls short by that lag (0.3 s here). Sound is placed by the stream's timing, to a
    // few milliseconds; a track never lasts longer than from the press to the stop's return.
    expectTracksLast(secondsBetween(record, stop), secondsBetween(record, stopped));
}

// Paused stretches are left out by when the sound was captured: a server running behind hands
// over the end of what came before a pause during it, and a recording stopped while paused
// ends where the pause began.
TEST_F(PulseRecordingStopTest, PausesLeaveOutWhatWasCapturedWhilePaused) {
    const int64_t record = now();
    auto started = engine_->start(std::string("virtmic"), true, nullptr, nullptr, record);
    ASSERT_TRUE(started.ok()) << started.failure().description();
    waitUntil(record, 1.0);
    const int64_t pause = now();
    engine_->setPaused(true);
    const int64_t paused = now();
    waitUntil(paused, 1.0);
    const int64_t resume = now();
    engine_->setPaused(false);
    const int64_t resumed = now();
    waitUntil(resumed, 0.8);
    const int64_t pauseAgain = now();
    engine_->setPaused(true);
    const int64_t pausedAgain = now();
    waitUntil(pausedAgain, 0.3);
    auto result = engine_->stop();
    ASSERT_TRUE(result.ok()) << result.failure().description();

    // A pause takes no time to ask for, so the stretches are known to a few microseconds: the
    // few milliseconds the stream's timing is off by count both ways here. An output's monitor
    // hands sound over as the output renders it, ahead of playing it (by the output's latency,
    // which a busy server raises), so at each pause the computer audio already holds a little
    // of what is played after it: up to 0.1 s a pause is allowed for. A paused second kept
    // would still be far past that.
    expectTracksLast(secondsBetween(record, pause) + secondsBetween(resumed, pauseAgain),
                     secondsBetween(record, paused) + secondsBetween(resume, pausedAgain),
                     {.microphone = 0.05, .computer = 0.05 + 2 * 0.1});
}

}  // namespace
}  // namespace bv
