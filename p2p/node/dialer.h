#pragma once

// Turns "connect to host:port" into outbound attempts on the node's reactors: the preferred
// transport first, the other raced after the fallback delay (or at once when the first fails),
// the loser cancelled once one is established. Remembers for 600 s which transports a host:port
// announced and tries those first. A target that cannot be reached is reported once through the
// failure callback, always outside the lock, with the most telling way an attempt ended: one
// that something answered (a failed handshake, a close) beats one that nothing answered.
//
// A host name is looked up first, off the reactors; a name that cannot be resolved fails the dial
// as a target that cannot be reached does. A lookup that ends after stop starts nothing.
//
// Threads: dial, remember and the queries from any thread; on_established and on_closed from
// reactor threads; lookups end on a blocking-pool worker; the fallback timer runs on the reactor
// of the attempt that armed it. One mutex guards the state.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/name_resolver.h"
#include "p2p/link/conn_state.h"
#include "p2p/node/peer_table.h"
#include "p2p/node/reactor_pool.h"

namespace libvell {

class Dialer {
  public:
    using FailureCallback =
        std::function<void(const std::string& host, uint16_t port, CloseReason reason)>;

    static constexpr size_t kMaxMemory = 1024;
    static constexpr int64_t kMemoryTtlNs = 600'000'000'000;

    // Host names are looked up by `resolver` (none: a name fails its dial at once); the reactors
    // get addresses only.
    Dialer(ReactorPool& pool, TransportKind preferred, bool tcp_enabled, bool udp_enabled,
           int fallback_delay_ms, FailureCallback on_failure, Clock clock = {},
           NameResolver* resolver = nullptr);
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    void dial(const std::string& host, uint16_t port);
    void on_established(PeerRoute route);
    void on_closed(PeerRoute route, CloseReason reason = CloseReason::ConnectFailed);
    void remember(const std::string& host, uint16_t port, uint8_t transports);
    uint8_t known_transports(const std::string& host, uint16_t port) const;
    std::vector<TransportKind> planned_order(const std::string& host, uint16_t port) const;
    size_t in_flight() const;
    size_t memory_size() const;
    void start();
    void stop();

  private:
    struct Target {
        std::string host;
        uint16_t port = 0;
        HostAddresses addresses;
        std::vector<TransportKind> order;  // not yet tried, front first
        std::vector<PeerRoute> attempts;
        CloseReason reason = CloseReason::ConnectFailed;  // what the failure reports
        bool done = false;
    };
    struct Known {
        uint8_t transports = 0;
        int64_t when = 0;
    };

    std::vector<TransportKind> transport_order(uint8_t transports) const;
    uint8_t recall(const std::string& host, uint16_t port) const;  // caller holds the lock
    static std::string key_for(const std::string& host, uint16_t port);
    void start_target(const std::string& host, uint16_t port, const HostAddresses& addresses);
    void on_resolved(uint64_t run, const std::string& host, uint16_t port,
                     const HostAddresses& found);
    void fail(const std::string& host, uint16_t port, CloseReason reason);
    bool start_next(const std::shared_ptr<Target>& target);  // caller holds the lock
    void arm_fallback(const std::shared_ptr<Target>& target, size_t reactor);
    void on_fallback(const std::weak_ptr<Target>& weak);
    void evict_one(int64_t now);

    ReactorPool& pool_;
    const TransportKind preferred_;
    const bool tcp_enabled_;
    const bool udp_enabled_;
    const uint64_t fallback_delay_ms_;
    FailureCallback on_failure_;
    Clock clock_;
    NameResolver* const resolver_;

    mutable std::mutex mutex_;
    std::map<PeerRoute, std::shared_ptr<Target>> routes_;
    std::unordered_map<std::string, Known> memory_;
    bool stopped_ = false;
    uint64_t run_ = 0;  // counts stops: a lookup of an earlier run starts nothing
};

}  // namespace libvell
