#pragma once

// How work handed to another thread comes back to its owner.
//
// Lifetime: a job that runs only while its owner lives. The owner keeps one as a member and
// wraps in guard() every job that reaches it later (a posted job, a timer, a callback a worker
// posts back); once the owner has gone, or ended its lifetime early, the job does nothing.
//
// Work<T>: a job run on a worker whose result comes back to the owner's thread exactly once (to
// its `done` while the owner lives, else to its cleanup), or is waited for, a bounded time, at
// the end of a run. The one-result hand-backs go through it; workers that report more than once
// (the library's measuring workers, an export's progress, the sound devices' probe) post jobs of
// their own, guarded by the owner's Lifetime.
//
// WorkPlace: where an owner's works run and come back to, held by the owner.
//
// Handoff<T>: the one result a worker puts and the owner takes, inside a Work.

#include "platform/threads/scheduler.h"
#include "platform/threads/task_runner.h"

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

    // The worker's result.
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

// How a result in already when the runner returns is handed over: posted, on a later turn of
// the owner's thread, so that done never runs inside the call that asked for the work; or at
// once, for an owner that looks at its state right after asking (a ledger read at once is in).
enum class HandOver { posted, atOnce };

// The runner an owner's jobs run on, the scheduler of its thread and its lifetime, all the
// owner's own: it holds them, and this beside them, for every Work it starts. The scheduler
// outlives every job started here, since the worker posts the result to it through this
// reference; the runner is read when a work starts, so an owner may choose it after making this.
struct WorkPlace {
    const BackgroundRunner& runner;
    Scheduler& mainThread;
    const Lifetime& owner;
};

// Work<T>: one job run on a worker, whose result comes back to the owner that asked for it.
//
// start() hands the job to the runner; once it has run, its result is posted to the owner's
// scheduler and handed to exactly one of:
//  - done(result), on the owner's thread, while the owner's Lifetime lives;
//  - cleanup(result), on the owner's thread as well, when the owner has gone (or ended its
//    lifetime) or the work was dropped: for a result that holds something to undo (files
//    written, a staging folder). Without one, such a result is just destroyed;
//  - nobody, when takeWithin() took it.
// A result in already when the runner returns (a runner that runs each job at once, or a worker
// that was quick) goes through the scheduler like any other, on a later turn; asked so
// (HandOver::atOnce), it is handed over before start() returns, so done may run inside start().
// At the end of a run the owner may wait a bounded time for the result instead (takeWithin());
// one taken so is not handed over again, and one that does not come in time still goes to done
// or cleanup when it comes.
//
// Threads: start(), takeWithin(), drop(), pending() and the handle's destruction on the owner's
// thread, the scheduler's; the job on the runner's worker. The handle may go before the result
// comes: that cancels nothing.
template <typename T>
class Work {
  public:
    using Job = std::function<T()>;
    using Done = std::function<void(T)>;

    Work() = default;
    Work(Work&&) noexcept = default;
    Work& operator=(Work&&) noexcept = default;
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    // Runs `job` on the place's runner; the result goes to `done` while the place's owner lives.
    // A work of this handle not handed over yet is dropped first.
    void start(const WorkPlace& at, Job job, Done done, HandOver handOver = HandOver::posted) {
        start(at, std::move(job), std::move(done), Done(), handOver);
    }
    // As above, with `cleanup` for a result whose owner has gone (or that was dropped).
    void start(const WorkPlace& at, Job job, Done done, Done cleanup,
               HandOver handOver = HandOver::posted) {
        drop();
        auto state = std::make_shared<State>(at.owner.watch(), std::move(done), std::move(cleanup));
        state_ = state;  // before the runner: done may start the next work of this handle
        at.runner([state, job = std::move(job), &mainThread = at.mainThread] {
            state->result.put(job());
            mainThread.post([state] { state->handOver(); });
        });
        if (handOver == HandOver::atOnce) state->handOver();
    }
    // As start(), for a work nobody waits for.
    static void run(const WorkPlace& at, Job job, Done done, HandOver handOver = HandOver::posted) {
        Work().start(at, std::move(job), std::move(done), handOver);
    }
    static void run(const WorkPlace& at, Job job, Done done, Done cleanup,
                    HandOver handOver = HandOver::posted) {
        Work().start(at, std::move(job), std::move(done), std::move(cleanup), handOver);
    }

    // Started, and its result neither handed over, taken nor dropped.
    bool pending() const { return state_ && state_->fate == Fate::waiting; }

    // The result, waiting at most `wait` for the worker to give it, unless it was handed over,
    // taken or dropped already (then nothing, at once).
    std::optional<T> takeWithin(std::chrono::milliseconds wait) {
        if (!pending()) return std::nullopt;
        std::optional<T> value = state_->result.takeWithin(wait);
        if (value) state_->end();
        return value;
    }
    std::optional<T> take() { return takeWithin(std::chrono::milliseconds(0)); }

    // The result is no longer wanted: it goes to cleanup, now if it is in already.
    void drop() {
        if (!pending()) return;
        state_->fate = Fate::dropped;
        state_->done = nullptr;
        state_->handOver();
    }

  private:
    enum class Fate { waiting, dropped, over };
    struct State {
        State(Lifetime::Watch watch, Done done, Done cleanup)
            : owner(std::move(watch)), done(std::move(done)), cleanup(std::move(cleanup)) {}

        // On the owner's thread.
        void handOver() {
            if (fate == Fate::over) return;
            std::optional<T> value = result.take();
            if (!value) return;
            const bool wanted = fate == Fate::waiting && owner.alive();
            Done to = wanted ? std::move(done) : std::move(cleanup);
            end();
            if (to) to(std::move(*value));
        }
        // What the callbacks hold goes with them.
        void end() {
            fate = Fate::over;
            done = nullptr;
            cleanup = nullptr;
        }

        Handoff<T> result;  // the worker puts, the owner takes
        Lifetime::Watch owner;
        // The owner's thread's alone.
        Done done;
        Done cleanup;
        Fate fate = Fate::waiting;
    };

    std::shared_ptr<State> state_;
};

}  // namespace platform
