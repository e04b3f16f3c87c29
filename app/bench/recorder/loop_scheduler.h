#pragma once

// A main thread of our own for the recorder benchmarks, as the application's event loop would
// be: jobs run in time order on one thread; call() runs one there and waits for its result.

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/threads/scheduler.h"

namespace bv::bench {

class LoopScheduler final : public platform::Scheduler {
  public:
    LoopScheduler() : thread_([this] { run(); }) {}
    ~LoopScheduler() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(Job job) override { postAt(now(), std::move(job)); }
    platform::TaskHandle postAfter(std::chrono::milliseconds delay, Job job) override {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        postAt(now() + delay, [flag, job = std::move(job)] {
            if (!flag->load()) job();
        });
        return platform::TaskHandle(flag);
    }
    Clock::time_point now() const override { return Clock::now(); }

    // The CPU time the loop's thread has used so far, in seconds.
    double threadCpuSeconds() {
        clockid_t clock;
        timespec used{};
        if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 ||
            clock_gettime(clock, &used) != 0)
            return 0;
        return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
    }

    // Runs `job` on the loop and waits for it.
    template <typename F>
    auto call(F job) {
        std::packaged_task<decltype(job())()> task(std::move(job));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

  private:
    void postAt(Clock::time_point when, Job job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.emplace(std::make_pair(when, sequence_++), std::move(job));
        }
        wake_.notify_all();
    }
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ending_) {
            if (jobs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto first = jobs_.begin();
            if (first->first.first > Clock::now()) {
                wake_.wait_until(lock, first->first.first);
                continue;
            }
            Job job = std::move(first->second);
            jobs_.erase(first);
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<Clock::time_point, uint64_t>, Job> jobs_;
    uint64_t sequence_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace bv::bench
