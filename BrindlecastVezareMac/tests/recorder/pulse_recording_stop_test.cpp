// vell-test-labels: threaded needs-pulse
// The end of a recording through the throw-away PulseAudio of scripts/with-services: what each
// source captured until Stop is in its track, however far behind the server hands it over. Run
// again with a server 300 ms behind (held_back_capture). Skipped without that server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "BrindlecastVezareMac/recorder/dual_audio_recorder.h"
#include "BrindlecastVezareMac/tests/recorder/pulse_test_support.h"

namespace bv {
namespace {

constexpr double kSampleRate = 48000;

double secondsBetween(int64_t from, int64_t to) {
    return static_cast<double>(to - from) / 1e9;
}

TEST(PulseRecordingStopTest, EachTrackLastsFromThePressOfRecordToThePressOfStop) {
    if (!testing::throwAwayPulsePresent())
        GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    libvell::testing::TempDir dir;
    ASSERT_TRUE(testing::makeTone(1000, 1, 60, dir.file("voice.wav")));
    ASSERT_TRUE(testing::makeTone(440, 2, 60, dir.file("call.wav")));
    std::vector<float> microphone, computer;
    EngineEnvironment env;
    env.sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    env.recordingsFolder = [&]() -> Outcome<std::string> { return dir.path(); };
    env.audioFiles = [&](const std::string& path, const platform::AudioFileSettings& settings,
                         std::string& error) {
        // The raw tracks as they are mixed: their last moment.
        const std::filesystem::path out(path);
        const std::string stamp = out.stem().string().substr(std::strlen("combined-call-"));
        const std::filesystem::path session = out.parent_path() / (".capture-" + stamp);
        microphone =
            testing::floatsOf(libvell::testing::read_whole_file((session / "mic.pcm").string()));
        computer = testing::floatsOf(
            libvell::testing::read_whole_file((session / "application.pcm").string()));
        return platform::openAacFileWriter(path, settings, error);
    };
    auto engine = DualAudioRecorder::make(env);
    testing::BackgroundPlayer voice("micfeed", dir.file("voice.wav"), 200);
    testing::BackgroundPlayer call("speakers", dir.file("call.wav"), 200);
    ASSERT_TRUE(testing::heard("virtmic"));
    ASSERT_TRUE(testing::heard("speakers.monitor"));

    platform::MonotonicClock& clock = platform::systemMonotonicClock();
    const int64_t record = clock.nowNanos();
    auto started = engine->start(std::string("virtmic"), true, nullptr, nullptr, record);
    ASSERT_TRUE(started.ok()) << started.failure().description();
    // About a second of call, however long the start took.
    libvell::testing::wait_until([&] { return secondsBetween(record, clock.nowNanos()) >= 1.0; });
    const int64_t stop = clock.nowNanos();
    auto result = engine->stop();
    const int64_t stopped = clock.nowNanos();
    ASSERT_TRUE(result.ok()) << result.failure().description();
    engine->waitForBackgroundTasks();

    // A server running behind still holds the last part of the call at the stop: without it a
    // track falls short by that lag (0.3 s here). Sound is placed by the stream's timing, to a
    // few milliseconds; a track never lasts longer than from the press to the stop's return.
    const double pressToStop = secondsBetween(record, stop);
    for (const auto& [name, track] :
         {std::pair{"microphone", &microphone}, std::pair{"computer audio", &computer}}) {
        const double length = double(track->size()) / kSampleRate;
        std::printf("%s: %.4f s kept, %.4f s from the press of Record to Stop\n", name, length,
                    pressToStop);
        EXPECT_GT(length, pressToStop - 0.1) << name << ", press to stop " << pressToStop << " s";
        EXPECT_LE(length, secondsBetween(record, stopped)) << name;
    }
}

}  // namespace
}  // namespace bv
