#pragma once

// The Kademlia routing table of one DHT node (one per address family): k-buckets with short
// replacement lists, admission under IP-diversity rules, splits of the last bucket, spreading of a
// full bucket over the id space, ageing of contacts that stop answering, the closest contacts to
// an id, the next contact to refresh, and a text picture for the log.
//
// No I/O and no clock: the engine and the lookups say what they saw and when. Not thread-safe; the
// owning client's DHT loop thread is the only one that touches it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/dht/node_id.h"

namespace libvell::dht {

inline constexpr uint16_t kRttUnknown = 0xFFFF;
inline constexpr uint8_t kNeverAnswered = 255;  // fail_count of a contact only heard about
inline constexpr Nanos kNeverSeen = std::numeric_limits<Nanos>::min();

struct NodeEntry {
    NodeId id{};
    Address address;
    Nanos last_seen = kNeverSeen;
    uint16_t rtt = kRttUnknown;  // smoothed, milliseconds
    // 0: answered since its last failure; 1..254: failures since its last answer; 255: never
    // answered.
    uint8_t fail_count = kNeverAnswered;
    bool verified = false;  // the id fits the address; once true it stays true
};

// Leading bits two ids share (160 for equal ids).
int common_prefix_bits(const NodeId& a, const NodeId& b);
// True when a is nearer to target than b by XOR distance; equal ids are not less.
bool distance_less(const NodeId& a, const NodeId& b, const NodeId& target);

class RoutingTable {
  public:
    static constexpr int K = 8;
    static constexpr size_t kReplacements = 8;
    static constexpr size_t kMaxBuckets = 159;

    struct Bucket {
        std::vector<NodeEntry> live;          // at most bucket_limit
        std::vector<NodeEntry> replacements;  // at most kReplacements
    };
    struct EntryLocation {
        int bucket = 0;
        bool live = false;
        size_t position = 0;
    };

    RoutingTable(const NodeId& self_id, bool wide_buckets);

    const NodeId& self_id() const { return self_id_; }
    int bucket_index(const NodeId& id) const;
    int bucket_limit(int bucket) const;
    const std::vector<Bucket>& buckets() const { return buckets_; }

    // Learned second-hand (a reply's node list, an incoming query).
    void heard_about(const NodeId& id, const Address& addr, bool verified);
    // The contact answered at `now`; rtt is kRttUnknown when not measured.
    bool node_seen(const NodeId& id, const Address& addr, uint16_t rtt, bool verified, Nanos now);
    // True when the contact is (now) live. `now` stamps a contact that is found again.
    bool add_node(const NodeEntry& e, Nanos now);
    // A query to that contact at that endpoint failed.
    void node_failed(const NodeId& id, const Address& addr);

    std::vector<NodeEntry> find_closest(const NodeId& target, size_t n,
                                        bool include_unanswered) const;
    std::optional<NodeEntry> next_to_refresh(Nanos now);
    size_t size() const;
    void set_self(const NodeId& id);
    std::vector<NodeEntry> good_contacts() const;
    void load_contacts(const std::vector<NodeEntry>& entries);
    std::string describe() const;
    std::optional<EntryLocation> find_by_endpoint(const Address& addr) const;
    bool ip_index_consistent() const;

  private:
    bool passes_ip_diversity(int i, const NodeEntry& e);
    bool can_split(int i, const NodeEntry& e) const;
    void split_bucket();
    void fill_from_replacements(int i);
    bool replace_for_spread(int i, const NodeEntry& e);
    void stash_replacement(int i, const NodeEntry& e);
    void trim_to_limit(int i);
    void assign(NodeEntry& slot, const NodeEntry& e);
    void prune_empty_back();
    void ip_track(const IpAddress& ip);
    void ip_untrack(const IpAddress& ip);
    int last_index() const { return static_cast<int>(buckets_.size()) - 1; }

    NodeId self_id_;
    bool wide_;
    std::vector<Bucket> buckets_;
    std::unordered_map<IpAddress, int> ip_counts_;
};

}  // namespace libvell::dht
