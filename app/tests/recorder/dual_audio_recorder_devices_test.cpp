// vell-test-labels: threaded
// The engine and changing devices: refused microphones, and computer audio that follows the
// default output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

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
    std::string sessionFolder() const {
        return dir_.path() + "/.capture-" + recordingTimeStamp(1'800'000'000);
    }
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
    ASSERT_TRUE(sound_->latest("speakers.monitor")
                    ->deliver(makeFloatBuffer(std::vector<float>(9600, 0.5f), 48000, 2)));
    engine_->currentApplication()->drainQueue();
    EXPECT_EQ(applicationFrames(), 4800u);

    engine_->followDefaultOutput();  // the same output: nothing moves
    EXPECT_EQ(sound_->streams("speakers.monitor").size(), 1u);

    sound_->setDefaultSink("headphones");
    time_.advanceSeconds(1.0);  // the moment the user switched, half a second of it unheard
    engine_->followDefaultOutput();
    EXPECT_TRUE(sound_->latest("speakers.monitor")->stopped());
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
}

}  // namespace
}  // namespace bv
