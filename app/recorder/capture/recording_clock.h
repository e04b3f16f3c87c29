#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/threads/monotonic_clock.h"

namespace bv {

// The pause-aware time line of one recording session. Runs on a monotonic clock, so changing
// the wall clock cannot shift the alignment of the tracks. Safe from any thread: every operation
// holds the clock's lock for its whole duration.
//
// A session's time line begins when the recording is asked for, not when the sources first
// deliver: a sound server may hand over one source's first sound a good while after its stream
// opened, and what the other source captured meanwhile belongs to the recording. Each source's
// first sample is placed on this time line by when it was captured.
class RecordingClock {
  public:
    explicit RecordingClock(platform::MonotonicClock& source = platform::systemMonotonicClock());

    // Starts a new time line, unpaused: at `at` of the source's time (a moment already past,
    // such as the press of Record), else now.
    void reset(std::optional<int64_t> at = std::nullopt);
    // Where the time line began, on the source's time.
    int64_t beganAt() const;
    // true starts a pause (a running pause keeps its start); false ends the running pause.
    void setPaused(bool paused);
    bool isPaused() const;
    // When the running pause began, on the source's time.
    std::optional<int64_t> pausedSince() const;
    // The parts of [from, to) of the source's time that fall in a pause, running or ended,
    // oldest first; each [begin, end), within [from, to).
    std::vector<std::pair<int64_t, int64_t>> pausesWithin(int64_t from, int64_t to) const;
    // Seconds of session time now; stands still during a pause.
    double elapsed() const;
    // Seconds of session time at `nanos` of the source's time: the pauses before it do not
    // count. A moment still to come (a monitor's sound that the output plays later) lies
    // ahead of elapsed().
    double elapsedAt(int64_t nanos) const;
    // The first moment of the source's time at which the session time reached `seconds`.
    int64_t momentAt(double seconds) const;
    // The source's time now, for stamping captured buffers.
    int64_t nowNanos() const { return source_.nowNanos(); }

  private:
    double elapsedAtLocked(int64_t nanos) const;

    platform::MonotonicClock& source_;
    mutable std::mutex lock_;
    int64_t startedAt_;
    std::optional<int64_t> pausedAt_;
    // Every ended pause of the session, [begin, end) on the source's time, oldest first: sound
    // captured during one may still be handed over after it.
    std::vector<std::pair<int64_t, int64_t>> pauses_;
};

}  // namespace bv
