#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace platform {

// A time line that never jumps: durations, alignment and retry periods are measured on it, so a
// change of the wall clock cannot move them. Safe from any thread.
class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    // Nanoseconds since an arbitrary fixed point.
    virtual int64_t nowNanos() const = 0;
    // Blocks the calling thread for `nanos` of this clock's time.
    virtual void sleepFor(int64_t nanos) = 0;

    double nowSeconds() const { return static_cast<double>(nowNanos()) / 1e9; }
};

// CLOCK_MONOTONIC through std::chrono::steady_clock.
MonotonicClock& systemMonotonicClock();

// A virtual clock for tests: time moves only by advance(); sleepers wake when it passes their
// deadline.
class FakeMonotonicClock final : public MonotonicClock {
  public:
    int64_t nowNanos() const override;
    void sleepFor(int64_t nanos) override;

    void advance(int64_t nanos);
    void advanceSeconds(double seconds) { advance(static_cast<int64_t>(seconds * 1e9)); }
    // Waits (real time, up to `timeoutMillis`) until at least `count` threads sleep on this clock.
    bool waitForSleepers(int count, int timeoutMillis = 5000);
    int sleepers() const;
    // How many sleeps have begun so far: a sleeper that woke and slept again counts twice.
    int sleepsBegun() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int64_t now_ = 1'000'000'000;
    int sleepers_ = 0;
    int sleepsBegun_ = 0;
};

}  // namespace platform
