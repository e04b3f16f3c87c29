#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/monotonic_clock.h"

namespace bv {

// The pause-aware time line of one recording session. Runs on a monotonic clock, so changing
// the wall clock cannot shift the alignment of the tracks. Safe from any thread: every operation
// holds the clock's lock for its whole duration.
//
// A session's time line begins once each of its sources has captured its first sample, at the
// latest of those first samples, not when the sources were asked to start: a sound server may
// hand over the first sound a good while after a stream opened, one source later than the
// other, and a time line begun earlier would put that wait, as silence, at the head of a track.
class RecordingClock {
  public:
    // The sources a session may wait for, as bits.
    enum Source : uint32_t { microphone = 1, computerAudio = 2 };

    explicit RecordingClock(platform::MonotonicClock& source = platform::systemMonotonicClock());

    // Starts a new time line that begins when every source in `sources` has reported its first
    // sample (firstSample) or begin() is called; until then it stands at 0.
    void reset(uint32_t sources);
    // `source`'s first captured sample was taken at `nanos` (on the source's time). Once every
    // awaited source has reported, the time line begins at the latest of their first samples.
    // Reports while paused, after the beginning, or twice for one source change nothing.
    void firstSample(Source source, int64_t nanos);
    // Waits no longer for the sources still missing: a time line one source has already
    // reported for begins now (that source's earlier samples stay out, as they did while it
    // waited); otherwise the first source to report begins it.
    void stopWaiting();
    bool hasBegun() const;
    // Waits, in real time and at most `timeout`, until the time line has begun; true when it has.
    bool waitUntilBegun(std::chrono::milliseconds timeout) const;
    // Where the time line began, on the source's time; meaningful once it has begun.
    int64_t beganAt() const;
    // Whether samples captured before beganAt() are left out: they are when the time line began
    // after waiting for its sources; a time line begun by whichever source came first, once no
    // source was awaited, takes the others' first buffers whole.
    bool leavesOutEarlierSamples() const;
    // true starts a pause (a running pause keeps its start); false ends the running pause.
    void setPaused(bool paused);
    bool isPaused() const;
    // Seconds of session time now; stands still during a pause.
    double elapsed() const;
    // Seconds of session time at `nanos` of the source's time, which lies no later than now.
    double elapsedAt(int64_t nanos) const;
    // The source's time now, for stamping captured buffers.
    int64_t nowNanos() const { return source_.nowNanos(); }

  private:
    void beginAtLocked(int64_t nanos, bool leavesOutEarlier);
    double elapsedAtLocked(int64_t nanos) const;

    platform::MonotonicClock& source_;
    mutable std::mutex lock_;
    mutable std::condition_variable begunChanged_;
    int64_t startedAt_;
    bool begun_ = true;
    bool leavesOutEarlier_ = false;
    uint32_t awaited_ = 0;
    uint32_t reported_ = 0;
    int64_t latestFirst_ = 0;
    std::optional<int64_t> pausedAt_;
    int64_t pausedTotal_ = 0;
};

}  // namespace bv
