// vell-test-labels: threaded
// The engine and changing devices: refused microphones, and computer audio that follows the
// default output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "platform/audio/fake_sound_server.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

using platform::FakeSoundServer;
using platform::makeFloatBuffer;

class EngineDevicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sound_->addSource("speakers.monitor", true);
        sound_->addSource("headphones.monitor", true);
        sound_->addSource("usb-mic");
        sound_->addSource("headset-mic");
        sound_->setDefaultSink("speakers");
        EngineEnvironment env;
        env.sound = sound_;
        env.time = &time_;
        env.recordingsFolder = [this]() -> Outcome<std::string> { return dir_.path(); };
        env.wallClock = [] { return std::time_t(1'800'000'000); };
        engine_ = DualAudioRecorder::make(env);
    }
    void TearDown() override {
        (void)engine_->stop();
        engine_->waitForBackgroundTasks();
    }
    Outcome<RecordingSessionInfo> startSession() {
        return engine_->start(std::string("usb-mic"), true, nullptr, nullptr);
    }
    // Waits for what the engine queued for itself (the outputs it holds ready after a start).
    void settle() {
        std::promise<void> done;
        engine_->post([&done](DualAudioRecorder&) { done.set_value(); });
        done.get_future().wait();
    }
    // `seconds` of stereo `value`, captured `at` seconds into the session.
    platform::AudioBuffer sound(float value, double seconds, double at) const {
        platform::AudioBuffer buffer =
            makeFloatBuffer(std::vector<float>(size_t(seconds * 48000) * 2, value), 48000, 2);
        buffer.capturedAt = engine_->clock()->beganAt() + int64_t(at * 1e9);
        return buffer;
    }
    std::vector<float> applicationTrack() const {
        const std::string raw = test_support::read_whole_file(sessionFolder() + "/application.pcm");
        std::vector<float> track(raw.size() / 4);
        if (!track.empty()) std::memcpy(track.data(), raw.data(), track.size() * 4);
        return track;
    }
    std::string sessionFolder() const {
        return dir_.path() + "/.capture-" + recordingTimeStamp(1'800'000'000);
    }
    void changeHeardLate(int late, int kept);
    void firstSoundAfterChangeOff(double off);
    size_t applicationFrames() const {
        struct stat st {};
        ::stat((sessionFolder() + "/application.pcm").c_str(), &st);
        return static_cast<size_t>(st.st_size) / 4;
    }

    test_support::TempDir dir_;
    platform::FakeMonotonicClock time_;
    std::shared_ptr<FakeSoundServer> sound_ = std::make_shared<FakeSoundServer>();
    std::shared_ptr<DualAudioRecorder> engine_;
};

TEST_F(EngineDevicesTest, AMicrophoneRefusedAtConnectIsUnavailable) {
    sound_->refuseStarts("usb-mic", true);
    auto started = startSession();
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.failure().is(RecorderError::Code::deviceUnavailable));
    EXPECT_EQ(started.failure().description(),
              "The microphone device could not be opened. It may already be in exclusive use.");
    struct stat st {};
    EXPECT_NE(::stat(sessionFolder().c_str(), &st), 0);
    EXPECT_FALSE(engine_->currentApplication());

    // A switch to a refused device fails the same way and the previous one records on.
    sound_->refuseStarts("usb-mic", false);
    ASSERT_TRUE(startSession().ok());
    const size_t streams = sound_->streams("usb-mic").size();
    sound_->refuseStarts("headset-mic", true);
    Status switched = engine_->switchMicrophone(std::string("headset-mic"));
    EXPECT_TRUE(switched.failure().is(RecorderError::Code::deviceUnavailable));
    ASSERT_TRUE(engine_->currentMicrophone());
    EXPECT_EQ(engine_->currentMicrophone()->deviceID(), "usb-mic");
    EXPECT_TRUE(sound_->latest("usb-mic")->running());
    EXPECT_EQ(sound_->streams("usb-mic").size(), streams + 1);
}

TEST_F(EngineDevicesTest, ComputerAudioFollowsTheDefaultOutputWithTheGapSilent) {
    ASSERT_TRUE(startSession().ok());
    settle();
    ASSERT_TRUE(sound_->latest("speakers.monitor")
                    ->deliver(makeFloatBuffer(std::vector<float>(9600, 0.5f), 48000, 2)));
    engine_->currentApplication()->drainQueue();
    EXPECT_EQ(applicationFrames(), 4800u);

    engine_->followDefaultOutput();  // the same output: nothing moves
    EXPECT_EQ(sound_->streams("speakers.monitor").size(), 1u);

    sound_->setDefaultSink("headphones");
    time_.advanceSeconds(1.0);  // the moment the user switched, half a second of it unheard
    engine_->followDefaultOutput();
    // The output left is held ready, should the sound come back to it.
    EXPECT_TRUE(sound_->latest("speakers.monitor")->running());
    EXPECT_EQ(sound_->streams("speakers.monitor").size(), 1u);
    ASSERT_TRUE(sound_->latest("headphones.monitor"));
    EXPECT_TRUE(sound_->latest("headphones.monitor")->running());
    EXPECT_EQ(engine_->currentApplication()->monitorSource(), "headphones.monitor");
    EXPECT_TRUE(sound_->latest("headphones.monitor")->request().dontMove);
    EXPECT_TRUE(sound_->streams("usb-mic").size() == 1u);  // the microphone is never taken

    ASSERT_TRUE(sound_->latest("headphones.monitor")
                    ->deliver(makeFloatBuffer(std::vector<float>(9600, 0.25f), 48000, 2)));
    engine_->currentApplication()->drainQueue();
    // The new output's first buffer ends at its moment on the session clock, which began with
    // the start: what lies in between is silence, so the track stays aligned with the
    // microphone's.
    EXPECT_EQ(applicationFrames(), 48000u);
    std::string raw = test_support::read_whole_file(sessionFolder() + "/application.pcm");
    float first = 0, gap = 1, last = 0;
    std::memcpy(&first, raw.data(), 4);
    std::memcpy(&gap, raw.data() + 4 * 10000, 4);
    std::memcpy(&last, raw.data() + raw.size() - 4, 4);
    EXPECT_GT(first, 0.0f);
    EXPECT_EQ(gap, 0.0f);
    EXPECT_GT(last, 0.0f);
    // What the output left plays now is not the track's.
    ASSERT_TRUE(sound_->latest("speakers.monitor")
                    ->deliver(makeFloatBuffer(std::vector<float>(9600, 0.5f), 48000, 2)));
    settle();
    engine_->currentApplication()->drainQueue();
    EXPECT_EQ(applicationFrames(), 48000u);
}

// The sound moves to another output and the engine hears of it 0.2 s later: the other output,
// held ready since the start, hands over what it played meanwhile, in place of the silence the
// output left wrote, so the track goes on without a gap.
TEST_F(EngineDevicesTest, TheOutputTheSoundMovedToHandsOverWhatItPlayedBeforeTheChangeWasHeard) {
    ASSERT_TRUE(startSession().ok());
    settle();
    ASSERT_TRUE(sound_->latest("headphones.monitor"));
    EXPECT_TRUE(sound_->latest("headphones.monitor")->running());
    auto speakers = sound_->latest("speakers.monitor");
    auto headphones = sound_->latest("headphones.monitor");
    // Only the output recorded hands its sound over at the capture's short period.
    EXPECT_TRUE(headphones->held());
    EXPECT_FALSE(speakers->held());
    ASSERT_TRUE(speakers->deliver(sound(0.5f, 0.1, 0.0)));
    // The sound moved at 0.1 s: the speakers play silence, the headphones the call.
    time_.advanceSeconds(0.2);
    ASSERT_TRUE(speakers->deliver(sound(0.0f, 0.1, 0.1)));
    ASSERT_TRUE(headphones->deliver(sound(0.25f, 0.1, 0.1)));
    time_.advanceSeconds(0.1);
    ASSERT_TRUE(speakers->deliver(sound(0.0f, 0.1, 0.2)));
    ASSERT_TRUE(headphones->deliver(sound(0.25f, 0.1, 0.2)));
    engine_->currentApplication()->drainQueue();
    sound_->setDefaultSink("headphones");
    engine_->followDefaultOutput();
    EXPECT_EQ(engine_->currentApplication()->monitorSource(), "headphones.monitor");
    EXPECT_FALSE(headphones->held());
    EXPECT_TRUE(speakers->held());
    ASSERT_TRUE(headphones->deliver(sound(0.25f, 0.1, 0.3)));
    ASSERT_TRUE(speakers->deliver(sound(0.5f, 0.1, 0.3)));
    settle();
    engine_->currentApplication()->drainQueue();

    const std::vector<float> track = applicationTrack();
    ASSERT_EQ(track.size(), 19200u);
    for (size_t i = 0; i < track.size(); ++i)
        ASSERT_EQ(track[i], i < 4800 ? 0.5f : 0.25f) << "frame " << i;
}

// The sound moves to the headphones 1 s into the call and the engine hears of it 0.2 s later,
// before the headphones, held ready, handed over anything from after the change. Their next
// buffer's own timing is `off` seconds off (a busy machine's server, one buffer among many): it
// is placed by the stream's steady timing like what was kept, so no sound is cut at the change
// and no silence added, and the track stays in step.
void EngineDevicesTest::firstSoundAfterChangeOff(double off) {
    ASSERT_TRUE(startSession().ok());
    settle();
    auto speakers = sound_->latest("speakers.monitor");
    auto headphones = sound_->latest("headphones.monitor");
    for (int s = 0; s < 5; ++s) {  // their steady timing
        ASSERT_TRUE(headphones->deliver(sound(0.0f, 0.2, 0.2 * s)));
        ASSERT_TRUE(speakers->deliver(sound(0.5f, 0.2, 0.2 * s)));
    }
    ASSERT_TRUE(speakers->deliver(sound(0.0f, 0.2, 1.0)));
    time_.advanceSeconds(1.2);
    engine_->currentApplication()->drainQueue();
    sound_->setDefaultSink("headphones");
    engine_->followDefaultOutput();
    platform::AudioBuffer next = sound(0.25f, 0.4, 1.0);
    *next.capturedAt += int64_t(off * 1e9);
    ASSERT_TRUE(headphones->deliver(std::move(next)));
    engine_->currentApplication()->drainQueue();

    const std::vector<float> track = applicationTrack();
    ASSERT_EQ(track.size(), 48000u + 19200u);
    for (size_t i = 0; i < track.size(); ++i)
        ASSERT_EQ(track[i], i < 48000 ? 0.5f : 0.25f) << "frame " << i;
}

TEST_F(EngineDevicesTest, TheFirstSoundAfterAChangeStampedEarlyLosesNothing) {
    firstSoundAfterChangeOff(-0.02);
}

TEST_F(EngineDevicesTest, TheFirstSoundAfterAChangeStampedLateGainsNoSilence) {
    firstSoundAfterChangeOff(0.02);
}

// The sound moves to the headphones 1 s into the call; the engine hears of it `late` seconds
// after. The track holds the last `kept` seconds the headphones played before it heard, and the
// rest since the change as silence of its own length.
void EngineDevicesTest::changeHeardLate(int late, int kept) {
    ASSERT_TRUE(startSession().ok());
    settle();
    auto speakers = sound_->latest("speakers.monitor");
    auto headphones = sound_->latest("headphones.monitor");
    ASSERT_TRUE(speakers->deliver(sound(0.5f, 1.0, 0.0)));
    ASSERT_TRUE(headphones->deliver(sound(0.0f, 1.0, 0.0)));
    for (int s = 1; s < 1 + late; ++s) {
        ASSERT_TRUE(speakers->deliver(sound(0.0f, 1.0, s)));
        ASSERT_TRUE(headphones->deliver(sound(0.25f, 1.0, s)));
    }
    time_.advanceSeconds(1 + late);
    engine_->currentApplication()->drainQueue();
    sound_->setDefaultSink("headphones");
    engine_->followDefaultOutput();
    engine_->currentApplication()->drainQueue();

    const std::vector<float> track = applicationTrack();
    ASSERT_EQ(track.size(), size_t(1 + late) * 48000);
    const size_t silentTo = size_t(1 + late - kept) * 48000;
    for (size_t i = 0; i < track.size(); ++i)
        ASSERT_EQ(track[i], i < 48000 ? 0.5f : i < silentTo ? 0.0f : 0.25f) << "frame " << i;
}

// A busy machine: the news of a change reached the engine 10 s late (5 s was seen).
TEST_F(EngineDevicesTest, AChangeHeardTenSecondsLateKeepsAllTheNewOutputPlayed) {
    changeHeardLate(10, 10);
}

// The bound of what an output held ready keeps: 20 s.
TEST_F(EngineDevicesTest, AChangeHeardPastTheHeldBoundIsSilenceOfItsOwnLength) {
    static_assert(CapturePipeline::kHeldNanos == 20'000'000'000);
    changeHeardLate(25, 20);
}

}  // namespace
}  // namespace bv
