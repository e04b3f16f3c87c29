/*
 * Turns readings of a monotonic clock into session seconds, keeping finished pauses as a sum and a
 * running pause as its start.
 */
#include "BrindlecastVezareMac/recorder/recording_clock.h"

#include <algorithm>

namespace bv {

RecordingClock::RecordingClock(platform::MonotonicClock& source)
    : source_(source), startedAt_(source.nowNanos()) {}

void RecordingClock::reset(std::optional<int64_t> at) {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = source_.nowNanos();
    // A start later than now is pulled back to now, so elapsed time does not begin below zero.
    startedAt_ = at ? std::min(*at, now) : now;
    pausedAt_.reset();
    pausedTotal_ = 0;
}

int64_t RecordingClock::beganAt() const {
    std::lock_guard<std::mutex> guard(lock_);
    return startedAt_;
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

// The caller holds the lock. Started at 0 s and paused at 5 s, a reading at 8 s gives 5; resumed
// at 9 s, a reading at 12 s gives 12 - 4 = 8.
double RecordingClock::elapsedAtLocked(int64_t nanos) const {
    const int64_t end = pausedAt_ ? std::min(nanos, *pausedAt_) : nanos;
    return static_cast<double>(end - startedAt_ - pausedTotal_) / 1e9;
}

}  // namespace bv
