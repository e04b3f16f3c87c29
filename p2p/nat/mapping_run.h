#pragma once

#include <atomic>

#include "p2p/base/wake_socket.h"

namespace libvell {

// One run of a port-mapping client, whose steps run as jobs on a blocking pool: whether it runs,
// the stop flag its steps check, and the wake socket that ends their network waits at once.
class MappingRun {
  public:
    MappingRun() = default;
    MappingRun(const MappingRun&) = delete;
    MappingRun& operator=(const MappingRun&) = delete;

    // Begins a run; false when one runs. The wake byte of an earlier stop is drained first, so it
    // cannot cut the new run's waits short.
    bool begin();
    // Asks the run to end and wakes every network wait; a second call does nothing.
    void stop();
    // The run gave up by itself: the client no longer counts as running.
    void ended() { running_ = false; }

    bool stop_requested() const { return stop_requested_; }
    bool running() const { return running_; }
    int wake_fd() const { return wake_socket_.fd(); }

  private:
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    WakeSocket wake_socket_;
};

}  // namespace libvell
