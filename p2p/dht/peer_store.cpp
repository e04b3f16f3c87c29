/*
 * Keeps announced peers per info-hash under two caps and an age limit. Two maps move in step:
 * hashes_ holds the entries, and by_order_ lists the same hashes by the number they got when first
 * stored, so the oldest is found without a scan.
 */
#include "p2p/dht/peer_store.h"

#include <algorithm>

namespace libvell::dht {

void PeerStore::store(const NodeId& info_hash, const Address& addr, Nanos now) {
    auto it = hashes_.find(info_hash);
    if (it == hashes_.end()) {
        if (hashes_.size() >= kMaxHashes) {
            auto oldest = by_order_.begin();
            // The key is read through the iterator, so this erase has to come before the one that
            // ends it.
            hashes_.erase(oldest->second);
            by_order_.erase(oldest);
        }
        it = hashes_.emplace(info_hash, Hash{{}, next_order_}).first;
        by_order_.emplace(next_order_++, info_hash);
    }
    auto& entries = it->second.entries;
    for (Entry& e : entries) {
        if (e.addr == addr) {
            // Only the time is renewed; the entry keeps its place and is still the first to leave
            // if it was stored first.
            e.time = now;
            return;
        }
    }
    entries.push_back({addr, now});
    if (entries.size() > kMaxPeersPerHash) entries.erase(entries.begin());
}

// Returns the earliest stored entries first and does not look at their age, so stale ones show up
// until expire has run.
std::vector<Address> PeerStore::get(const NodeId& info_hash, size_t max) const {
    std::vector<Address> out;
    auto it = hashes_.find(info_hash);
    if (it == hashes_.end()) return out;
    const auto& entries = it->second.entries;
    const size_t n = std::min(max, entries.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(entries[i].addr);
    return out;
}

void PeerStore::expire(Nanos now) {
    for (auto it = hashes_.begin(); it != hashes_.end();) {
        auto& entries = it->second.entries;
        // An entry exactly 1800 s old stays.
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return now - e.time > kLifetime; }),
                      entries.end());
        if (entries.empty()) {
            // The order number is read from the hash, so by_order_ is cleaned before the hash is
            // erased.
            by_order_.erase(it->second.order);
            it = hashes_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace libvell::dht
