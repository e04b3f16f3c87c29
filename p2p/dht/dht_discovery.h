#pragma once

// Finds nodes that share a key through the Mainline DHT: every node derives the same info-hash
// from the key (or, without one, from the node's protocol id), announces its listen port under it
// and searches it every find_interval_ms, announcing again once announce_interval_ms has passed
// or the local network changed. A STUN probe first tells the clients the public address.
//
// Anyone who knows the key (or the protocol id) can list the nodes under it, and with no listen
// port the DHT client's own UDP port is announced, which does not speak the node protocol.
//
// The info-hash is public, so whatever answers for it decides what this service would dial.
// Found addresses therefore pass a filter before a dial: multicast, broadcast, unspecified and
// link-local addresses, port 0 and the node's own endpoints are dropped; loopback and private
// addresses only pass when local peers are allowed (set, or implied by local seeds); addresses at
// which a peer is connected now are skipped (not remembered, so they pass once it leaves); at most
// kMaxDialsPerBatch dials come from one answer and kMaxDialsPerMinute from one minute; the set
// of dialled addresses keeps at most kMaxDialed entries, each forgotten after kDialedExpiry.
//
// Threads: attach, start and stop on the node's thread. The rounds (a STUN probe when due, then a
// search or an announce) are timed by the node's service ticker and run one at a time on its
// blocking pool, since a probe waits on the network; the clients run on the node's reactor.
// Without a node's runtime in the registry the service brings its own (one loop thread, one pool
// worker). Seed names are resolved on that pool too. on_peers runs on the clients' loop; the
// accessors from any thread. client()'s pointer dies at stop.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/host_endpoint.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/name_resolver.h"
#include "p2p/dht/dht_client.h"
#include "p2p/dht/node_id.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/service_runtime.h"

namespace libvell {

class DhtService {
  public:
    virtual ~DhtService() = default;
    virtual DhtClient* client() = 0;
};

class DhtDiscovery : public Subsystem, public DhtService {
  public:
    struct Config {
        uint16_t dht_port = 0;
        std::string bind_address;  // used only by the client of its family
        std::string data_dir;
        bool enable_ipv4 = true;
        bool enable_ipv6 = true;
        std::string hash_key;                       // empty: the node's protocol id
        std::vector<HostEndpoint> bootstrap_nodes;  // empty: the built-in routers
        int64_t find_interval_ms = 30000;
        int64_t announce_interval_ms = 600000;
        bool use_stun = true;
        std::vector<HostEndpoint> stun_servers;  // empty: the built-in servers
        int stun_timeout_ms = 3000;
        // Dial loopback and private addresses too. Implied when every bootstrap node is a
        // loopback or private address literal.
        bool allow_local_peers = false;
    };

    static constexpr size_t kMaxDialsPerBatch = 16;
    static constexpr size_t kMaxDialsPerMinute = 64;
    static constexpr size_t kMaxDialed = 4096;
    static constexpr Nanos kDialedExpiry = from_seconds(60 * 60);

    // What the loop does, for tests: each request handed to a client ("search", "announce",
    // "external-ip" with the address in `text`), and a replacement for the STUN request.
    struct Hooks {
        std::function<void(const std::string& op, AddressFamily family, uint16_t port,
                           const std::string& text)>
            on_request;
        std::function<std::optional<std::string>(const HostEndpoint& server, int timeout_ms)> stun;
    };

    explicit DhtDiscovery(Config config);
    ~DhtDiscovery() override;
    DhtDiscovery(const DhtDiscovery&) = delete;
    DhtDiscovery& operator=(const DhtDiscovery&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;
    DhtClient* client() override;

    bool is_running() const;
    uint16_t dht_port() const;
    uint16_t dht_port_v6() const;
    std::string external_address() const;
    NodeId info_hash() const;

    static NodeId hash_for_key(const std::string& key);
    static std::vector<HostEndpoint> builtin_stun_servers();

    // Found peers (a client's loop thread): filtered, deduplicated, capped, then dialled.
    void on_peers(const std::vector<Address>& peers);
    size_t dialed_count() const;

    // Before start.
    void set_hooks_for_test(Hooks hooks) { hooks_ = std::move(hooks); }

  private:
    std::shared_ptr<DhtClient> make_client(AddressFamily family);
    // Seeds given as addresses at once; names looked up on the pool, so that start never waits
    // on a name server, and the client bootstrapped again once they are all in.
    void bootstrap(const std::shared_ptr<DhtClient>& client,
                   const std::vector<HostEndpoint>& seeds);
    Nanos tick();
    void round();
    void probe_external_ip();
    void pass(bool announce);
    bool dialable(const Address& address) const;
    void note_own_endpoints();

    Config config_;
    Hooks hooks_;
    NodeId info_hash_{};
    PeerNetwork* network_ = nullptr;
    bool handler_registered_ = false;
    EventBus* events_ = nullptr;

    mutable std::mutex clients_mutex_;  // guards the two pointers, not the clients
    std::shared_ptr<DhtClient> client_v4_;
    std::shared_ptr<DhtClient> client_v6_;
    ServiceRuntime runtime_{"vell-dht"};
    NameResolver* resolver_ = nullptr;  // the node's, else own_resolver_ on the own runtime
    std::unique_ptr<NameResolver> own_resolver_;
    std::atomic<ServiceTicker::Handle> ticking_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> network_changed_{false};
    std::mutex round_mutex_;  // the round's flags
    std::condition_variable round_done_;
    bool round_busy_ = false;  // a round is queued on the pool or runs
    bool first_round_ = true;  // of this start: probe first

    // The loop's clock: of the announce decisions and of the dial bounds (the remembered set's
    // expiry, the per-minute cap).
    Nanos now() const { return runtime_.now(); }
    Nanos last_announce_ = 0;  // the rounds' own
    mutable std::mutex dial_mutex_;
    std::unordered_map<Address, Nanos> dialed_;
    std::deque<std::pair<Address, Nanos>> dialed_order_;
    std::deque<Nanos> recent_dials_;
    std::vector<IpAddress> own_ips_;  // under dial_mutex_
    std::vector<uint16_t> own_ports_;
    std::optional<IpAddress> external_ip_;
};

}  // namespace libvell
