#pragma once

// An event loop on a thread of its own, for a part used without a node: a network monitor or a
// DHT client on their own in a test or a tool. In a node such parts run on a reactor instead.
//
// Threads: start and stop on the owner's thread, never on the loop (stop joins it); the
// EventLoop members as that interface says. Tasks posted while stopped run after the next start;
// stop runs the tasks posted before it and forgets timers and watched descriptors.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/base/event_loop.h"
#include "p2p/base/io_poller.h"

namespace libvell {

class LoopThread : public EventLoop {
  public:
    // The thread's name (at most 15 characters); an empty clock reads the monotonic one.
    explicit LoopThread(std::string name, Clock clock = {});
    ~LoopThread() override;
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    bool start();
    void stop();
    bool running() const { return running_.load(); }

    Nanos now() const override { return read_clock(clock_); }
    void post(std::function<void()> task) override;
    bool on_loop_thread() const override;
    uint64_t schedule(Nanos delay, std::function<void()> fn) override;
    void cancel(uint64_t timer_id) override;
    bool watch(int fd, std::function<void()> on_readable) override;
    void unwatch(int fd) override;

  private:
    void run();
    void run_tasks();
    void run_due_timers();
    int wait_ms() const;

    const std::string name_;
    Clock clock_;
    std::unique_ptr<IOPoller> poller_;
    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> loop_id_{};

    std::mutex task_mutex_;
    std::vector<std::function<void()>> tasks_;

    // Loop thread only.
    uint64_t next_timer_ = 0;
    std::map<std::pair<Nanos, uint64_t>, std::function<void()>> timers_;
    std::unordered_map<uint64_t, Nanos> timer_deadlines_;
    std::unordered_map<int, std::function<void()>> watched_;
};

}  // namespace libvell
