#pragma once

// How work handed to another thread comes back to its owner.
//
// Lifetime: a job that runs only while its owner lives. The owner keeps one as a member and
// wraps in guard() every job that reaches it later (a posted job, a timer, a callback a worker
// posts back); once the owner has gone, or ended its lifetime early, the job does nothing.
//
// Handoff<T>: one result a worker puts and the owner takes, shared between the two. The owner
// looks at it when the worker's posted job comes, or, at the end of a run, waits a bounded time
// for it.

#include "platform/threads/scheduler.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

// Threads: made, ended and destroyed on the owner's thread. A guarded job may be created on the
// owner's thread and carried by any thread, but it must run on the owner's thread: the check and
// the run are not atomic against the owner going.
class Lifetime {
  public:
    Lifetime() = default;
    ~Lifetime() = default;
    Lifetime(const Lifetime&) = delete;
    Lifetime& operator=(const Lifetime&) = delete;

    // Whether the owner a guarded job belongs to still lives; copyable, for jobs that check it
    // beside something else of theirs (a generation, say).
    class Watch {
      public:
        bool alive() const { return !token_.expired(); }

      private:
        friend class Lifetime;
        explicit Watch(std::weak_ptr<const char> token) : token_(std::move(token)) {}
        std::weak_ptr<const char> token_;
    };

    // `job` as a callable with the same arguments that does nothing once the owner has gone.
    template <typename Job>
    auto guard(Job job) const {
        return [watch = watch(), job = std::move(job)](auto&&... args) mutable {
            if (watch.alive()) job(std::forward<decltype(args)>(args)...);
        };
    }
    Watch watch() const { return Watch(token_); }

    // Guarded jobs on the scheduler.
    template <typename Job>
    void post(Scheduler& scheduler, Job job) const {
        scheduler.post(guard(std::move(job)));
    }
    template <typename Job>
    TaskHandle postAfter(Scheduler& scheduler, std::chrono::milliseconds delay, Job job) const {
        return scheduler.postAfter(delay, guard(std::move(job)));
    }

    // Drops every guarded job from now on, before the owner's destruction (a destructor that
    // still has work to do while jobs may come, say). Cannot be undone.
    void end() { token_.reset(); }

  private:
    std::shared_ptr<const char> token_ = std::make_shared<const char>(0);
};

// Threads: put() on any thread, once; the rest on the owner's thread (or any one thread).
template <typename T>
class Handoff {
  public:
    Handoff() = default;
    Handoff(const Handoff&) = delete;
    Handoff& operator=(const Handoff&) = delete;

    static std::shared_ptr<Handoff> make() { return std::make_shared<Handoff>(); }

    // The worker's result; a later put() replaces one not taken yet.
    void put(T value) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            value_ = std::move(value);
            put_ = true;
        }
        arrived_.notify_all();
    }
    // The result, when one was put and not taken yet.
    std::optional<T> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(value_, std::nullopt);
    }
    // As take(), waiting at most `wait` for a result to be put.
    std::optional<T> takeWithin(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, wait, [this] { return put_; });
        return std::exchange(value_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<T> value_;
    bool put_ = false;
};

}  // namespace platform
