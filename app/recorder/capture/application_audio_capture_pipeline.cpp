/*
 * Finds the monitor to record and runs a sound-server stream on it. The filter from
 * makeDisplayFilter() goes into make(), which hands the stream the base class's callbacks; each
 * buffer then passes over the base class's queue to the writer. After make(), requestCapture()
 * comes before startCapture(), and stop() ends the stream before it drains the queue.
 */
#include "app/recorder/capture/application_audio_capture_pipeline.h"

namespace bv {

Outcome<std::optional<ComputerAudioFilter>> makeDisplayFilter(platform::SoundServer& sound,
                                                              bool capturesComputerAudio) {
    if (!capturesComputerAudio) return std::optional<ComputerAudioFilter>{};
    std::string monitor, error;
    switch (sound.computerAudioSource(monitor, error)) {
        case platform::SoundStatus::ok:
            return std::optional<ComputerAudioFilter>(ComputerAudioFilter{monitor});
        case platform::SoundStatus::notFound:
            return RecorderError::displayNotFound();
        case platform::SoundStatus::unreachable:
        case platform::SoundStatus::failed:
            break;
    }
    return Failure::system(error);
}

ApplicationAudioCapturePipeline::ApplicationAudioCapturePipeline(
    std::shared_ptr<CanonicalPCMWriter> writer, std::shared_ptr<RecordingClock> clock,
    bool alignsFirstBuffer, LevelHandler levelHandler)
    : CapturePipeline(kQueueLabel, std::move(writer), std::move(clock), alignsFirstBuffer,
                      std::move(levelHandler)) {}

ApplicationAudioCapturePipeline::~ApplicationAudioCapturePipeline() {
    // The callbacks and queued tasks hold a raw `this`, so they must be finished while the members
    // still exist.
    stop();
}

Outcome<std::shared_ptr<ApplicationAudioCapturePipeline>> ApplicationAudioCapturePipeline::make(
    platform::SoundServer& sound, const ComputerAudioFilter& filter,
    std::shared_ptr<CanonicalPCMWriter> writer, std::shared_ptr<RecordingClock> clock,
    bool alignsFirstBuffer, LevelHandler levelHandler) {
    // Made before the stream, because callbacks() captures the pipeline's address.
    auto pipeline = std::make_shared<ApplicationAudioCapturePipeline>(
        std::move(writer), std::move(clock), alignsFirstBuffer, std::move(levelHandler));
    pipeline->monitorSource_ = filter.monitorSource;
    platform::CaptureRequest request;
    request.sourceName = filter.monitorSource;
    request.streamName = "Brindlecast Vezare computer audio";
    request.format = platform::AudioFormat{platform::SampleFormat::Float32, 48000, 2, true};
    // Not allowed to move: when the output goes away the server would move the stream to its
    // default source, which may be a microphone. The pipeline fails and is rebuilt instead.
    request.dontMove = true;
    platform::SoundStatus status;
    std::string error;
    pipeline->stream_ = sound.makeCapture(request, pipeline->callbacks(), status, error);
    if (status == platform::SoundStatus::ok) return pipeline;
    // Returning here drops the only owner, so the destructor's stop() may run without a stream;
    // hence its null test.
    return Failure::system(error.empty() ? "The computer audio capture output could not be created."
                                         : error);
}

void ApplicationAudioCapturePipeline::requestCapture() {
    std::string error;
    (void)stream_->connect(error);
}

Status ApplicationAudioCapturePipeline::startCapture() {
    std::string error;
    if (!stream_->start(error)) return Failure::system(error);
    return success();
}

void ApplicationAudioCapturePipeline::stop() {
    // The handler goes first, so ending the stream on purpose is not reported as a failure.
    // Buffers still queued are then refused by handleBuffer() and the drain only lets their tasks
    // run out. The destructor calls this again after an explicit stop.
    clearFailedHandler();
    stopAccepting();
    if (stream_) stream_->stop();
    drainQueue();
}

}  // namespace bv
