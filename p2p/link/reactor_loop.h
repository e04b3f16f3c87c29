/*
 * Forwards the event-loop calls to one Reactor held by reference, so that reactor must outlive the
 * adapter; only schedule() converts its argument, from nanoseconds to whole milliseconds.
 */
#pragma once

// A reactor as the event loop of the services that run on it.

#include "p2p/base/event_loop.h"
#include "p2p/link/reactor.h"

namespace libvell {

class ReactorLoop : public EventLoop {
  public:
    explicit ReactorLoop(Reactor& reactor) : reactor_(reactor) {}

    Nanos now() const override { return reactor_.now(); }
    void post(std::function<void()> task) override { reactor_.post(std::move(task)); }
    bool on_loop_thread() const override { return reactor_.on_reactor_thread(); }
    uint64_t schedule(Nanos delay, std::function<void()> fn) override {
        // Rounds up so the delay passed on is not shorter than the one asked for: 1 ns becomes 1
        // ms, where plain division would give 0. Zero and negative delays become 0 before the
        // unsigned cast.
        const uint64_t ms =
            delay <= 0 ? 0 : static_cast<uint64_t>((delay + kNanosPerMs - 1) / kNanosPerMs);
        return reactor_.schedule(ms, std::move(fn));
    }
    void cancel(uint64_t timer_id) override { reactor_.cancel(timer_id); }
    bool watch(int fd, std::function<void()> on_readable) override {
        return reactor_.watch(fd, std::move(on_readable));
    }
    void unwatch(int fd) override { reactor_.unwatch(fd); }

    Reactor& reactor() { return reactor_; }

  private:
    Reactor& reactor_;
};

}  // namespace libvell
