#pragma once

// One participant in the Mainline DHT for one address family: its UDP transport, its protocol
// engine and the runner that drives the engine on a loop (a node's reactor, or a thread of the
// client's own), plus the identity and routing-table file kept between runs ("dht_routing.json",
// "dht_routing_v6.json" for IPv6, in the data folder).
//
// Threads: every operation may be called from any thread. Commands (bootstrap, find_peers,
// announce_peer, cancel_search, set_external_ip while running) are posted to the loop thread and
// return at once. Queries run inline on the loop thread and are posted and awaited from any
// other thread. Peer callbacks run on the loop thread; they may call the client's commands and
// queries, but not stop and not the destructor (both refuse there with an error line: stopping
// waits for that loop). set_data_directory takes no lock: call it before start.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/event_loop.h"
#include "p2p/base/host_endpoint.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/dht/node_id.h"

namespace libvell {

class BlockingPool;

class DhtClient {
  public:
    // The peers found so far for the info-hash. A request may call it several times; the last
    // call carries every peer the lookup found (possibly none).
    using PeerCallback = std::function<void(const std::vector<Address>& peers, const NodeId&)>;

    static constexpr Nanos kAutosaveEvery = from_ms(300000);

    // port 0 lets the system choose; bind_address "" is the wildcard; data_dir "" keeps no file.
    // The engine runs on a loop thread of the client's own.
    DhtClient(int port, const std::string& bind_address, const std::string& data_dir,
              AddressFamily family);
    // The engine runs on `loop` (a node's reactor), which must run while the client does and
    // outlive it. Code on that loop counts as the client's loop thread.
    DhtClient(int port, const std::string& bind_address, const std::string& data_dir,
              AddressFamily family, EventLoop& loop);
    // Stops (saving the routing table) first.
    ~DhtClient();
    DhtClient(const DhtClient&) = delete;
    DhtClient& operator=(const DhtClient&) = delete;

    // Opens the socket, reads the routing-table file, starts the loop thread. True when running
    // (also when it already was); false when no socket could be opened.
    bool start();
    // Joins the loop thread and saves the routing table. Does nothing when stopped.
    void stop();
    void shutdown_immediate() { stop(); }
    bool is_running() const;

    // Resolves the seeds on the calling thread and queues a bootstrap through those of the
    // client's family. False when stopped or when no seed is usable.
    bool bootstrap(const std::vector<HostEndpoint>& seeds);
    // False when stopped (the callback is then never called). A second request while one of the
    // same kind for the same info-hash is active is dropped on the loop thread.
    bool find_peers(const NodeId& info_hash, PeerCallback callback);
    // Port 0 (or the client's own UDP port) announces the UDP port with implied_port set.
    bool announce_peer(const NodeId& info_hash, uint16_t port, PeerCallback callback);
    void cancel_search(const NodeId& info_hash);
    // While stopped, a public address of the client's family is kept and the id re-derived to fit
    // it; the engine receives it at the next start. While running, the engine decides.
    void set_external_ip(const std::string& ip);

    NodeId get_node_id() const;
    std::string get_external_address() const;
    size_t get_routing_table_size() const;
    bool is_search_active(const NodeId& info_hash) const;
    bool is_announce_active(const NodeId& info_hash) const;
    size_t get_active_searches_count() const;
    size_t get_active_announces_count() const;
    uint16_t get_port() const;

    // Writes the running engine's id and good contacts; false (nothing written) while stopped,
    // when the file written at stop already holds the last run's contacts.
    bool save_routing_table();
    // Reads the file's id (and, while running, hands its contacts to the engine).
    bool load_routing_table();

    AddressFamily address_family() const;
    bool is_ipv6() const;
    void set_data_directory(const std::string& dir);

    static bool verify_node_id_for_ip(const NodeId& id, const std::string& ip);
    static std::vector<HostEndpoint> get_default_bootstrap_nodes();

    // Before start: the pool the periodic saves are written on, so that a loop that is a node's
    // reactor never waits for the disk. None: they are written on the loop thread.
    void set_blocking_pool(BlockingPool* pool);
    // Tests only: the autosave period of the next start.
    void set_autosave_period_for_test(Nanos period);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// At most one address per seed, in seed order: seeds with an empty host or port 0 are skipped, IP
// literals only of the wanted family, names resolved (blocking) for that family.
std::vector<Address> resolve_bootstrap_nodes(const std::vector<HostEndpoint>& seeds, bool ipv6);

}  // namespace libvell
