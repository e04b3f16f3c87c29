#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/recorder/capture/capture_pipeline.h"
#include "app/recorder/capture/recorder_error.h"

namespace bv {

inline constexpr const char* kAllComputerAudio = "All computer audio";

// Where the computer's audio comes from: the default sink's monitor.
struct ComputerAudioFilter {
    std::string monitorSource;
    std::string name = kAllComputerAudio;
};

// The stand-in for the display lookup: with `capturesComputerAudio` false nothing is asked and
// nothing returned. Otherwise the sound server must be reachable (else its error) and its
// default sink must have a monitor (else displayNotFound).
Outcome<std::optional<ComputerAudioFilter>> makeDisplayFilter(platform::SoundServer& sound,
                                                              bool capturesComputerAudio);

// Records all the computer plays: the default sink's monitor, as 48 kHz stereo float. Our own
// playback is not excluded (the sound server offers no per-client exclusion on a monitor); the
// application plays nothing while it records.
class ApplicationAudioCapturePipeline final : public CapturePipeline {
  public:
    static inline const std::string kQueueLabel = std::string(kQueuePrefix) + "application-audio";

    // Makes the stream; the sound server's error when it cannot.
    static Outcome<std::shared_ptr<ApplicationAudioCapturePipeline>> make(
        platform::SoundServer& sound, const ComputerAudioFilter& filter,
        std::shared_ptr<CanonicalPCMWriter> writer, std::shared_ptr<RecordingClock> clock,
        bool alignsFirstBuffer, LevelHandler levelHandler);
    ~ApplicationAudioCapturePipeline() override;

    // The monitor it records.
    const std::string& monitorSource() const { return monitorSource_; }
    // Connects the stream and waits for the server's answer.
    // Asks the server for the stream without waiting; startCapture() then waits for it.
    void requestCapture();
    Status startCapture();
    // Stops the stream and drains.
    void stop() override;

    ApplicationAudioCapturePipeline(std::shared_ptr<CanonicalPCMWriter> writer,
                                    std::shared_ptr<RecordingClock> clock, bool alignsFirstBuffer,
                                    LevelHandler levelHandler);

  private:
    platform::CaptureStream* captureStream() override { return stream_.get(); }

    std::unique_ptr<platform::CaptureStream> stream_;
    std::string monitorSource_;
};

}  // namespace bv
