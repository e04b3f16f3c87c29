#include "BrindlecastVezareMac/recorder/capture_pipeline.h"

#include <algorithm>
#include <utility>

namespace bv {

namespace {

// The buffer less its first `count` frames.
platform::AudioBuffer withoutLeadingFrames(const platform::AudioBuffer& buffer, int64_t count) {
    const platform::AudioFormat& format = *buffer.format;
    platform::AudioBuffer rest;
    rest.format = format;
    rest.frames = buffer.frames - count;
    const size_t sample = static_cast<size_t>(format.bytesPerSample());
    const size_t planes = format.interleaved ? 1 : static_cast<size_t>(format.channels);
    const size_t frameBytes = format.interleaved ? sample * format.channels : sample;
    const size_t planeBytes = static_cast<size_t>(buffer.frames) * frameBytes;
    for (size_t p = 0; p < planes; ++p) {
        const uint8_t* plane = buffer.bytes.data() + p * planeBytes;
        rest.bytes.insert(rest.bytes.end(), plane + count * frameBytes, plane + planeBytes);
    }
    return rest;
}

}  // namespace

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
        // Stamped as it arrives: a buffer that waits in the queue is still placed at the moment
        // it was captured.
        const int64_t arrivedAt = clock_->nowNanos();
        queue_.async([this, b = std::move(buffer), arrivedAt] { handleBuffer(b, arrivedAt); });
    };
    c.failed = [this] { reportFailure(); };
    return c;
}

void CapturePipeline::handleBuffer(const platform::AudioBuffer& received, int64_t arrivedAt) {
    bool align;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!acceptingSamples_ || paused_) return;  // a pending alignment stays pending
        align = alignsNextBuffer_;
    }
    if (!align || !received.readable()) {
        write(received, std::nullopt);
        return;
    }
    // The first buffer is placed on the time line at the moment its first sample was captured,
    // however late the server handed it over or the queue handled it; the rest follow it by
    // the sample clock. What was captured before the session began is no part of it.
    const int64_t rate = received.format->sampleRate;
    const int64_t began = clock_->beganAt();
    const int64_t at = capturedAt(received, arrivedAt, began);
    const int64_t early = at < began ? (began - at) * rate / 1'000'000'000 : 0;
    if (early >= received.frames) return;
    const platform::AudioBuffer part = early > 0 ? withoutLeadingFrames(received, early) : received;
    const int64_t endsAt = at + received.frames * 1'000'000'000 / rate;
    write(part, clock_->elapsedAt(endsAt));
}

int64_t CapturePipeline::capturedAt(const platform::AudioBuffer& buffer, int64_t arrivedAt,
                                    int64_t began) {
    if (buffer.capturedAt) return *buffer.capturedAt;
    // Without the source's timing, a buffer is taken to end as it arrives. A stream opened for
    // the session holds nothing from before it, so that guess never reaches back past the start.
    return std::max(began, arrivedAt - buffer.frames * 1'000'000'000 / buffer.format->sampleRate);
}

void CapturePipeline::write(const platform::AudioBuffer& buffer, std::optional<double> alignTo) {
    const WriteResult result = writer_->write(buffer, alignTo);
    // The alignment is spent only once the writer has padded for it; a buffer it skipped
    // leaves it for the next one, so the track cannot drift.
    if (alignTo && result.alignmentApplied) {
        std::lock_guard<std::mutex> guard(lock_);
        alignsNextBuffer_ = false;
    }
    if (result.conversionError || result.storageError) return;
    if (levelHandler_) levelHandler_(result.level);
}

}  // namespace bv
