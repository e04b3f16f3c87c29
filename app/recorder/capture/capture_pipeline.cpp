#include "app/recorder/capture/capture_pipeline.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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
    *caughtUp_ = false;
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

void CapturePipeline::hold() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        holding_ = true;
    }
    if (platform::CaptureStream* stream = captureStream()) stream->setHeld(true);
}

bool CapturePipeline::holding() const {
    std::lock_guard<std::mutex> guard(lock_);
    return holding_;
}

void CapturePipeline::takeTrack(int64_t from, int64_t trackLag) {
    // What the server still holds of it comes at once, and from now on at the short period.
    if (platform::CaptureStream* stream = captureStream()) stream->setHeld(false);
    // On the queue, so what was kept is written before anything that arrives after it.
    queue_.async([this, from, trackLag] {
        std::optional<int64_t> origin;
        {
            std::lock_guard<std::mutex> guard(lock_);
            holding_ = false;
            endsAt_.reset();
            alignsNextBuffer_ = true;
            notBefore_ = from;
            placedLag_ = trackLag;
            origin = originLocked();
        }
        std::deque<Held> held = std::exchange(held_, {});
        for (Held& h : held) {
            if (h.silent) h.buffer.bytes.assign(h.bytes, 0);
            // Placed by the stream's steady timing, on the track's time line.
            if (origin && h.buffer.capturedAt)
                h.buffer.capturedAt =
                    *origin + h.streamFrame * kNanosPerSecond / h.buffer.format->sampleRate +
                    trackLag;
            handleBuffer(h.buffer, h.arrivedAt, h.streamFrame);
        }
    });
}

std::optional<int64_t> CapturePipeline::originLocked() const {
    if (origins_.empty()) return std::nullopt;
    std::vector<int64_t> sorted(origins_.begin(), origins_.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
}

std::optional<int64_t> CapturePipeline::trackLag() const {
    std::lock_guard<std::mutex> guard(lock_);
    const std::optional<int64_t> origin = originLocked();
    if (!origin || !lastWritten_ || rate_ <= 0) return std::nullopt;
    const auto [streamFrame, trackFrame] = *lastWritten_;
    const int64_t onTrack =
        clock_->momentAt(static_cast<double>(trackFrame) / platform::kCanonicalSampleRate);
    return onTrack - (*origin + streamFrame * kNanosPerSecond / rate_);
}

platform::CaptureCallbacks CapturePipeline::callbacks() {
    platform::CaptureCallbacks c;
    c.data = [this](platform::AudioBuffer&& buffer) {
        // Stamped as it arrives: a buffer that waits in the queue is still placed at the moment
        // it was captured.
        const int64_t arrivedAt = clock_->nowNanos();
        queue_.async([this, b = std::move(buffer), arrivedAt] { receive(b, arrivedAt); });
    };
    c.failed = [this] { reportFailure(); };
    return c;
}

void CapturePipeline::receive(const platform::AudioBuffer& received, int64_t arrivedAt) {
    int64_t streamFrame = 0;
    if (received.readable()) {
        std::lock_guard<std::mutex> guard(lock_);
        streamFrame = receivedFrames_;
        receivedFrames_ += received.frames;
        rate_ = received.format->sampleRate;
        if (received.capturedAt) {
            origins_.push_back(*received.capturedAt - streamFrame * kNanosPerSecond / rate_);
            // About the last three seconds of buffers.
            if (origins_.size() > 64) origins_.pop_front();
        }
    }
    handleBuffer(received, arrivedAt, streamFrame);
}

void CapturePipeline::handleBuffer(const platform::AudioBuffer& received, int64_t arrivedAt,
                                   int64_t streamFrame) {
    bool align, paused, holding;
    std::optional<int64_t> endsAt, notBefore, placedAt;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!acceptingSamples_) return;
        align = alignsNextBuffer_;
        endsAt = endsAt_;
        paused = paused_;
        holding = holding_;
        notBefore = notBefore_;
        if (align && placedLag_ && received.readable() && received.capturedAt)
            if (const std::optional<int64_t> origin = originLocked())
                placedAt = *origin + streamFrame * kNanosPerSecond / received.format->sampleRate +
                           *placedLag_;
    }
    if (holding) {
        keep(received, arrivedAt, streamFrame);
        return;
    }
    // Sound that the source put a time on is kept or left out by when it was captured, however
    // late the server hands it over: what was captured before a pause still counts once the
    // pause has begun, and what was captured during one does not once it has ended. Sound
    // without that timing is judged as it arrives.
    const bool timed = received.readable() && received.capturedAt.has_value();
    if (paused && !timed) return;  // a pending alignment stays pending
    if (!received.readable() || (!timed && !align && !endsAt)) {
        write(received, std::nullopt, !endsAt, streamFrame + received.frames);
        return;
    }
    const int64_t rate = received.format->sampleRate;
    const int64_t frames = received.frames;
    const int64_t began = clock_->beganAt();
    const int64_t at = placedAt.value_or(capturedAt(received, arrivedAt, began));
    const int64_t start = std::max(began, notBefore.value_or(began));
    // Frame i was captured at `at` + i / rate; the first one captured at `moment` or later:
    auto frameFrom = [&](int64_t moment) {
        if (moment <= at) return int64_t{0};
        return std::min(frames, ((moment - at) * rate + kNanosPerSecond - 1) / kNanosPerSecond);
    };
    // The first buffer is placed on the time line at the moment its first sample was captured,
    // however late the server handed it over or the queue handled it; the rest follow it by
    // the sample clock. What was captured before the session began is no part of it, nor, at
    // the end of a recording, what was captured after its last moment.
    int64_t from =
        align && at < start ? std::min(frames, (start - at) * rate / kNanosPerSecond) : 0;
    const int64_t to = endsAt ? frameFrom(*endsAt) : frames;
    std::vector<std::pair<int64_t, int64_t>> kept;  // frames [first, end), in order
    if (timed) {
        const int64_t endsOnClock = at + frames * kNanosPerSecond / rate;
        for (const auto& [pausedFrom, pausedTo] : clock_->pausesWithin(at, endsOnClock)) {
            const int64_t cut = std::min(frameFrom(pausedFrom), to);
            if (from < cut) kept.emplace_back(from, cut);
            from = std::max(from, frameFrom(pausedTo));
        }
    }
    if (from < to) kept.emplace_back(from, to);
    for (const auto& [first, end] : kept) {
        platform::AudioBuffer cut;
        if (first > 0 || end < frames) cut = framesOf(received, first, end);
        std::optional<double> alignTo;
        if (align) alignTo = clock_->elapsedAt(at + end * kNanosPerSecond / rate);
        // Meters rest once the recording has ended or while it is paused.
        write(first > 0 || end < frames ? cut : received, alignTo, !endsAt && !paused,
              streamFrame + end);
        if (align) align = alignsNextBuffer();
    }
}

void CapturePipeline::keep(const platform::AudioBuffer& buffer, int64_t arrivedAt,
                           int64_t streamFrame) {
    if (!buffer.readable()) return;
    // An output that plays nothing gives exact zeros: kept as their length only, never copied.
    const std::vector<uint8_t>& bytes = buffer.bytes;
    const bool silent =
        bytes.empty() ||
        (bytes.front() == 0 && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
    if (silent) {
        platform::AudioBuffer length;
        length.format = buffer.format;
        length.frames = buffer.frames;
        length.capturedAt = buffer.capturedAt;
        held_.push_back({std::move(length), arrivedAt, streamFrame, true, bytes.size()});
    } else {
        held_.push_back({buffer, arrivedAt, streamFrame, false, bytes.size()});
    }
    auto endOf = [](const Held& h) {
        return h.buffer.capturedAt.value_or(h.arrivedAt) +
               h.buffer.frames * kNanosPerSecond / h.buffer.format->sampleRate;
    };
    const int64_t newest = endOf(held_.back());
    while (held_.size() > 1 && endOf(held_.front()) < newest - kHeldNanos) held_.pop_front();
}

int64_t CapturePipeline::capturedAt(const platform::AudioBuffer& buffer, int64_t arrivedAt,
                                    int64_t began) {
    if (buffer.capturedAt) return *buffer.capturedAt;
    // Without the source's timing, a buffer is taken to end as it arrives. A stream opened for
    // the session holds nothing from before it, so that guess never reaches back past the start.
    return std::max(began, arrivedAt - buffer.frames * kNanosPerSecond / buffer.format->sampleRate);
}

void CapturePipeline::write(const platform::AudioBuffer& buffer, std::optional<double> alignTo,
                            bool metered, int64_t streamFrameEnd) {
    const WriteResult result = writer_->write(buffer, alignTo);
    if (!result.conversionError && !result.storageError && buffer.readable()) {
        const int64_t trackFrame = writer_->framesWritten();
        std::lock_guard<std::mutex> guard(lock_);
        lastWritten_ = {streamFrameEnd, trackFrame};
    }
    // The alignment is spent only once the writer has padded for it; a buffer it skipped
    // leaves it for the next one, so the track cannot drift.
    if (alignTo && result.alignmentApplied) {
        std::lock_guard<std::mutex> guard(lock_);
        alignsNextBuffer_ = false;
        placedLag_.reset();
    }
    if (result.conversionError || result.storageError) return;
    // Once the recording has ended its meters rest, whatever is still written.
    if (metered && levelHandler_) levelHandler_(result.level);
}

}  // namespace bv
