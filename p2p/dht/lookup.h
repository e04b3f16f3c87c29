#pragma once

// Lookups: a walk of the DHT toward a 20-byte target. It starts from the routing table's closest
// contacts (and bootstrap seeds, whose ids are not known yet), asks up to `branch_factor` of them
// at a time, learns closer contacts from their replies and converges once the 8 closest it knows
// have answered or failed. FindPeers walks with get_peers, collecting the peers and each
// responder's write token; Announce then sends announce_peer to the 8 closest responders holding
// a token.
//
// Single-threaded on the DHT loop thread, no clock: the RPC manager drives the observers with the
// time. Destroying a lookup withdraws its queries from the RPC manager and calls nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/dht/krpc.h"
#include "p2p/dht/routing_table.h"
#include "p2p/dht/rpc_manager.h"

namespace libvell::dht {

// Whether a contact may be queried or filed by an engine of `family`. Contacts of the other family
// are never usable; nor is port 0, an unspecified, multicast or broadcast address, or an
// IPv4-mapped IPv6 one. A loopback, private or link-local contact is refused when a public
// responder named it, kept when a non-public one did (a DHT on a private or loopback network), and
// kept when `named_by` is absent (seeds and saved contacts that the owner chose).
bool usable_contact(const Address& contact, IpFamily family, const Address& named_by = Address());

class Lookup;

class LookupObserver : public Observer {
  public:
    explicit LookupObserver(Lookup* lookup) : lookup_(lookup) {}
    void on_response(const KrpcMessage& msg, uint16_t rtt_ms, Nanos now) override;
    void on_failure(Nanos now) override;
    void on_short_timeout(Nanos now) override;
    virtual void parse_reply(const KrpcMessage&) {}

  protected:
    Lookup* lookup_;
};

class Lookup {
  public:
    static constexpr size_t kMaxResults = 100;
    static constexpr int kInitialBranchFactor = 3;
    static constexpr int kWanted = 8;  // answered candidates a lookup converges on

    Lookup(RoutingTable& table, RpcManager& rpc, const NodeId& self_id, const NodeId& target,
           IpFamily family);
    virtual ~Lookup();
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    virtual bool is_announce() const { return false; }
    virtual bool invoke(const std::shared_ptr<Observer>& observer, Nanos now) = 0;
    virtual std::shared_ptr<LookupObserver> make_observer(const NodeId& id,
                                                          const Address& address) = 0;
    virtual void on_complete() {}
    virtual const char* name() const { return "traversal"; }

    void add_seed(const Address& address);
    void start(Nanos now);
    void add_entry(const NodeId& id, const Address& address, uint8_t flags);
    // Sends what the branch factor allows; true once the lookup has converged.
    bool add_requests(Nanos now);
    void finish();
    // Ends the lookup without calling on_complete: its queries are withdrawn and nothing of it is
    // called again.
    void abort();
    // A contact that `responder` named in its reply.
    void traverse(const NodeId& id, const Address& address, const Address& responder);
    void on_responded(Observer& observer, uint16_t rtt_ms, Nanos now);
    void on_failed(Observer& observer, bool short_timeout, Nanos now);
    void resort_result(Observer* observer);
    // True when this lookup already has a candidate in the address's /24 (IPv4) or /64 (IPv6).
    bool register_subnet(const Address& address);

    bool done() const { return done_; }
    const NodeId& target() const { return target_; }
    const NodeId& self_id() const { return self_id_; }
    uint32_t lookup_id() const { return lookup_id_; }
    int round() const { return round_; }
    int branch_factor() const { return branch_factor_; }
    int invoke_count() const { return invoke_count_; }
    IpFamily family() const { return family_; }
    const std::vector<std::shared_ptr<LookupObserver>>& results() const { return results_; }
    // Queries sent so far (attempted ones included).
    size_t queries_sent() const { return queries_sent_; }

  protected:
    RoutingTable& table_;
    RpcManager& rpc_;

  private:
    void withdraw_in_flight(bool mark_abandoned);
    size_t insertion_point(const NodeId& id) const;

    NodeId self_id_;
    NodeId target_;
    IpFamily family_;
    std::vector<std::shared_ptr<LookupObserver>> results_;
    uint32_t lookup_id_;
    int round_ = 0;
    size_t sorted_count_ = 0;
    int branch_factor_ = kInitialBranchFactor;
    int invoke_count_ = 0;
    size_t queries_sent_ = 0;
    bool done_ = false;
    std::unordered_set<uint32_t> subnets_v4_;
    std::unordered_set<uint64_t> subnets_v6_;
};

using PeersCallback = std::function<void(const std::vector<Address>&)>;

class FindPeers : public Lookup {
  public:
    FindPeers(RoutingTable& table, RpcManager& rpc, const NodeId& self_id, const NodeId& info_hash,
              IpFamily family, PeersCallback on_peers, PeersCallback on_done);
    ~FindPeers() override;

    bool invoke(const std::shared_ptr<Observer>& observer, Nanos now) override;
    std::shared_ptr<LookupObserver> make_observer(const NodeId& id,
                                                  const Address& address) override;
    void on_complete() override;
    const char* name() const override { return "find_peers"; }

    void got_peers(const std::vector<Address>& values);
    void got_token(const NodeId& id, const std::string& token);

    const std::map<NodeId, std::string>& tokens() const { return tokens_; }
    const std::vector<Address>& found() const { return found_; }
    std::vector<std::string> want;

  protected:
    std::map<NodeId, std::string> tokens_;
    PeersCallback on_peers_;
    PeersCallback on_done_;
    std::vector<Address> found_;
    std::unordered_set<Address> found_set_;
};

class FindPeersObserver : public LookupObserver {
  public:
    FindPeersObserver(FindPeers* lookup) : LookupObserver(lookup), lookup_(lookup) {}
    void parse_reply(const KrpcMessage& msg) override;

  private:
    FindPeers* lookup_;
};

class Announce : public FindPeers {
  public:
    static constexpr int kMaxAnnounces = 8;

    Announce(RoutingTable& table, RpcManager& rpc, const NodeId& self_id, const NodeId& info_hash,
             IpFamily family, uint16_t port, bool implied_port, PeersCallback on_peers,
             PeersCallback on_done);

    bool is_announce() const override { return true; }
    void on_complete() override;
    const char* name() const override { return "announce"; }

  private:
    uint16_t port_;
    bool implied_port_;
};

}  // namespace libvell::dht
