// vell-test-labels: threaded
#include <gtest/gtest.h>

#include <atomic>

#include "app/recorder/capture/device_audio_capture_pipeline.h"
#include "platform/audio/fake_sound_server.h"

namespace bv {
namespace {

using platform::FakeSoundServer;
using platform::makeFloatBuffer;

// A microphone pipeline with first-buffer alignment on a fake server and a virtual clock.
struct Rig {
    FakeSoundServer sound;
    platform::FakeMonotonicClock time;
    // Members initialise in declaration order, so `time` has to stay above `clock`, which is built
    // from it.
    std::shared_ptr<RecordingClock> clock = std::make_shared<RecordingClock>(time);
    std::shared_ptr<CanonicalPCMWriter> writer = std::make_shared<CanonicalPCMWriter>();
    // The level callback captures `this`, so a Rig must stay where it was built; the atomic member
    // already makes it non-copyable.
    std::atomic<int> levels{0};
    std::shared_ptr<DeviceAudioCapturePipeline> pipeline;

    Rig() {
        sound.addSource("mic");
        auto made = DeviceAudioCapturePipeline::make(sound, "mic", "microphone", writer, clock,
                                                     true, [this](float) { ++levels; });
        pipeline = made.value();
        pipeline->startRunning();
    }
    // Draining before returning lets a test check the writer and the level count straight after
    // the call. A failed ASSERT_TRUE leaves only this function, not the calling test.
    void deliver(platform::AudioBuffer buffer) {
        ASSERT_TRUE(sound.latest("mic")->deliver(std::move(buffer)));
        pipeline->drainQueue();
    }
};

TEST(CapturePipelineTest, AlignmentWaitsForABufferTheWriterTakes) {
    Rig rig;
    rig.time.advanceSeconds(1.0);
    platform::AudioBuffer unreadable;  // no format: skipped by the writer
    unreadable.frames = 480;
    unreadable.bytes.resize(480 * 4);
    rig.deliver(unreadable);
    EXPECT_TRUE(rig.pipeline->alignsNextBuffer());
    EXPECT_EQ(rig.writer->framesWritten(), 0);

    rig.pipeline->setPaused(true);
    rig.deliver(makeFloatBuffer(std::vector<float>(480, 0.5f)));  // dropped, alignment kept
    EXPECT_TRUE(rig.pipeline->alignsNextBuffer());
    EXPECT_EQ(rig.levels, 1);  // only the skipped buffer reported a level (0)

    rig.pipeline->setPaused(false);
    // The clock still reads 1.0 s and 480 frames at 48 kHz last 0.01 s, so the sound began at 0.99
    // s: 47520 frames of padding plus 480 make 48000.
    rig.deliver(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    EXPECT_FALSE(rig.pipeline->alignsNextBuffer());
    EXPECT_EQ(rig.writer->framesWritten(), 48000);  // padded to 0.99 s, then 480 frames
    rig.deliver(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    EXPECT_EQ(rig.writer->framesWritten(), 48480);  // no further alignment
}

TEST(CapturePipelineTest, StopDrainsAndSilencesThePipeline) {
    Rig rig;
    rig.deliver(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    std::atomic<int> failures{0};
    rig.pipeline->setFailedHandler([&] { ++failures; });
    rig.pipeline->stop();
    EXPECT_TRUE(rig.sound.latest("mic")->stopped());
    // Delivered directly because Rig::deliver asserts that the source accepts the buffer, and here
    // it must refuse.
    EXPECT_FALSE(rig.sound.latest("mic")->deliver(makeFloatBuffer(std::vector<float>(480, 0.5f))));
    rig.sound.removeSource("mic");  // a late failure finds no handler
    EXPECT_EQ(failures, 0);
    // The one level comes from the buffer delivered before the stop.
    EXPECT_EQ(rig.levels, 1);
}

// Rig does not fit here, since its constructor starts the pipeline before a test could refuse the
// start or set a handler. Making the pipeline still succeeds; the refusal shows only through the
// handler, during startRunning.
TEST(CapturePipelineTest, AMicrophoneThatCannotStartReportsAFailure) {
    FakeSoundServer sound;
    sound.addSource("mic");
    sound.refuseStarts("mic", true);
    auto made = DeviceAudioCapturePipeline::make(
        sound, "mic", "microphone", std::make_shared<CanonicalPCMWriter>(),
        std::make_shared<RecordingClock>(), false, nullptr);
    ASSERT_TRUE(made.ok());
    int failures = 0;
    made.value()->setFailedHandler([&] { ++failures; });
    made.value()->startRunning();
    EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace bv
