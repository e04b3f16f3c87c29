#include "BrindlecastVezareMac/recorder/capture_pipeline.h"

namespace bv {

CapturePipeline::CapturePipeline(std::string queueLabel, std::shared_ptr<CanonicalPCMWriter> writer,
                                 std::shared_ptr<RecordingClock> clock, bool alignsFirstBuffer,
                                 LevelHandler levelHandler)
    : writer_(std::move(writer)),
      clock_(std::move(clock)),
      levelHandler_(std::move(levelHandler)),
      alignsNextBuffer_(alignsFirstBuffer),
      queue_(std::move(queueLabel)) {}

CapturePipeline::~CapturePipeline() = default;

void CapturePipeline::setPaused(bool paused) {
    std::lock_guard<std::mutex> guard(lock_);
    paused_ = paused;
}

bool CapturePipeline::paused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return paused_;
}

bool CapturePipeline::alignsNextBuffer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return alignsNextBuffer_;
}

void CapturePipeline::setFailedHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(failedLock_);
    failed_ = std::move(handler);
}

void CapturePipeline::clearFailedHandler() {
    setFailedHandler(nullptr);
}

void CapturePipeline::reportFailure() {
    // Held across the call, so stop's clearing waits for a report already under way. The
    // handler only starts a task, so the wait is short.
    std::lock_guard<std::mutex> guard(failedLock_);
    if (failed_) failed_();
}

void CapturePipeline::stopAccepting() {
    std::lock_guard<std::mutex> guard(lock_);
    acceptingSamples_ = false;
}

platform::CaptureCallbacks CapturePipeline::callbacks() {
    platform::CaptureCallbacks c;
    c.data = [this](platform::AudioBuffer&& buffer) {
        queue_.async([this, b = std::move(buffer)] { handleBuffer(b); });
    };
    c.failed = [this] { reportFailure(); };
    return c;
}

void CapturePipeline::handleBuffer(const platform::AudioBuffer& buffer) {
    bool align;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!acceptingSamples_ || paused_) return;  // a pending alignment stays pending
        align = alignsNextBuffer_;
    }
    std::optional<double> alignTo;
    if (align) alignTo = clock_->elapsed();
    const WriteResult result = writer_->write(buffer, alignTo);
    // The alignment is spent only once the writer has padded for it; a buffer it skipped
    // leaves it for the next one, so the track cannot drift.
    if (align && result.alignmentApplied) {
        std::lock_guard<std::mutex> guard(lock_);
        alignsNextBuffer_ = false;
    }
    if (result.conversionError || result.storageError) return;
    if (levelHandler_) levelHandler_(result.level);
}

}  // namespace bv
