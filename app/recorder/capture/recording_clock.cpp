/*
 * Keeps a recording's time line, in which pauses take no time, and converts between it and the
 * source's nanoseconds. Finished pauses are stored oldest first and a running one only by its
 * start, so the calculations treat the two separately. lock_ guards this state.
 */
#include "app/recorder/capture/recording_clock.h"

#include <algorithm>

namespace bv {

RecordingClock::RecordingClock(platform::MonotonicClock& source)
    : source_(source), startedAt_(source.nowNanos()) {}

void RecordingClock::reset(std::optional<int64_t> at) {
    std::lock_guard<std::mutex> guard(lock_);
    const int64_t now = source_.nowNanos();
    // A start in the future is cut to now, so elapsed time does not begin negative.
    startedAt_ = at ? std::min(*at, now) : now;
    pausedAt_.reset();
    pauses_.clear();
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
        const int64_t now = source_.nowNanos();
        if (now > *pausedAt_) pauses_.emplace_back(*pausedAt_, now);
        pausedAt_.reset();
    }
}

bool RecordingClock::isPaused() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pausedAt_.has_value();
}

std::optional<int64_t> RecordingClock::pausedSince() const {
    std::lock_guard<std::mutex> guard(lock_);
    return pausedAt_;
}

std::vector<std::pair<int64_t, int64_t>> RecordingClock::pausesWithin(int64_t from,
                                                                      int64_t to) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::pair<int64_t, int64_t>> within;
    auto add = [&](int64_t begin, int64_t end) {
        begin = std::max(begin, from);
        end = std::min(end, to);
        if (begin < end) within.emplace_back(begin, end);
    };
    for (const auto& [begin, end] : pauses_) add(begin, end);
    // The running pause has no end yet, so it is taken to last until `to`.
    if (pausedAt_) add(*pausedAt_, to);
    return within;
}

double RecordingClock::elapsed() const {
    std::lock_guard<std::mutex> guard(lock_);
    return elapsedAtLocked(source_.nowNanos());
}

double RecordingClock::elapsedAt(int64_t nanos) const {
    std::lock_guard<std::mutex> guard(lock_);
    return elapsedAtLocked(nanos);
}

int64_t RecordingClock::momentAt(double seconds) const {
    std::lock_guard<std::mutex> guard(lock_);
    // Pauses are walked oldest first, each compared with the moment as already shifted. With a
    // start at 0 and a pause from 10 s to 15 s, 12 recorded seconds give 12 s, then 17 s;
    // elapsedAt turns that back into 12.
    int64_t moment = startedAt_ + static_cast<int64_t>(seconds * 1e9);
    // Each pause that began before it pushes it later by its length.
    for (const auto& [begin, end] : pauses_)
        if (begin < moment) moment += end - begin;
    // Recorded time has not got past the start of a running pause.
    if (pausedAt_ && *pausedAt_ < moment) moment = *pausedAt_;
    return moment;
}

// The caller must hold lock_, since a std::mutex cannot be locked twice by one thread.
double RecordingClock::elapsedAtLocked(int64_t nanos) const {
    int64_t paused = 0;
    for (const auto& [begin, end] : pauses_)
        if (nanos > begin) paused += std::min(nanos, end) - begin;
    if (pausedAt_ && nanos > *pausedAt_) paused += nanos - *pausedAt_;
    return static_cast<double>(nanos - startedAt_ - paused) / 1e9;
}

}  // namespace bv
