// vell-test-labels: threaded needs-pulse
// A recording process killed mid-recording on the throw-away PulseAudio of
// scripts/with-services, and the next start that finds its capture folder. Skipped without that
// server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/recorder_model.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/child_process.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "app/tests/recorder/recorder_model_on_disk.h"
#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using test_support::run_program;
using test_support::TempDir;

constexpr const char* kChildFolder = "BV_KILLED_RECORDING_FOLDER";

// The process that is killed: it records the computer audio and the virtual microphone into
// the folder it is given, and waits for its end.
TEST(KilledRecordingChild, DISABLED_RecordsUntilKilled) {
    const char* folder = std::getenv(kChildFolder);
    if (!folder) GTEST_SKIP() << "only as the child of KilledRecordingTest";
    EngineEnvironment env;
    env.sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    env.recordingsFolder = [folder]() -> Outcome<std::string> { return std::string(folder); };
    auto engine = DualAudioRecorder::make(env);
    auto started = engine->start(std::string("virtmic"), true, nullptr, nullptr);
    ASSERT_TRUE(started.ok()) << started.failure().description();
    for (;;) ::pause();  // until SIGKILL
}

uint64_t sizeOf(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::optional<fs::path> captureFolderIn(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind(".capture-", 0) == 0) return e.path();
    return std::nullopt;
}

TEST(KilledRecordingTest, IsRecoveredWithItsTonesAtTheNextStart) {
    if (!testing::throwAwayPulsePresent())
        GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    TempDir dir;
    const fs::path recordings = fs::path(dir.path()) / "Recordings";
    fs::create_directory(recordings);
    // Tones that outlast the slowest start; the players end with their scope.
    ASSERT_TRUE(testing::makeTone(440, 2, 60, dir.file("computer.wav")));
    ASSERT_TRUE(testing::makeTone(1000, 1, 60, dir.file("voice.wav")));
    {
        testing::BackgroundPlayer computer("speakers", dir.file("computer.wav"));
        testing::BackgroundPlayer voice("micfeed", dir.file("voice.wav"));
        // Both sound before the recording starts, so its first seconds hold both tones.
        ASSERT_TRUE(testing::heard("speakers.monitor"));
        ASSERT_TRUE(testing::heard("virtmic"));

        const pid_t child = testing::spawnChild("KilledRecordingChild.DISABLED_RecordsUntilKilled",
                                                kChildFolder, recordings.string());
        ASSERT_GT(child, 0);
        // Three seconds of each track on disk, then the process dies mid-recording.
        const bool recorded = test_support::wait_until(
            [&] {
                auto capture = captureFolderIn(recordings);
                return capture && sizeOf(*capture / "mic.pcm") >= 3 * 192000 &&
                       sizeOf(*capture / "application.pcm") >= 3 * 192000;
            },
            std::chrono::seconds(30));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(recorded) << "the child did not record";
    }
    const std::optional<fs::path> capture = captureFolderIn(recordings);
    ASSERT_TRUE(capture);

    // The next start: library, recorder model and its recovery as the application makes them.
    testing::RecorderModelOnDisk rig(recordings, fs::path(dir.path()) / "transfer-state.json");
    platform::ManualScheduler& main = rig.main;
    RecordingLibrary& library = rig.library;
    const RecordingKey& key = rig.testKey.key;
    RecorderModelEnvironment env = rig.environment();
    env.engine = std::make_unique<testing::FakeRecorderEngine>();
    env.devices = std::make_unique<testing::FakeSoundDevices>(main);
    RecorderModel model(library, rig.testKey.provider, rig.send.offer(), std::move(env));
    bool done = false;
    model.recoverInterruptedRecordings([&] { done = true; });
    main.runPending();
    ASSERT_TRUE(done);
    EXPECT_FALSE(model.errorMessage()) << *model.errorMessage();

    ASSERT_EQ(library.items().size(), 1u);
    const RecordingItem& item = library.items()[0];
    EXPECT_EQ(item.title.rfind("Recovered recording ", 0), 0u) << item.title;
    EXPECT_FALSE(captureFolderIn(recordings));
    for (const auto& e : fs::directory_iterator(recordings))
        EXPECT_EQ(e.path().extension(), ".bcrecording") << e.path();

    auto opened = RecordingContainer::open(item.url, key);
    ASSERT_TRUE(opened.ok());
    const std::string m4a = dir.file("recovered.m4a");
    {
        std::ofstream(m4a, std::ios::binary)
            .write(reinterpret_cast<const char*>(opened->audio.data()),
                   static_cast<std::streamsize>(opened->audio.size()));
    }
    std::string pcm;
    ASSERT_EQ(run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", m4a, "-f", "f32le", "-ac", "1",
                           "-ar", "48000", "-"},
                          "", pcm),
              0);
    const std::vector<float> audio = testing::floatsOf(pcm);
    ASSERT_GE(audio.size(), 3u * 48000);
    // The last two seconds before the end of the shorter track hold both tones.
    const size_t end = 3 * 48000 - 4800;
    EXPECT_GT(testing::toneAmplitude(audio, end - 96000, end, 440), 0.03);
    EXPECT_GT(testing::toneAmplitude(audio, end - 96000, end, 1000), 0.03);
}

}  // namespace
}  // namespace bv
