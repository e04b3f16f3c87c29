#pragma once

// Watches the set of local interface addresses and calls back once the set has really changed.
// An rtnetlink socket (link, address and route groups) wakes the monitor when the kernel reports a
// change; without one it falls back to polling. In both modes a worker thread re-reads the address
// set periodically (30 s when event-driven, 5 s when polling), lets a burst of kernel messages
// settle for a quiet time (2000 ms) before re-reading, and compares the sorted, de-duplicated set
// with the one seen last before it calls back.
//
// Threads: start, stop and check_now belong to one controlling thread at a time (the node). The
// worker thread runs the re-reads and the callback; in event-driven mode a reader thread waits on
// the netlink socket. The callback runs on the worker thread with no lock held and must not call
// stop or destroy the monitor (that would join the calling thread). When stop returns, both
// threads have ended and no further callback comes.
//
// Log lines carry the module tag "netmon".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace libvell {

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

    NetworkMonitor();
    // Tests shorten the times and feed the addresses.
    explicit NetworkMonitor(Options options);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Takes a snapshot of the address set and starts watching. Returns true when the netlink
    // socket drives the monitor, false in polling mode. While running it changes nothing (the new
    // callback is dropped) and returns the current mode. The callback is not called at start.
    bool start(Callback callback);
    // Stops and joins both threads and closes the socket; nothing when not running. A stopped
    // monitor can be started again and then takes a fresh snapshot.
    void stop();
    // Asks for a re-read as a kernel message would, after the same quiet time; nothing when
    // stopped.
    void check_now();
    // True while the worker lets a burst of events settle before it reads (for tests).
    bool settling() const { return settling_.load(); }

    bool running() const { return running_.load(); }

    // True when a buffer read from the netlink socket holds at least one well-formed message
    // about links, addresses or routes. Apart for tests.
    static bool is_change_message(const uint8_t* data, size_t len);

  private:
    struct Backend;  // netlink socket, wake pipe and reader thread (network_monitor_netlink.cpp)
    struct BackendDeleter {
        void operator()(Backend* backend) const;
    };

    std::vector<std::string> read_address_set() const;
    bool backend_start();
    void backend_stop();
    void reader_loop(Backend& backend);
    void worker_loop(std::chrono::milliseconds period);
    void mark_event_pending();

    Options options_;
    Callback callback_;
    std::atomic<bool> running_{false};
    bool event_pending_ = false;  // guarded by mutex_
    std::atomic<bool> event_driven_{false};
    std::atomic<bool> settling_{false};
    std::thread worker_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> last_addresses_;  // written by start, then only by the worker
    std::unique_ptr<Backend, BackendDeleter> backend_;
};

}  // namespace libvell
