#pragma once

// Watches the set of local interface addresses and calls back once the set has really changed.
// An rtnetlink socket (link, address and route groups) wakes the monitor when the kernel reports a
// change; without one it falls back to polling. In both modes the monitor re-reads the address
// set periodically (30 s when event-driven, 5 s when polling), lets a burst of kernel messages
// settle for a quiet time (2000 ms) before re-reading, and compares the sorted, de-duplicated set
// with the one seen last before it calls back.
//
// It runs on an event loop: the node's reactor (the netlink socket is watched there and the
// periods are its timers), or, when none is given, a loop thread of its own ("vell-netmon").
//
// Threads: start, stop and check_now belong to one controlling thread at a time (the node), never
// the loop's. The re-reads and the callback run on the loop. The callback must not call stop or
// destroy the monitor. When stop returns, no callback runs and none follows.
//
// Log lines carry the module tag "netmon".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/event_loop.h"

namespace libvell {

class LoopThread;

class NetworkMonitor {
  public:
    // Receives the new address set: sorted ascending byte-wise, each text once.
    using Callback = std::function<void(const std::vector<std::string>&)>;
    // Yields the current interface addresses in any order, duplicates allowed.
    using AddressSource = std::function<std::vector<std::string>()>;

    struct Options {
        std::chrono::milliseconds debounce{2000};
        std::chrono::milliseconds event_driven_period{30000};
        std::chrono::milliseconds polling_period{5000};
        // Empty: network_utils::get_local_interface_addresses().
        AddressSource address_source;
        // False forces polling mode.
        bool use_routing_socket = true;
    };

    // On a loop thread of its own.
    NetworkMonitor();
    // Tests shorten the times and feed the addresses.
    explicit NetworkMonitor(Options options);
    // On `loop`, which must run while the monitor does and outlive it.
    NetworkMonitor(Options options, EventLoop& loop);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Takes a snapshot of the address set and starts watching. Returns true when the netlink
    // socket drives the monitor, false in polling mode. While running it changes nothing (the new
    // callback is dropped) and returns the current mode. The callback is not called at start.
    bool start(Callback callback);
    // Stops watching and closes the socket; nothing when not running. A stopped monitor can be
    // started again and then takes a fresh snapshot.
    void stop();
    // Asks for a re-read as a kernel message would, after the same quiet time; nothing when
    // stopped.
    void check_now();
    // True while a burst of events settles before the read (for tests).
    bool settling() const;

    bool running() const { return run_ != nullptr; }

    // True when a buffer read from the netlink socket holds at least one well-formed message
    // about links, addresses or routes. Apart for tests.
    static bool is_change_message(const uint8_t* data, size_t len);

    struct Run;  // one start's state, shared with the tasks and timers on the loop

  private:
    // The netlink side (network_monitor_netlink.cpp): a non-blocking socket subscribed to the
    // change groups, or -1 (logged); and a read of everything it holds, true when a change (or a
    // lost message) was among it.
    static int open_change_socket();
    static bool read_changes(int fd);

    Options options_;
    std::unique_ptr<LoopThread> own_loop_;
    EventLoop* loop_ = nullptr;  // the given loop, or the own one from the first start
    std::shared_ptr<Run> run_;
};

}  // namespace libvell
