#include "BrindlecastVezareMac/recorder/capture_pipeline.h"

#include <algorithm>
#include <utility>

namespace bv {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Frames [from, to) of the buffer, captured `from` frames after its first.
platform::AudioBuffer framesOf(const platform::AudioBuffer& buffer, int64_t from, int64_t to) {
    const platform::AudioFormat& format = *buffer.format;
    platform::AudioBuffer part;
    part.format = format;
    part.frames = to - from;
    if (buffer.capturedAt)
        part.capturedAt = *buffer.capturedAt + from * kNanosPerSecond / format.sampleRate;
    const size_t sample = static_cast<size_t>(format.bytesPerSample());
    const size_t planes = format.interleaved ? 1 : static_cast<size_t>(format.channels);
    const size_t frameBytes = format.interleaved ? sample * format.channels : sample;
    const size_t planeBytes = static_cast<size_t>(buffer.frames) * frameBytes;
    for (size_t p = 0; p < planes; ++p) {
        const uint8_t* plane = buffer.bytes.data() + p * planeBytes;
        part.bytes.insert(part.bytes.end(), plane + from * frameBytes, plane + to * frameBytes);
    }
    return part;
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

void CapturePipeline::endAt(int64_t moment) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        endsAt_ = moment;
    }
    platform::CaptureStream* stream = captureStream();
    if (!stream) {
        *caughtUp_ = true;
        return;
    }
    stream->deliverUntil(moment, [caughtUp = caughtUp_] { *caughtUp = true; });
}

bool CapturePipeline::caughtUp() const {
    return *caughtUp_;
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
    std::optional<int64_t> endsAt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!acceptingSamples_ || paused_) return;  // a pending alignment stays pending
        align = alignsNextBuffer_;
        endsAt = endsAt_;
    }
    if (!received.readable() || (!align && !endsAt)) {
        write(received, std::nullopt, !endsAt);
        return;
    }
    const int64_t rate = received.format->sampleRate;
    const int64_t began = clock_->beganAt();
    const int64_t at = capturedAt(received, arrivedAt, began);
    // At the end of a recording, what was captured after its last moment is not the call's.
    platform::AudioBuffer cut;
    const platform::AudioBuffer* buffer = &received;
    if (endsAt && *endsAt - at < received.frames * kNanosPerSecond / rate) {
        if (*endsAt <= at) return;
        // Frame i was captured at `at` + i / rate: those before the end are kept.
        const int64_t before = ((*endsAt - at) * rate + kNanosPerSecond - 1) / kNanosPerSecond;
        if (before < received.frames) {
            cut = framesOf(received, 0, before);
            buffer = &cut;
        }
    }
    if (!align) {
        write(*buffer, std::nullopt, !endsAt);
        return;
    }
    // The first buffer is placed on the time line at the moment its first sample was captured,
    // however late the server handed it over or the queue handled it; the rest follow it by
    // the sample clock. What was captured before the session began is no part of it.
    const int64_t early = at < began ? (began - at) * rate / kNanosPerSecond : 0;
    if (early >= buffer->frames) return;
    const platform::AudioBuffer part =
        early > 0 ? framesOf(*buffer, early, buffer->frames) : *buffer;
    const int64_t endsOnClock = at + buffer->frames * kNanosPerSecond / rate;
    write(part, clock_->elapsedAt(endsOnClock), !endsAt);
}

int64_t CapturePipeline::capturedAt(const platform::AudioBuffer& buffer, int64_t arrivedAt,
                                    int64_t began) {
    if (buffer.capturedAt) return *buffer.capturedAt;
    // Without the source's timing, a buffer is taken to end as it arrives. A stream opened for
    // the session holds nothing from before it, so that guess never reaches back past the start.
    return std::max(began, arrivedAt - buffer.frames * kNanosPerSecond / buffer.format->sampleRate);
}

void CapturePipeline::write(const platform::AudioBuffer& buffer, std::optional<double> alignTo,
                            bool metered) {
    const WriteResult result = writer_->write(buffer, alignTo);
    // The alignment is spent only once the writer has padded for it; a buffer it skipped
    // leaves it for the next one, so the track cannot drift.
    if (alignTo && result.alignmentApplied) {
        std::lock_guard<std::mutex> guard(lock_);
        alignsNextBuffer_ = false;
    }
    if (result.conversionError || result.storageError) return;
    // Once the recording has ended its meters rest, whatever is still written.
    if (metered && levelHandler_) levelHandler_(result.level);
}

}  // namespace bv
