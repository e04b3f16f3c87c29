#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "p2p/base/monotonic_clock.h"
#include "p2p/base/wake_socket.h"

namespace libvell {

// The worker thread of a port-mapping client: start and stop, the stop flag its steps check, a
// nudge that ends its wait between passes, and the wake socket that ends its network waits.
class MappingWorker {
  public:
    MappingWorker() = default;
    ~MappingWorker() { stop(); }
    MappingWorker(const MappingWorker&) = delete;
    MappingWorker& operator=(const MappingWorker&) = delete;

    // Runs `loop` on a new thread; false when already running. The wake byte of an earlier stop
    // is drained first, so it cannot end the new worker's waits.
    bool start(std::function<void()> loop);
    // As start, without a thread: the owner runs its steps elsewhere (the node's blocking pool)
    // and uses the stop flag and the wake socket all the same.
    bool begin();
    // Wakes every wait and joins the worker; a second call does nothing.
    void stop();
    // Ends the current wait between passes early, while running.
    void nudge();
    // Waits until `deadline` (monotonic), a nudge or stop.
    void wait_until(Nanos deadline);
    // The loop gave up by itself: the client no longer counts as running.
    void ended() { running_ = false; }

    bool stop_requested() const { return stop_requested_; }
    bool running() const { return running_; }
    int wake_fd() const { return wake_socket_.fd(); }

  private:
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::mutex wake_mutex_;
    std::condition_variable wake_cv_;
    bool wake_pending_ = false;
    WakeSocket wake_socket_;
    std::thread thread_;
};

}  // namespace libvell
