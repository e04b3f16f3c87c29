#pragma once

// The loop a service runs on: its clock, its tasks, its timers and the descriptors it reads. In a
// node that is a reactor; a part used without a node (a test, a lone DHT client) brings a
// LoopThread; a test that wants virtual time drives a manual loop of its own.
//
// Threads: now, post and on_loop_thread from any thread; schedule, cancel, watch and unwatch on
// the loop thread only. The loop never closes a watched descriptor.

#include <cstdint>
#include <functional>

#include "p2p/base/monotonic_clock.h"

namespace libvell {

class EventLoop {
  public:
    virtual ~EventLoop() = default;

    // The loop's clock, which its timers run on.
    virtual Nanos now() const = 0;
    // Runs the task on the loop thread, after the tasks posted before it.
    virtual void post(std::function<void()> task) = 0;
    virtual bool on_loop_thread() const = 0;

    // Runs fn on the loop once `delay` has passed (rounded up to what the loop can time); the id
    // cancels it.
    virtual uint64_t schedule(Nanos delay, std::function<void()> fn) = 0;
    virtual void cancel(uint64_t timer_id) = 0;
    // on_readable runs on the loop whenever the descriptor becomes readable (edge-triggered: read
    // until the call would block). False when the loop cannot watch it.
    virtual bool watch(int fd, std::function<void()> on_readable) = 0;
    virtual void unwatch(int fd) = 0;
};

}  // namespace libvell
