/*
 * Records one named sound source by joining a sound-server stream to the base pipeline's queue.
 * make() creates the pipeline before its stream, because the stream needs the pipeline's
 * callbacks. Either start method then runs it, and stop() ends it for good.
 */
#include "app/recorder/capture/device_audio_capture_pipeline.h"

namespace bv {

DeviceAudioCapturePipeline::DeviceAudioCapturePipeline(std::string deviceID, std::string label,
                                                       std::shared_ptr<CanonicalPCMWriter> writer,
                                                       std::shared_ptr<RecordingClock> clock,
                                                       bool alignsFirstBuffer,
                                                       LevelHandler levelHandler)
    : CapturePipeline(kQueuePrefix + label, std::move(writer), std::move(clock), alignsFirstBuffer,
                      std::move(levelHandler)),
      deviceID_(std::move(deviceID)),
      label_(std::move(label)) {}

DeviceAudioCapturePipeline::~DeviceAudioCapturePipeline() {
    // Stops the stream while the members its callbacks use still exist. As stop() drains the
    // queue, the last reference must not be dropped on that queue.
    stop();
}

Outcome<std::shared_ptr<DeviceAudioCapturePipeline>> DeviceAudioCapturePipeline::make(
    platform::SoundServer& sound, const std::string& deviceID, const std::string& label,
    std::shared_ptr<CanonicalPCMWriter> writer, std::shared_ptr<RecordingClock> clock,
    bool alignsFirstBuffer, LevelHandler levelHandler) {
    std::string error;
    auto pipeline = std::make_shared<DeviceAudioCapturePipeline>(
        deviceID, label, std::move(writer), std::move(clock), alignsFirstBuffer,
        std::move(levelHandler));
    platform::CaptureRequest request;
    request.sourceName = deviceID;
    request.streamName = "Brindlecast Vezare " + label;
    request.dontMove = true;
    // A monitor is never a microphone, even when asked for by name.
    request.microphoneOnly = true;
    platform::SoundStatus status;
    pipeline->stream_ = sound.makeCapture(request, pipeline->callbacks(), status, error);
    // On any status but ok the new pipeline is destroyed on return, which runs stop(); its checks
    // of `stream_` allow for no stream.
    switch (status) {
        case platform::SoundStatus::ok:
            return pipeline;
        case platform::SoundStatus::notFound:
            return RecorderError::deviceNotFound(label);
        case platform::SoundStatus::unreachable:
            return Failure::system(error);
        case platform::SoundStatus::failed:
            break;
    }
    return RecorderError::outputUnavailable(label);
}

void DeviceAudioCapturePipeline::startRunning() {
    std::string error;
    // The handler takes no arguments, so the error text is dropped here.
    if (stream_ && !stream_->start(error)) reportFailure();
}

void DeviceAudioCapturePipeline::requestCapture() {
    std::string error;
    // Connects without starting; the caller is not told of a refusal.
    if (stream_) (void)stream_->connect(error);
}

Status DeviceAudioCapturePipeline::startCapture() {
    std::string error;
    if (stream_ && !stream_->start(error)) return RecorderError::deviceUnavailable(label_);
    return success();
}

void DeviceAudioCapturePipeline::stop() {
    // The order matters: writing ends first, then the handler goes so that stopping cannot be
    // reported as a failure. The drain comes after the stream's stop, since buffers arriving after
    // an earlier drain would still be queued on return.
    stopAccepting();
    clearFailedHandler();
    if (stream_) stream_->stop();
    drainQueue();
}

}  // namespace bv
