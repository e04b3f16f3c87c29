#pragma once

// Time for the node's services. Each service keeps its state sans-IO: frames reach it with
// on_message(…, now) on the reactors, and time with tick(now) from here. The ticker keeps one
// timer per service on its loop (reactor 0 in a node) and reads the loop's clock, so a test
// that gives the loop a virtual clock runs every service on it together.
//
// A tick returns how long until the service wants the next one; a negative value means not
// until it is woken. wake asks for a tick on the loop's next turn (a message that changes what
// is due, a network change).
//
// Threads: add, wake, remove and stop from any thread. Ticks run on the loop thread, one
// at a time per service. remove waits for a tick of that service under way on another thread, so
// once it returns the tick never runs again (from inside the tick itself it only marks it
// removed); never call it holding a lock that the tick takes. The loop must outlive the ticker.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "p2p/base/event_loop.h"
#include "p2p/base/monotonic_clock.h"

namespace libvell {

class ServiceTicker {
  public:
    using Tick = std::function<Nanos(Nanos now)>;
    using Handle = uint64_t;

    explicit ServiceTicker(EventLoop& loop) : loop_(loop) {}
    ~ServiceTicker() { stop(); }
    ServiceTicker(const ServiceTicker&) = delete;
    ServiceTicker& operator=(const ServiceTicker&) = delete;

    // The first tick comes `first_delay` from now (negative: not until woken). The name appears
    // in diagnostics.
    Handle add(std::string name, Nanos first_delay, Tick tick);
    void wake(Handle handle);
    void remove(Handle handle);
    // Removes every service.
    void stop();

    EventLoop& loop() { return loop_; }
    Nanos now() const { return loop_.now(); }
    size_t size() const;

    struct Entry;

  private:
    EventLoop& loop_;
    mutable std::mutex mutex_;
    Handle next_ = 1;
    std::unordered_map<Handle, std::shared_ptr<Entry>> entries_;
};

}  // namespace libvell
