#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// Cancels a delayed job. Copies share one flag; cancelling after the job ran does nothing.
// A cancelled job is guaranteed not to start if cancel() is called on the scheduler's own
// thread (the main thread) before the job's turn comes.
class TaskHandle {
  public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}

    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// How models reach the main thread and time. The application implements it over its event
// loop; tests use ManualScheduler (manual_scheduler.h) with a virtual clock.
// Contract: post() and postAfter() may be called from any thread and never block; jobs run on
// the main thread, one at a time, in the order posted (delayed jobs when due, in due order).
class Scheduler {
  public:
    using Clock = std::chrono::steady_clock;
    using Job = std::function<void()>;

    virtual ~Scheduler() = default;

    virtual void post(Job job) = 0;
    virtual TaskHandle postAfter(std::chrono::milliseconds delay, Job job) = 0;
    // Monotonic time, for durations and deadlines only.
    virtual Clock::time_point now() const = 0;
    // now() in MonotonicClock's unit: nanoseconds since the clock's fixed point.
    int64_t nowNanos() const {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch())
            .count();
    }
};

}  // namespace platform
