// vell-test-labels: threaded needs-pulse
// The recorder model end to end on the throw-away PulseAudio of scripts/with-services: start,
// pause, resume, a second microphone, a second output made the default, stop; the sealed
// recording lands in the library and the send flow is asked. Skipped without that server.
// The suite runs again with every capture stream connecting 150 ms late (late_capture_streams).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>

#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/recorder_model.h"
#include "app/recorder/recorder_settings.h"
#include "app/store/container/recording_container.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/fake_recorder_neighbours.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = RecorderModel::State;

class PulseRecorderModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::throwAwayPulsePresent())
            GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
        fs::create_directory(folder);
    }
    void TearDown() override { testing::pactl({"set-default-sink", "speakers"}); }

    // Runs the main thread for `time` of real time, the virtual clock keeping pace.
    void run(std::chrono::milliseconds time) {
        testing::waitUntil([] { return false; }, [this] { main.advance(5ms); }, time);
    }
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = 10s) {
        return testing::waitUntil(
            done, [this] { main.advance(5ms); }, deadline);
    }

    // The model's environment on the real engine over `engineEnv` and the sound server's real
    // devices; what the engine gives at each stop is kept in `stopped`.
    RecorderModelEnvironment realEnvironment(
        EngineEnvironment engineEnv, testing::FakeWindowService& windows,
        std::shared_ptr<testing::ResultKeepingEngine::Kept>& stopped) {
        RecorderModelEnvironment env;
        env.mainThread = &main;
        env.devices = makeSoundDevices(engineEnv.sound, main);
        auto keeping = std::make_unique<testing::ResultKeepingEngine>(
            makeRecorderEngine(DualAudioRecorder::make(std::move(engineEnv))));
        stopped = keeping->kept;
        env.engine = std::move(keeping);
        env.reminder = std::make_unique<testing::FakeMicrophoneReminder>();
        env.windows = &windows;
        env.settings = &settings;
        return env;
    }

    // A tone of `freq` Hz, two minutes long, made once per test.
    std::string toneFile(int freq) {
        const std::string path = dir.file("tone-" + std::to_string(freq) + ".wav");
        if (!fs::exists(path)) {
            EXPECT_TRUE(testing::makeTone(freq, 1, 120, path));
        }
        return path;
    }

    platform::FakeSecretStore secrets;
    RecordingKeyProvider provider{secrets};
    test_support::TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    platform::ManualScheduler main;
    platform::FakeSettingsStore settings;
    std::mutex trackMutex;
    // The tracks, taken before the mixdown, and the mixdown before it was sealed.
    std::vector<float> application, microphone, mixdown;
};

TEST_F(PulseRecorderModelTest, ARecordingFollowsTheMicrophoneAndTheOutputTheUserPicks) {
    testing::PulseModule headphones(
        {"module-null-sink", "sink_name=headphones", "rate=48000", "channels=2"});
    testing::PulseModule micfeed2(
        {"module-null-sink", "sink_name=micfeed2", "rate=48000", "channels=1"});
    testing::PulseModule virtmic2(
        {"module-remap-source", "master=micfeed2.monitor", "source_name=virtmic2"});
    ASSERT_TRUE(headphones.loaded() && micfeed2.loaded() && virtmic2.loaded());
    for (auto [freq, name, seconds] :
         {std::tuple{440, "speakers", 120}, std::tuple{660, "headphones", 120},
          std::tuple{1000, "mic1", 120}, std::tuple{1500, "mic2", 120}})
        ASSERT_TRUE(testing::makeTone(freq, 1, seconds, dir.file(std::string(name) + ".wav")));
    // The call is under way when Record is pressed: the first output's and the first
    // microphone's tones already play, from players that hold 200 ms (less runs dry now and
    // then on a busy machine, and what a player did not play is rightly not recorded). The
    // second output's tone starts when the part of the recording that listens for it begins.
    // Each plays until the test ends, however long the machine takes.
    testing::BackgroundPlayer t1("speakers", dir.file("speakers.wav"), 200);
    testing::BackgroundPlayer t3("micfeed", dir.file("mic1.wav"), 200);
    testing::BackgroundPlayer t4("micfeed2", dir.file("mic2.wav"));
    std::optional<testing::BackgroundPlayer> t2;
    ASSERT_TRUE(testing::sinkInputsAtLeast(3));
    ASSERT_TRUE(testing::heard("speakers.monitor") && testing::heard("virtmic"));

    auto sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    EngineEnvironment engineEnv;
    engineEnv.sound = sound;
    engineEnv.recordingsFolder = [this]() -> Outcome<std::string> { return folder.string(); };
    engineEnv.audioFiles = [this](const std::string& path, const platform::AudioFileSettings& s,
                                  platform::ErrorReport& error) {
        const fs::path out(path);
        std::string stamp = out.stem().string().substr(std::strlen("combined-call-"));
        const fs::path session = out.parent_path() / (".capture-" + stamp);
        std::lock_guard<std::mutex> lock(trackMutex);
        application = testing::floatsOf(
            test_support::read_whole_file((session / "application.pcm").string()));
        microphone =
            testing::floatsOf(test_support::read_whole_file((session / "mic.pcm").string()));
        return platform::openAacFileWriter(path, s, error);
    };
    RecordingLibrary library(
        [this] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, provider,
        platform::AudioProbe::standard(), [](std::function<void()> job) { job(); });
    testing::FakeSendOffer send;
    testing::FakeWindowService windows;
    (void)settings.setString(kAfterRecordingKey, "ask");
    std::shared_ptr<testing::ResultKeepingEngine::Kept> stopped;
    RecorderModelEnvironment env = realEnvironment(engineEnv, windows, stopped);
    // The mixdown, decoded before it is sealed.
    env.seal = [this](const fs::path& plain) {
        std::string decoded;
        test_support::run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", plain.string(), "-f",
                                   "f32le", "-ac", "1", "-ar", "48000", "-"},
                                  "", decoded);
        {
            std::lock_guard<std::mutex> lock(trackMutex);
            mixdown = testing::floatsOf(decoded);
        }
        return RecordingContainer::protect(plain, provider);
    };
    RecorderModel model(library, provider, send.offer(), std::move(env));

    auto listed = [&](const std::string& id) {
        for (const auto& s : model.microphoneDevices())
            if (s.id == id) return true;
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return listed("virtmic") && listed("virtmic2"); }));
    EXPECT_FALSE(listed("speakers.monitor"));
    EXPECT_TRUE(model.screenCapturePermissionGranted());
    model.selectMicrophone("virtmic");

    model.start();
    ASSERT_TRUE(runUntil([&] { return model.state() != State::starting; }));
    ASSERT_EQ(model.state(), State::recording) << model.errorMessage().value_or("");
    run(1200ms);
    model.togglePause();
    run(300ms);
    model.togglePause();
    run(500ms);
    model.selectMicrophone("virtmic2");
    ASSERT_TRUE(runUntil([&] { return !model.isSwitchingMicrophone(); }));
    EXPECT_EQ(model.selectedMicrophoneID(), "virtmic2");
    EXPECT_FALSE(model.errorMessage());
    run(1000ms);
    t2.emplace("headphones", dir.file("headphones.wav"));
    ASSERT_EQ(testing::pactl({"set-default-sink", "headphones"}), 0);
    // The recording follows the new output when the server has said so and the capture has
    // moved: wait until the computer-audio track being written hears the second tone, then
    // record on with it.
    auto hearsSecondTone = [&] {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind(".capture-", 0) != 0) continue;
            std::ifstream in(entry.path() / "application.pcm", std::ios::binary | std::ios::ate);
            const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
            constexpr std::streamoff kTail = 12000 * sizeof(float);
            if (size < kTail) return false;
            std::string tail(kTail, '\0');
            in.seekg(size - kTail);
            in.read(tail.data(), kTail);
            const std::vector<float> samples = testing::floatsOf(tail);
            return testing::toneAmplitude(samples, 0, samples.size(), 660) > 0.05;
        }
        return false;
    };
    ASSERT_TRUE(runUntil(hearsSecondTone, 20s));
    run(1500ms);
    model.stop();
    ASSERT_TRUE(runUntil([&] { return model.state() != State::saving; }, 15s));
    ASSERT_EQ(model.state(), State::saved) << model.errorMessage().value_or("");

    // Both outputs are in the computer-audio track: the first from the moment Record was
    // pressed, the second after the change. (The server moves the first tone's stream to the
    // new default too, as it would move a call's.) Nothing is captured before a stream exists:
    // each track is silent until its stream's first sample (however late the stream connected),
    // and from there on holds what was playing when Record was pressed, as does the mixdown.
    std::optional<RecordingResult> result;
    {
        std::lock_guard<std::mutex> lock(stopped->mutex);
        result = stopped->result;
    }
    ASSERT_TRUE(result && result->computerAudioFirstSound && result->microphoneFirstSound);
    EXPECT_FALSE(result->computerAudioEmpty || result->microphoneEmpty);
    std::lock_guard<std::mutex> lock(trackMutex);
    ASSERT_GT(application.size(), 48000u * 4);
    ASSERT_GT(microphone.size(), 48000u * 4);
    ASSERT_GT(mixdown.size(), 48000u * 4);
    auto firstSound = [](const std::vector<float>& track) {
        return size_t(std::find_if(track.begin(), track.end(), [](float x) { return x != 0; }) -
                      track.begin());
    };
    const size_t appFirst = size_t(std::lround(*result->computerAudioFirstSound * 48000));
    const size_t micFirst = size_t(std::lround(*result->microphoneFirstSound * 48000));
    // Nothing lies before a track's first sample (a sample of the tone may be exactly 0).
    EXPECT_GE(firstSound(application) + 4, appFirst);
    EXPECT_GE(firstSound(microphone) + 4, micFirst);
    constexpr size_t kFirst = 9600;
    EXPECT_GT(testing::toneAmplitude(application, appFirst, appFirst + kFirst, 440), 0.05);
    EXPECT_LT(testing::toneAmplitude(application, appFirst, appFirst + kFirst, 660), 0.01);
    EXPECT_GT(testing::toneAmplitude(microphone, micFirst, micFirst + kFirst, 1000), 0.05);
    EXPECT_GT(testing::toneAmplitude(mixdown, appFirst, appFirst + kFirst, 440), 0.02);
    EXPECT_GT(testing::toneAmplitude(mixdown, micFirst, micFirst + kFirst, 1000), 0.02);
    const size_t end = application.size() - 4800;
    EXPECT_GT(testing::toneAmplitude(application, end - 24000, end, 660), 0.05);

    ASSERT_EQ(library.items().size(), 1u);
    const RecordingItem& item = library.items()[0];
    EXPECT_EQ(item.url.extension(), ".bcrecording");
    EXPECT_EQ(item.pathExtension, "m4a");
    EXPECT_EQ(item.title.rfind("Recording", 0), 0u) << item.title;
    ASSERT_EQ(send.offers.size(), 1u);
    // Handed over as listed; its length is measured in the background afterwards.
    ASSERT_EQ(send.offers[0].size(), 1u);
    RecordingItem handed = send.offers[0][0];
    handed.duration = item.duration;
    EXPECT_EQ(handed, item);
}

// The window's thread held 3 s while recording (a stopped process, a machine busy with the call
// itself): the time shown is still the whole seconds since the press, and at the stop it is the
// time the recording holds.
TEST_F(PulseRecorderModelTest, TheTimeShownAfterTheWindowsThreadWasHeldIsTheTimeRecorded) {
    testing::BackgroundPlayer speakers("speakers", toneFile(440), 200);
    testing::BackgroundPlayer voice("micfeed", toneFile(1000), 200);
    ASSERT_TRUE(testing::sinkInputsAtLeast(2));
    ASSERT_TRUE(testing::heard("speakers.monitor") && testing::heard("virtmic"));
    auto sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    EngineEnvironment engineEnv;
    engineEnv.sound = sound;
    engineEnv.recordingsFolder = [this]() -> Outcome<std::string> { return folder.string(); };
    // Called once both tracks are closed: the recording ends no later than this.
    std::atomic<int64_t> tracksClosedAt{0};
    engineEnv.audioFiles = [&tracksClosedAt](const std::string& path,
                                             const platform::AudioFileSettings& s,
                                             platform::ErrorReport& error) {
        tracksClosedAt = platform::systemMonotonicClock().nowNanos();
        return platform::openAacFileWriter(path, s, error);
    };
    RecordingLibrary library(
        [this] {
            return platform::FolderResult{folder, {}};
        },
        fs::path(dir.path()) / "transfer-state.json", main, provider,
        platform::AudioProbe::standard(), [](std::function<void()> job) { job(); });
    testing::FakeSendOffer send;
    testing::FakeWindowService windows;
    std::shared_ptr<testing::ResultKeepingEngine::Kept> stopped;
    RecorderModelEnvironment env = realEnvironment(engineEnv, windows, stopped);
    RecorderModel model(library, provider, send.offer(), std::move(env));

    // The window's thread in step with real time: each turn runs what fell due meanwhile, late
    // by as long as the thread was held.
    auto last = std::chrono::steady_clock::now();
    auto turn = [&] {
        const auto now = std::chrono::steady_clock::now();
        main.stall(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
        last += std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
        main.advance(0ms);
    };
    auto runUntilDone = [&](const std::function<bool()>& done,
                            std::chrono::milliseconds deadline = 15s) {
        return testing::waitUntil(done, turn, deadline);
    };
    ASSERT_TRUE(runUntilDone([&] {
        for (const auto& s : model.microphoneDevices())
            if (s.id == "virtmic") return true;
        return false;
    }));
    model.selectMicrophone("virtmic");
    turn();
    const auto pressed = main.now();
    model.start();
    ASSERT_TRUE(runUntilDone([&] { return model.state() != State::starting; }));
    ASSERT_EQ(model.state(), State::recording) << model.errorMessage().value_or("");
    auto secondsSincePress = [&] { return (main.now() - pressed) / 1s; };
    // Seconds of sound the engine has written to the microphone's track so far.
    auto microphoneSeconds = [this] {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error))
            if (entry.path().filename().string().rfind(".capture-", 0) == 0)
                return double(fs::file_size(entry.path() / "mic.pcm", error)) / (48000 * 4);
        return 0.0;
    };
    ASSERT_TRUE(runUntilDone([&] { return model.elapsedSeconds() >= 1; }));
    // Held: nothing runs on the window's thread while the engine records 3 s more.
    const double heldFrom = microphoneSeconds();
    ASSERT_TRUE(test_support::wait_until([&] { return microphoneSeconds() >= heldFrom + 3; }, 30s));
    turn();
    EXPECT_EQ(model.elapsedSeconds(), secondsSincePress());
    const int64_t afterHold = model.elapsedSeconds();
    ASSERT_TRUE(runUntilDone([&] { return model.elapsedSeconds() > afterHold; }));
    EXPECT_EQ(model.elapsedSeconds(), secondsSincePress());

    const int64_t shown = model.elapsedSeconds();
    const int64_t stopAskedAt = platform::systemMonotonicClock().nowNanos();
    model.stop();
    ASSERT_TRUE(runUntilDone([&] { return model.state() != State::saving; }));
    ASSERT_EQ(model.state(), State::saved) << model.errorMessage().value_or("");
    const std::optional<RecordingResult> result = stopped->take();
    ASSERT_TRUE(result);
    // The recording runs from the press until the engine's stop, which comes after the press of
    // Stop: the time shown is all of it but the part of a second since the last whole one and
    // the time the stop took. (A machine too busy to hand over the last sound before the stop
    // ends may leave the recording shorter; the time shown is still the time that passed.)
    const double stopTook = double(tracksClosedAt - stopAskedAt) / 1e9;
    EXPECT_LT(result->seconds, double(shown) + 1 + stopTook + 0.05)
        << "shown " << shown << " s, the stop took " << stopTook << " s";
}

}  // namespace
}  // namespace bv
