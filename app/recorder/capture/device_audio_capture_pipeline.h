#pragma once

#include <memory>
#include <string>

#include "app/recorder/capture/capture_pipeline.h"
#include "app/recorder/capture/recorder_error.h"

namespace bv {

// Records one microphone (a sound-server source that is not a monitor, identified by its name).
// The stream may not move: an unplugged microphone fails (and its owner rebuilds it) instead of
// silently becoming another device. Made configured; startRunning() connects it; a source that
// cannot be started or that fails later runs the failure handler.
class DeviceAudioCapturePipeline final : public CapturePipeline {
  public:
    // deviceNotFound(label) when there is no such microphone, outputUnavailable(label) when the
    // stream cannot be made, the sound server's error when it cannot be reached.
    static Outcome<std::shared_ptr<DeviceAudioCapturePipeline>> make(
        platform::SoundServer& sound, const std::string& deviceID, const std::string& label,
        std::shared_ptr<CanonicalPCMWriter> writer, std::shared_ptr<RecordingClock> clock,
        bool alignsFirstBuffer, LevelHandler levelHandler);
    ~DeviceAudioCapturePipeline() override;

    const std::string& deviceID() const { return deviceID_; }
    void startRunning();
    // Asks the server for the stream without waiting, so that a recording's two sources are
    // asked for at once; startCapture() then waits for it (and tells a refusal).
    void requestCapture();
    // Connects for a new recording or a chosen device: a source the server refuses is
    // deviceUnavailable(label), and the failure handler is not run.
    Status startCapture();
    // Stops and drains; returns when no buffer of this pipeline is being handled any more.
    void stop() override;

    DeviceAudioCapturePipeline(std::string deviceID, std::string label,
                               std::shared_ptr<CanonicalPCMWriter> writer,
                               std::shared_ptr<RecordingClock> clock, bool alignsFirstBuffer,
                               LevelHandler levelHandler);

  private:
    platform::CaptureStream* captureStream() override { return stream_.get(); }

    std::string deviceID_;
    std::string label_;
    std::unique_ptr<platform::CaptureStream> stream_;
};

}  // namespace bv
