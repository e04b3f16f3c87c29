/*
 * Provides the real clock, on steady_clock, and a virtual one that moves only when told. In the
 * virtual clock one mutex guards the time and both counters, and one condition variable serves the
 * sleepers as well as waitForSleepers(). A test waits for its sleepers before it advances, so that
 * their deadlines count from the old time.
 */
#include "platform/threads/monotonic_clock.h"

#include <chrono>
#include <thread>

namespace platform {
namespace {

class SteadyClock final : public MonotonicClock {
  public:
    int64_t nowNanos() const override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void sleepFor(int64_t nanos) override {
        if (nanos > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(nanos));
    }
};

}  // namespace

MonotonicClock& systemMonotonicClock() {
    static SteadyClock clock;
    return clock;
}

int64_t FakeMonotonicClock::nowNanos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void FakeMonotonicClock::sleepFor(int64_t nanos) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Fixed at the start, so advances add up: from 1000, a sleep of 500 ends after two advances of
    // 250.
    const int64_t deadline = now_ + nanos;
    ++sleepers_;
    ++sleepsBegun_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline; });
    // Runs only when the woken thread holds the mutex again, so sleepers() may still count it just
    // after advance().
    --sleepers_;
    changed_.notify_all();
}

void FakeMonotonicClock::advance(int64_t nanos) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += nanos;
    changed_.notify_all();
}

bool FakeMonotonicClock::waitForSleepers(int count, int timeoutMillis) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases the mutex, which lets sleepers register; false means the time ran out
    // first.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMillis),
                             [&] { return sleepers_ >= count; });
}

int FakeMonotonicClock::sleepers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepers_;
}

int FakeMonotonicClock::sleepsBegun() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepsBegun_;
}

}  // namespace platform
