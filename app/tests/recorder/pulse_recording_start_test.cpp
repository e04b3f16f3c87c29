// vell-test-labels: threaded needs-pulse
// The first moments of a recording, through the recorder model on the throw-away PulseAudio of
// scripts/with-services: the recording begins at the press whatever the computer's output does,
// and each source's sound lands where it was heard. Skipped without that server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/recorder_engine_maker.h"
#include "app/recorder/recorder_settings.h"
#include "app/tests/recorder/fake_recorder_engine.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "app/tests/recorder/recorder_model_on_disk.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = RecorderModel::State;
using Clock = std::chrono::steady_clock;

constexpr double kMicrophoneTone = 1000, kComputerTone = 440;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Where sound first stands in a track, in seconds; -1 in silence.
double firstSound(const std::vector<float>& track) {
    for (size_t i = 0; i < track.size(); ++i)
        if (std::fabs(track[i]) > 1e-3) return double(i) / 48000;
    return -1;
}

// Whether the tone sounds in every 50 ms of the track from `from` to its end: nothing captured
// after the first sound went missing.
bool soundsThroughout(const std::vector<float>& track, size_t from, double freq) {
    for (size_t at = from; at + 2400 <= track.size(); at += 2400)
        if (testing::toneAmplitude(track, at, at + 2400, freq) < 0.05) return false;
    return true;
}

// Plays a file into a sink, asking the server for `latencyMillis` (0: for none), until the
// object goes: the player is ended then, so a test lasts only as long as it records. It tells
// how often it ran dry so far: the server then played silence in its place.
class Player {
  public:
    Player(const std::string& sink, const std::string& file, int latencyMillis,
           const std::string& log)
        : log_(log) {
        std::vector<std::string> args = {"/usr/bin/paplay", "-v", "-d", sink, file};
        if (latencyMillis > 0)
            args.insert(args.begin() + 1, "--latency-msec=" + std::to_string(latencyMillis));
        child_ = test_support::Child(args, log_);
    }

    size_t underruns() const {
        const std::string said = test_support::read_whole_file(log_);
        size_t count = 0;
        for (size_t at = said.find("Stream underrun"); at != std::string::npos;
             at = said.find("Stream underrun", at + 1))
            ++count;
        return count;
    }

  private:
    std::string log_;
    test_support::Child child_;
};

// What a player asks of the server where the test compares a track with what it played. The server
// keeps about half of it queued ahead of the sink, and a player that loses its turn on the
// processor for longer runs dry: the sink then plays silence, and the track rightly holds a hole
// that the recorder did not make. Asking 50 ms, a player ran dry on every pause of 50 ms or more;
// asking 200 ms, on pauses of 0.1 s, which two busy cores give; asking a second, it rode out
// 0.4 s.
constexpr int kSteadyPlayerMillis = 1000;

// Whether `track` holds the tone from the first sample its stream delivered (`first`, seconds
// after the press, as the engine reported it) on, with nothing before it, and so does the mixdown
// there. How soon a stream delivers is the machine's and the server's affair; where its sound
// lands is the recorder's.
bool soundsFromItsFirstSample(const std::vector<float>& track, const std::vector<float>& mixdown,
                              std::optional<double> first, double freq) {
    if (!first) return false;
    const auto at = size_t(std::lround(*first * 48000));
    const double heard = firstSound(track);
    // A sample of the tone may be next to 0: a few samples' leeway.
    if (heard < 0 || heard * 48000 + 4 < double(at)) return false;
    return testing::toneAmplitude(track, at, at + 2400, freq) > 0.05 &&
           testing::toneAmplitude(mixdown, at, at + 2400, freq) > 0.02;
}

// The share of the track's 50 ms, from its first sound on, in which the tone sounds. Where the
// first sound lies is checked apart (soundsFromItsFirstSample).
double shareSounding(const std::vector<float>& track, double freq) {
    const double first = firstSound(track);
    if (first < 0) return 0;
    size_t windows = 0, sounding = 0;
    for (size_t at = size_t(first * 48000); at + 2400 <= track.size(); at += 2400, ++windows)
        sounding += testing::toneAmplitude(track, at, at + 2400, freq) > 0.05;
    return windows ? double(sounding) / double(windows) : 0;
}

// One recording made through the model: the raw tracks and the mixdown as they were before the
// sealing, and what the user did and saw, in real time.
struct Take {
    std::vector<float> microphone, computer, mixdown;
    double pressToStop = 0;
    std::optional<double> computerHeard;  // when the model learnt of its first sound
    // Where the engine reported each track's first sample, in seconds after the press.
    std::optional<double> microphoneFirst, computerFirst;
    bool computerWaitedAtStop = false;
    // How often each player ran dry from the press until the recording was saved.
    size_t voiceRanDry = 0, computerRanDry = 0;
};

// The recorder model on the real library, engine and devices, kept across its recordings.
class PulseRecordingStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::throwAwayPulsePresent())
            GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
        fs::create_directory(folder);
        // Longer than the test plays them, however long a busy machine makes it (55 s was seen
        // on two loaded cores: a 30 s voice had ended before the last take).
        ASSERT_TRUE(testing::makeTone(1000, 1, 120, dir.file("mic.wav")));
        ASSERT_TRUE(testing::makeTone(440, 2, 120, dir.file("computer.wav")));
        disk.emplace(folder, fs::path(dir.path()) / "transfer-state.json");
        auto sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
        EngineEnvironment engineEnv;
        engineEnv.sound = sound;
        engineEnv.recordingsFolder = [this]() -> Outcome<std::string> { return folder.string(); };
        engineEnv.audioFiles = [this](const std::string& path, const platform::AudioFileSettings& s,
                                      platform::ErrorReport& error) {
            const fs::path out(path);
            const std::string stamp = out.stem().string().substr(std::strlen("combined-call-"));
            const fs::path session = out.parent_path() / (".capture-" + stamp);
            take_.computer = testing::floatsOf(
                test_support::read_whole_file((session / "application.pcm").string()));
            take_.microphone =
                testing::floatsOf(test_support::read_whole_file((session / "mic.pcm").string()));
            return platform::openAacFileWriter(path, s, error);
        };
        RecorderModelEnvironment env = disk->environment();
        auto keeping = std::make_unique<testing::ResultKeepingEngine>(
            makeRecorderEngine(DualAudioRecorder::make(engineEnv)));
        stopped = keeping->kept;
        env.engine = std::move(keeping);
        env.devices = makeSoundDevices(sound, disk->main);
        env.seal = [this](const fs::path& plain) {
            std::string decoded;
            test_support::run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", plain.string(), "-f",
                                       "f32le", "-ac", "1", "-ar", "48000", "-"},
                                      "", decoded);
            take_.mixdown = testing::floatsOf(decoded);
            return RecordingContainer::protect(plain, disk->testKey.provider);
        };
        (void)disk->settings.setString(kAfterRecordingKey, "ask");
        model.emplace(disk->library, disk->testKey.provider, disk->send.offer(), std::move(env));
        ASSERT_TRUE(testing::waitUntil(
            [&] {
                for (const auto& s : model->microphoneDevices())
                    if (s.id == "virtmic") return true;
                return false;
            },
            [this] { step(); }));
        model->selectMicrophone("virtmic");
    }

    void TearDown() override {
        model.reset();
        disk.reset();
    }

    void step() { disk->main.advance(5ms); }

    // Records for about `length` with the microphone "virtmic" and the computer's audio.
    // `afterPress` runs right after the press, before the window's thread turns again.
    Take record(std::chrono::milliseconds length, const std::function<void()>& afterPress = {}) {
        take_ = {};
        const size_t voiceDry = voice ? voice->underruns() : 0;
        const size_t computerDry = computerPlayer ? computerPlayer->underruns() : 0;
        const Clock::time_point pressed = Clock::now();
        model->start();
        // The button and the timer show the recording at once, whatever the sources do.
        EXPECT_TRUE(model->state() == State::starting || model->state() == State::recording);
        if (afterPress) afterPress();
        const Clock::time_point until = pressed + length;
        testing::waitUntil([&] { return Clock::now() >= until; },
                           [&] {
                               step();
                               if (!take_.computerHeard && model->state() == State::recording &&
                                   !model->computerAudioWaiting())
                                   take_.computerHeard = seconds(Clock::now() - pressed);
                           },
                           length + 5s);
        EXPECT_EQ(model->state(), State::recording) << model->errorMessage().value_or("");
        take_.computerWaitedAtStop = model->computerAudioWaiting();
        take_.pressToStop = seconds(Clock::now() - pressed);
        model->stop();
        EXPECT_TRUE(testing::waitUntil([&] { return model->state() != State::saving; },
                                       [this] { step(); }, 15s));
        EXPECT_EQ(model->state(), State::saved) << model->errorMessage().value_or("");
        if (std::optional<RecordingResult> result = stopped->take()) {
            take_.microphoneFirst = result->microphoneFirstSound;
            take_.computerFirst = result->computerAudioFirstSound;
        }
        take_.voiceRanDry = voice ? voice->underruns() - voiceDry : 0;
        take_.computerRanDry = computerPlayer ? computerPlayer->underruns() - computerDry : 0;
        return take_;
    }

    // The recording lasts as long as the user recorded, to a quarter second, and the
    // microphone's voice is in it from the press to the end.
    static void expectTheVoiceFromPressToStop(const Take& take) {
        EXPECT_TRUE(soundsFromItsFirstSample(take.microphone, take.mixdown, take.microphoneFirst,
                                             kMicrophoneTone));
        // Most of it. A player may run dry on a busy machine, and what it did not play is rightly
        // not there: where it did during the take, this one check has nothing to go by.
        if (take.voiceRanDry == 0) {
            EXPECT_GT(shareSounding(take.microphone, kMicrophoneTone), 0.8);
        } else {
            std::printf("the voice's player ran dry %zu times during the take\n", take.voiceRanDry);
        }
        EXPECT_NEAR(double(take.mixdown.size()) / 48000, take.pressToStop, 0.25);
        EXPECT_NEAR(double(take.microphone.size()) / 48000, take.pressToStop, 0.25);
    }

    test_support::TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    std::optional<testing::RecorderModelOnDisk> disk;
    std::optional<RecorderModel> model;
    std::shared_ptr<testing::ResultKeepingEngine::Kept> stopped;
    const Player* voice = nullptr;  // what plays into the microphone, and the computer's output
    const Player* computerPlayer = nullptr;
    Take take_;
};

// The voice is recorded from the press whatever the computer's output does: idle, suspended,
// playing with 50 ms of latency, or playing from a player that asks for none (the server then
// hands the computer's first sound over late). The computer's audio joins where its first sound
// was heard, with nothing missing after it; a suspended output hands over nothing, its row says
// so to the end, and the recording goes on with the microphone.
TEST_F(PulseRecordingStartTest, TheVoiceIsRecordedFromThePressAndTheComputerJoinsWhereItIsHeard) {
    Player voicePlayer("micfeed", dir.file("mic.wav"), kSteadyPlayerMillis,
                       dir.file("voice-player.log"));
    voice = &voicePlayer;
    ASSERT_TRUE(testing::heard("virtmic"));
    {
        SCOPED_TRACE("output idle");
        expectTheVoiceFromPressToStop(record(1000ms));
    }
    {
        SCOPED_TRACE("output suspended");
        testing::PulseModule suspender({"module-suspend-on-idle", "timeout=1"});
        ASSERT_TRUE(suspender.loaded());
        ASSERT_TRUE(test_support::wait_until([] {
            std::string sinks;
            testing::pactl({"list", "short", "sinks"}, &sinks);
            const size_t at = sinks.find("speakers");
            return sinks.substr(at, sinks.find('\n', at) - at).find("SUSPENDED") !=
                   std::string::npos;
        }));
        const Take take = record(1000ms);
        expectTheVoiceFromPressToStop(take);
        EXPECT_TRUE(take.computerWaitedAtStop);
        EXPECT_EQ(firstSound(take.computer), -1);
        EXPECT_FALSE(take.computerFirst);
        // Said once the recording is saved.
        EXPECT_EQ(model->notice(),
                  RecorderNotice::recordingIncomplete(
                      "Nothing was received from the computer audio during this recording; its "
                      "track is silent."));
    }
    for (int computerLatency : {50, 0}) {
        SCOPED_TRACE("computer audio player asking " + std::to_string(computerLatency) + " ms");
        Player computer("speakers", dir.file("computer.wav"), computerLatency,
                        dir.file("computer-player-" + std::to_string(computerLatency) + ".log"));
        computerPlayer = &computer;
        ASSERT_TRUE(testing::heard("speakers.monitor"));
        const Take take = record(computerLatency ? 1000ms : 2500ms);
        expectTheVoiceFromPressToStop(take);
        const double joined = firstSound(take.computer);
        ASSERT_GE(joined, 0);
        if (computerLatency) {
            if (take.computerRanDry == 0) {
                EXPECT_GT(shareSounding(take.computer, kComputerTone), 0.8);
            } else {
                std::printf("the computer's player ran dry %zu times during the take\n",
                            take.computerRanDry);
            }
            EXPECT_TRUE(soundsFromItsFirstSample(take.computer, take.mixdown, take.computerFirst,
                                                 kComputerTone));
        } else {
            // Placed by the stream's timing: where the engine says the stream's first sample
            // lies, and not after the model heard of it. (How long after that the model hears
            // of it is the machine's speed: 0.6 s was seen on two busy cores.)
            EXPECT_TRUE(soundsFromItsFirstSample(take.computer, take.mixdown, take.computerFirst,
                                                 kComputerTone));
            // A player holding seconds of sound never falls short: all after the first is there.
            EXPECT_TRUE(
                soundsThroughout(take.computer, size_t(joined * 48000) + 2400, kComputerTone));
            ASSERT_TRUE(take.computerHeard);
            EXPECT_LE(joined, *take.computerHeard + 0.05);
        }
        computerPlayer = nullptr;
    }
}

// Whether both tracks of the recording under way have taken sound.
bool bothTracksWritten(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind(".capture-", 0) != 0) continue;
        return fs::file_size(entry.path() / "mic.pcm", error) > 0 &&
               fs::file_size(entry.path() / "application.pcm", error) > 0;
    }
    return false;
}

// Record pressed as soon as the window shows, in a call: the window's thread is then still busy
// with its first moments (its first drawing, the library's first listing: 0.1 to 0.5 s were
// measured), and the sources must not wait for it. Both tracks hold the call from the first
// sample their streams delivered after the press, as a recorder of the sources started at that
// moment does. Both players hold a second: one that ran dry around the press (a computer's player
// asking 50 ms did, on busy cores) leaves a hole just where each track's first sample is checked.
TEST_F(PulseRecordingStartTest, APressWhileTheWindowIsBusyRecordsFromThePress) {
    Player voicePlayer("micfeed", dir.file("mic.wav"), kSteadyPlayerMillis,
                       dir.file("voice-player.log"));
    Player computer("speakers", dir.file("computer.wav"), kSteadyPlayerMillis,
                    dir.file("computer-player.log"));
    voice = &voicePlayer;
    computerPlayer = &computer;
    ASSERT_TRUE(testing::heard("virtmic"));
    ASSERT_TRUE(testing::heard("speakers.monitor"));
    double heldFor = 0;  // seconds from just after the press until the window's thread turned
    const Take take = record(1000ms, [&] {
        const Clock::time_point held = Clock::now();
        // The window's thread does not turn until both sources have written sound.
        EXPECT_TRUE(test_support::wait_until([this] { return bothTracksWritten(folder); }))
            << "capture waited for the window's thread";
        heldFor = seconds(Clock::now() - held);
    });
    // Each track holds the call from its stream's first sample on, and that sample lies where
    // the sound server delivered it after the press: 15 to 60 ms on a quiet machine, 0.11 s was
    // seen under the thread sanitizer with every core busy, 0.7 s on cores busy with several
    // builds. However late the sound server is, it lies before the window's thread turned: a
    // start that waited behind the window's first moments begins the track after them.
    for (const auto& [name, track, engineFirst] :
         {std::tuple{"microphone", &take.microphone, take.microphoneFirst},
          std::tuple{"computer audio", &take.computer, take.computerFirst}}) {
        SCOPED_TRACE(name);
        const double first = firstSound(*track);
        EXPECT_GE(first, 0);
        EXPECT_LT(first, heldFor);
        EXPECT_TRUE(
            soundsFromItsFirstSample(*track, take.mixdown, engineFirst,
                                     track == &take.microphone ? kMicrophoneTone : kComputerTone));
    }
    expectTheVoiceFromPressToStop(take);
    if (take.computerRanDry == 0) {
        EXPECT_GT(shareSounding(take.computer, kComputerTone), 0.8);
    } else {
        std::printf("the computer's player ran dry %zu times during the take\n",
                    take.computerRanDry);
    }
}

// The chosen microphone unplugged at the moment of the press: the start fails saying that it is
// gone, by the name the list showed, not that access to microphones was refused.
TEST_F(PulseRecordingStartTest, AMicrophoneGoneAtThePressIsNamed) {
    std::optional<testing::PulseModule> headset;
    headset.emplace(std::vector<std::string>{"module-remap-source", "master=micfeed.monitor",
                                             "source_name=headset",
                                             "source_properties=device.description=Headset"});
    ASSERT_TRUE(headset->loaded());
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            for (const auto& s : model->microphoneDevices())
                if (s.id == "headset") return true;
            return false;
        },
        [this] { step(); }));
    model->selectMicrophone("headset");
    headset.reset();
    model->start();
    ASSERT_TRUE(
        testing::waitUntil([&] { return model->state() != State::starting; }, [this] { step(); }));
    EXPECT_EQ(model->state(), State::failed);
    EXPECT_EQ(model->errorMessage(),
              "Headset is no longer connected. Connect it again or choose another microphone.");
}

}  // namespace
}  // namespace bv
