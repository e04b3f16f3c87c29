#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/monotonic_clock.h"

namespace bv {

// The pause-aware time line of one recording session. Runs on a monotonic clock, so changing
// the wall clock cannot shift the alignment of the tracks. Safe from any thread: every operation
// holds the clock's lock for its whole duration.
class RecordingClock {
  public:
    explicit RecordingClock(platform::MonotonicClock& source = platform::systemMonotonicClock());

    // Starts a new time line at 0, running.
    void reset();
    // true starts a pause (a running pause keeps its start); false ends the running pause.
    void setPaused(bool paused);
    bool isPaused() const;
    // Seconds of session time; stands still during a pause.
    double elapsed() const;

  private:
    platform::MonotonicClock& source_;
    mutable std::mutex lock_;
    int64_t startedAt_;
    std::optional<int64_t> pausedAt_;
    int64_t pausedTotal_ = 0;
};

}  // namespace bv
