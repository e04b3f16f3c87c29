#pragma once

// An event loop on a virtual clock, run by the test's own thread: time moves only in advance(),
// which runs the posted tasks and every timer that comes due on the way, in time order. Several
// services on one ManualLoop run together in virtual time. Descriptors are recorded, never
// polled: readable(fd) runs what was watched. now and post may come from other threads (a
// service's jobs on a real blocking pool); the rest belongs to the test's thread.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/base/event_loop.h"

namespace libvell::testing {

class ManualLoop : public EventLoop {
  public:
    explicit ManualLoop(Nanos start = 1'000'000'000) : now_(start) {}

    Nanos now() const override { return now_.load(); }
    void post(std::function<void()> task) override {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
    }
    bool on_loop_thread() const override { return std::this_thread::get_id() == owner_; }
    uint64_t schedule(Nanos delay, std::function<void()> fn) override {
        const uint64_t id = ++next_id_;
        timers_.emplace(std::make_pair(now_ + std::max<Nanos>(delay, 0), id), std::move(fn));
        return id;
    }
    void cancel(uint64_t timer_id) override {
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->first.second == timer_id) {
                timers_.erase(it);
                return;
            }
    }
    bool watch(int fd, std::function<void()> on_readable) override {
        watched_[fd] = std::move(on_readable);
        return true;
    }
    void unwatch(int fd) override { watched_.erase(fd); }

    // Runs the posted tasks, then moves the clock forward by `by`, running each timer at its
    // deadline (and the tasks it posts right after it).
    void advance(Nanos by) {
        run_tasks();
        const Nanos end = now_ + by;
        while (!timers_.empty() && timers_.begin()->first.first <= end) {
            auto first = timers_.begin();
            now_ = std::max(now_.load(), first->first.first);
            std::function<void()> fn = std::move(first->second);
            timers_.erase(first);
            fn();
            run_tasks();
        }
        now_ = end;
    }
    void run_tasks() {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(tasks_mutex_);
                if (tasks_.empty()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }
    void readable(int fd) {
        auto it = watched_.find(fd);
        if (it != watched_.end()) it->second();
        run_tasks();
    }
    // Runs fn on another thread, as a node's owner calls in from off its loop (a start or a stop
    // that may wait for the loop), and runs the loop's tasks meanwhile.
    void call_off_loop(const std::function<void()>& fn) {
        std::atomic<bool> done{false};
        std::thread caller([&] {
            fn();
            done = true;
        });
        while (!done.load()) {
            advance(0);
            std::this_thread::yield();
        }
        caller.join();
        advance(0);
    }
    // Runs what was watched for every descriptor that is readable now (real sockets beside the
    // virtual clock); false when none was.
    bool poll_watched() {
        std::vector<pollfd> fds;
        for (const auto& [fd, on_readable] : watched_) fds.push_back({fd, POLLIN, 0});
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return false;
        for (const pollfd& p : fds)
            if (p.revents & POLLIN) readable(p.fd);
        return true;
    }
    size_t timer_count() const { return timers_.size(); }
    bool watching(int fd) const { return watched_.count(fd) > 0; }

  private:
    std::atomic<Nanos> now_;
    uint64_t next_id_ = 0;
    std::mutex tasks_mutex_;
    std::thread::id owner_ = std::this_thread::get_id();
    std::deque<std::function<void()>> tasks_;
    std::map<std::pair<Nanos, uint64_t>, std::function<void()>> timers_;
    std::unordered_map<int, std::function<void()>> watched_;
};

}  // namespace libvell::testing
