#pragma once

// A service's one timer on the node's ticker: found in the service registry at attach, armed at
// start with a fixed interval, removed at stop (waiting for a tick under way). Without a ticker
// in the registry (a test that ticks the state by hand) it arms nothing. Its clock is the
// ticker's loop's, or the monotonic clock without one.
//
// Threads: attach, start and stop from the thread that starts and stops the service.

#include <functional>
#include <string>

#include "p2p/base/monotonic_clock.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/service_ticker.h"

namespace libvell {

class PeriodicTick {
  public:
    PeriodicTick() = default;
    ~PeriodicTick() { stop(); }
    PeriodicTick(const PeriodicTick&) = delete;
    PeriodicTick& operator=(const PeriodicTick&) = delete;

    void attach(const ServiceRegistry* services) {
        ticker_ = services != nullptr ? services->find<ServiceTicker>() : nullptr;
    }
    // Calls `tick` with the loop's time every `every`, the first after `first` (one interval when
    // negative); a second start while armed does nothing.
    void start(std::string name, Nanos every, std::function<void(Nanos now)> tick,
               Nanos first = -1) {
        if (ticker_ == nullptr || handle_ != 0) return;
        const Nanos first_delay = first < 0 ? every : first;
        handle_ =
            ticker_->add(std::move(name), first_delay, [every, tick = std::move(tick)](Nanos now) {
                tick(now);
                return every;
            });
    }
    void stop() {
        if (ticker_ == nullptr || handle_ == 0) return;
        ticker_->remove(handle_);
        handle_ = 0;
    }
    Nanos now() const { return ticker_ != nullptr ? ticker_->now() : monotonic_ns(); }

  private:
    ServiceTicker* ticker_ = nullptr;
    ServiceTicker::Handle handle_ = 0;
};

}  // namespace libvell
