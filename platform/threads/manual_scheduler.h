#pragma once

#include "platform/threads/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace platform {

// A scheduler for tests: jobs run only when the test says so, and time moves only by
// advance(). Thread-safe to post to; run jobs from the test's thread.
class ManualScheduler final : public Scheduler {
  public:
    void post(Job job) override {
        {
            std::lock_guard lock(mutex_);
            ready_.push_back(std::move(job));
        }
        posted_.notify_all();
    }

    TaskHandle postAfter(std::chrono::milliseconds delay, Job job) override {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        timers_.emplace(std::make_pair(now_ + delay, sequence_++), Timer{std::move(job), flag});
        return TaskHandle(flag);
    }

    Clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }

    // Runs posted jobs (and those they post) until none is left. Returns how many ran.
    size_t runPending() {
        size_t count = 0;
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (ready_.empty()) return count;
                job = std::move(ready_.front());
                ready_.pop_front();
            }
            job();
            ++count;
        }
    }

    // Moves the clock forward, running every delayed job that falls due, in due order, each at
    // its own due time, and the jobs posted meanwhile.
    void advance(std::chrono::milliseconds by) {
        Clock::time_point target;
        {
            std::lock_guard lock(mutex_);
            target = now_ + by;
        }
        runPending();
        for (;;) {
            Timer timer;
            {
                std::lock_guard lock(mutex_);
                if (timers_.empty() || timers_.begin()->first.first > target) {
                    now_ = target;
                    break;
                }
                auto it = timers_.begin();
                // A job that fell due while the thread was held runs late, at the time it is.
                now_ = std::max(now_, it->first.first);
                timer = std::move(it->second);
                timers_.erase(it);
            }
            if (!timer.cancelled->load()) timer.job();
            runPending();
        }
        runPending();
    }

    // Moves the clock forward with nothing run, as a main thread held by other work sees it:
    // what fell due meanwhile runs late, at the next advance().
    void stall(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

    size_t pendingCount() const {
        std::lock_guard lock(mutex_);
        return ready_.size();
    }

    // Runs as the application's main loop would, its clock in step with real time, until `done`
    // holds or `limit` of real time has passed. Between turns it waits for a job posted from
    // another thread or for the next timer's due time (at most `longestIdle`, for a `done` that
    // other threads change without posting). For tests that drive real sockets and threads.
    template <typename Done>
    bool runInRealTimeUntil(Done done, std::chrono::steady_clock::duration limit,
                            std::chrono::milliseconds longestIdle = std::chrono::milliseconds(20)) {
        const auto start = std::chrono::steady_clock::now();
        auto last = start;
        for (;;) {
            const auto real = std::chrono::steady_clock::now();
            const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(real - last);
            last += step;
            advance(step);
            if (done()) return true;
            if (real - start >= limit) return false;
            std::unique_lock lock(mutex_);
            auto idle = longestIdle;
            if (!timers_.empty())
                idle = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      timers_.begin()->first.first - now_),
                                  std::chrono::milliseconds(1), longestIdle);
            posted_.wait_for(lock, idle, [&] { return !ready_.empty(); });
        }
    }

  private:
    struct Timer {
        Job job;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    Clock::time_point now_{};
    uint64_t sequence_ = 0;
    std::deque<Job> ready_;
    std::map<std::pair<Clock::time_point, uint64_t>, Timer> timers_;
};

}  // namespace platform
