#pragma once

// Peers announced to this node, per info-hash, for get_peers replies: at most 128 per hash in the
// order first stored (the earliest leaves when a 129th arrives), entries older than 1800 s expire.
// At most kMaxHashes info-hashes: a new one beyond that pushes out the one stored earliest, so a
// stream of announces for made-up hashes cannot grow the store without bound.
// No clock, no lock: the engine's runner thread passes the time in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/dht/node_id.h"
#include "p2p/dht/routing_table.h"

namespace libvell::dht {

class PeerStore {
  public:
    static constexpr size_t kMaxPeersPerHash = 128;
    static constexpr size_t kMaxHashes = 10000;
    static constexpr Nanos kLifetime = from_seconds(1800);

    void store(const NodeId& info_hash, const Address& addr, Nanos now);
    std::vector<Address> get(const NodeId& info_hash, size_t max) const;
    void expire(Nanos now);
    size_t hash_count() const { return hashes_.size(); }

  private:
    struct Entry {
        Address addr;
        Nanos time;
    };
    struct Hash {
        std::vector<Entry> entries;
        uint64_t order = 0;  // when the hash was first stored
    };
    std::map<NodeId, Hash> hashes_;
    std::map<uint64_t, NodeId> by_order_;
    uint64_t next_order_ = 0;
};

}  // namespace libvell::dht
