#include "BrindlecastVezareMac/recorder/recording_clock.h"

#include <algorithm>

namespace bv {

RecordingClock::RecordingClock(platform::MonotonicClock& source)
    : source_(source), startedAt_(source.nowNanos()) {}

void RecordingClock::reset(uint32_t sources) {
    std::lock_guard<std::mutex> guard(lock_);
    startedAt_ = source_.nowNanos();
    begun_ = sources == 0;
    leavesOutEarlier_ = false;
    awaited_ = sources;
    reported_ = 0;
    latestFirst_ = startedAt_;
    pausedAt_.reset();
    pausedTotal_ = 0;
}

void RecordingClock::firstSample(Source source, int64_t nanos) {
    std::lock_guard<std::mutex> guard(lock_);
    if (begun_ || pausedAt_ || (reported_ & source)) return;
    latestFirst_ = reported_ ? std::max(latestFirst_, nanos) : nanos;
    reported_ |= source;
    // Nothing awaited (no longer): the first report begins the time line.
    if ((reported_ & awaited_) == awaited_) beginAtLocked(latestFirst_, awaited_ != 0);
}

void RecordingClock::stopWaiting() {
    std::lock_guard<std::mutex> guard(lock_);
    if (begun_) return;
    if (reported_)
        beginAtLocked(source_.nowNanos(), true);
    else
        awaited_ = 0;
}

void RecordingClock::beginAtLocked(int64_t nanos, bool leavesOutEarlier) {
    begun_ = true;
    leavesOutEarlier_ = leavesOutEarlier;
    startedAt_ = nanos;
    // A pause that ended before the time line began took nothing from it.
    pausedTotal_ = 0;
    begunChanged_.notify_all();
}

bool RecordingClock::hasBegun() const {
    std::lock_guard<std::mutex> guard(lock_);
    return begun_;
}

bool RecordingClock::waitUntilBegun(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock_);
    return begunChanged_.wait_for(guard, timeout, [this] { return begun_; });
}

int64_t RecordingClock::beganAt() const {
    std::lock_guard<std::mutex> guard(lock_);
    return startedAt_;
}

bool RecordingClock::leavesOutEarlierSamples() const {
    std::lock_guard<std::mutex> guard(lock_);
    return leavesOutEarlier_;
}

void RecordingClock::setPaused(bool paused) {
    std::lock_guard<std::mutex> guard(lock_);
    if (paused) {
        if (!pausedAt_) pausedAt_ = source_.nowNanos();
    } else if (pausedAt_) {
        pausedTotal_ += source_.nowNanos() - *pausedAt_;
        pausedAt_.reset();
    }
}

bool RecordingClock::isPaused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pausedAt_.has_value();
}

double RecordingClock::elapsed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return elapsedAtLocked(source_.nowNanos());
}

double RecordingClock::elapsedAt(int64_t nanos) const {
    std::lock_guard<std::mutex> guard(lock_);
    return elapsedAtLocked(nanos);
}

double RecordingClock::elapsedAtLocked(int64_t nanos) const {
    if (!begun_) return 0;
    const int64_t end = pausedAt_ ? std::min(nanos, *pausedAt_) : nanos;
    return static_cast<double>(end - startedAt_ - pausedTotal_) / 1e9;
}

}  // namespace bv
