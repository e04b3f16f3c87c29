#pragma once

// The protocol engine of one Mainline DHT node for one address family: it answers ping,
// find_node, get_peers and announce_peer, feeds its routing table from queries and replies, keeps
// the peers announced to it, runs lookups (bootstrap, find_peers, announce_peer and its own
// periodic self lookup), learns its external address from the "ip" of replies to its own queries
// and moves to an id that fits that address (BEP 42), and does its maintenance in tick.
//
// A state machine: no thread, no lock, no clock, no socket. The owner hands it every datagram and
// calls tick about once a second, always with the current steady time, on one thread; it sends
// through its Transport. Lookup callbacks run inside those calls.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/host_endpoint.h"
#include "p2p/dht/dos_blocker.h"
#include "p2p/dht/krpc.h"
#include "p2p/dht/lookup.h"
#include "p2p/dht/peer_store.h"
#include "p2p/dht/routing_table.h"
#include "p2p/dht/rpc_manager.h"
#include "p2p/dht/token_manager.h"
#include "p2p/dht/transport.h"

namespace libvell::dht {

class Engine {
  public:
    static constexpr int kVotesToAdopt = 5;
    static constexpr size_t kMaxVoters = 4096;
    static constexpr size_t kMaxContactsInReply = 8;
    // Peers in one get_peers reply, so that it stays under about 1.2 KB (no IP fragments).
    static constexpr size_t kMaxValuesV4 = 100;
    static constexpr size_t kMaxValuesV6 = 50;
    static constexpr Nanos kRefreshPingEvery = from_seconds(6);
    static constexpr Nanos kSelfLookupEvery = from_seconds(360);
    static constexpr Nanos kActivityLogEvery = from_seconds(30);
    // At or below this many contacts, every lookup also asks the bootstrap seeds.
    static constexpr size_t kFewContacts = 2;

    Engine(Transport& transport, const NodeId& own_id, bool ipv6);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void on_datagram(const std::vector<uint8_t>& bytes, const Address& source, Nanos now);
    void on_datagram(const uint8_t* data, size_t len, const Address& source, Nanos now);
    void handle_query(const KrpcMessage& msg, const Address& source, Nanos now);
    void handle_response(const KrpcMessage& msg, const Address& source, Nanos now);
    void send_message(const KrpcMessage& msg, const Address& to);
    void maybe_update_external_ip(const IpAddress& ip, const Address& voter);
    void set_external_ip(const IpAddress& ip);
    void ping(const NodeId& id, const Address& address, Nanos now);

    FindPeers* start_lookup(std::unique_ptr<FindPeers> lookup, Nanos now);
    void bootstrap(const std::vector<Address>& seeds, Nanos now);
    void find_peers(const NodeId& info_hash, PeersCallback on_peers, PeersCallback on_done,
                    Nanos now);
    void announce_peer(const NodeId& info_hash, uint16_t port, bool implied_port,
                       PeersCallback on_peers, PeersCallback on_done, Nanos now);
    void cancel_lookup(const NodeId& info_hash);
    bool lookup_active(const NodeId& info_hash, bool announce) const;
    size_t lookup_count(bool announce) const;
    void tick(Nanos now);
    void reap_finished();

    // Saved contacts into the routing table; those of the other family are left out.
    void load_contacts(const std::vector<NodeEntry>& entries);

    static std::vector<HostEndpoint> default_bootstrap_nodes();

    const NodeId& own_id() const { return own_id_; }
    bool ipv6() const { return ipv6_; }
    IpFamily family() const { return ipv6_ ? IpFamily::V6 : IpFamily::V4; }
    const IpAddress& external_ip() const { return external_ip_; }
    RoutingTable& routing_table() { return table_; }
    const RoutingTable& routing_table() const { return table_; }
    RpcManager& rpc() { return rpc_; }
    PeerStore& peer_store() { return peers_; }
    const PeerStore& peer_store() const { return peers_; }
    const std::vector<std::unique_ptr<FindPeers>>& lookups() const { return lookups_; }
    size_t voter_count() const { return voter_order_.size(); }

    // Written by the owner before bootstrap; later lookups fall back on them while the table is
    // nearly empty.
    std::vector<Address> bootstrap_seeds;

  private:
    void send_reply(KrpcMessage&& msg, const Address& to);
    void routing_update(const NodeId& id, const Address& source, bool verified);
    std::vector<KrpcNode> closest_contacts(const NodeId& target) const;
    void bury(std::unique_ptr<FindPeers> lookup);
    void set_want(FindPeers& lookup) const;
    // Every public entry point holds one while it runs; the outermost empties the graveyard.
    struct Entry {
        explicit Entry(Engine& n) : node(n) { ++node.depth_; }
        ~Entry() {
            if (--node.depth_ == 0) node.graveyard_.clear();
        }
        Engine& node;
    };

    Transport& transport_;
    NodeId own_id_;
    bool ipv6_;
    RoutingTable table_;
    RpcManager rpc_;
    PeerStore peers_;
    TokenManager tokens_;
    DosBlocker limiter_;
    std::vector<std::unique_ptr<FindPeers>> lookups_;
    // Lookups cancelled from inside one of their own callbacks: kept alive until the call returns.
    std::vector<std::unique_ptr<FindPeers>> graveyard_;
    IpAddress external_ip_;
    std::map<IpAddress, int> ip_votes_;
    // Responders whose vote counted, oldest first; at most kMaxVoters, the oldest forgotten.
    std::list<IpAddress> voter_order_;
    std::unordered_map<IpAddress, std::list<IpAddress>::iterator> voters_;
    Nanos last_refresh_ping_{};
    Nanos last_self_refresh_{};
    Nanos last_activity_log_{};
    Nanos current_time_{};
    int depth_ = 0;
};

}  // namespace libvell::dht
