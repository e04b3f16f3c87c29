#pragma once

// The table of connected peers: one entry per PeerId with the route of the connection that
// carries it, what is known of the peer, its writable flag and a shared counter of bytes on their
// way to it. A fixed tie-break, computed alike on both ends, settles a second connection to a
// peer that is already registered.
//
// Threads: any thread. Writers take the lock exclusively, readers share it; nothing calls out
// while holding it. The count is atomic and read without the lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/link/conn_role.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/peer_id.h"

namespace libvell {

// Where a peer's live connection is: reactor index and connection id.
struct PeerRoute {
    uint8_t reactor = 0;
    uint64_t id = 0;
    friend bool operator==(const PeerRoute& a, const PeerRoute& b) {
        return a.reactor == b.reactor && a.id == b.id;
    }
    friend bool operator<(const PeerRoute& a, const PeerRoute& b) {
        return a.reactor != b.reactor ? a.reactor < b.reactor : a.id < b.id;
    }
};

struct PeerInfo {
    PeerId id;
    std::vector<Address> addresses;  // at most kMaxAddresses
    ConnRole role = ConnRole::Inbound;
    TransportKind transport = TransportKind::Tcp;
    uint8_t transports = 0;  // announced in identify: bit 0 TCP, bit 1 UDP
    // The host text and port this node dialled for the connection; empty and 0 when it did not
    // dial it. Lets a caller tell the peer it reached at an address from any other.
    std::string dial_host;
    uint16_t dial_port = 0;
    // The addresses this node vouches for itself (family None until known): the one it dialled,
    // and the peer's observed IP with the listen port it announced. The rest of `addresses` is
    // what the peer claims about itself.
    Address dialled;
    Address listen_endpoint;
};

// The addresses at which `info`'s peer can be taken to be reached: the vouched-for ones (dialled,
// observed listen endpoint), and those it advertises at an IP this node dialled it at or saw it
// come from. A claim at any other IP is left out, so a peer cannot pass for another host.
std::vector<Address> confirmed_addresses(const PeerInfo& info);

class PeerTable {
  public:
    static constexpr size_t kMaxAddresses = 32;

    enum class Outcome : uint8_t { Added = 0, Updated = 1, Replaced = 2, Rejected = 3 };
    struct AddResult {
        Outcome outcome = Outcome::Added;
        std::optional<PeerRoute> close;  // with Replaced (the old route) and Rejected (the new)
    };
    struct Destination {
        PeerRoute route;
        bool writable = false;
        std::shared_ptr<std::atomic<size_t>> queued;
        std::shared_ptr<std::atomic<Nanos>> active;
    };

    AddResult add(const PeerInfo& info, PeerRoute route, bool own_id_lower);
    std::vector<Address> add_addresses(const PeerId& id, PeerRoute route,
                                       const std::vector<Address>& candidates);
    void set_writable(const PeerId& id, PeerRoute route, bool writable);
    void set_supported_transports(const PeerId& id, PeerRoute route, uint8_t transports);
    void set_listen_endpoint(const PeerId& id, PeerRoute route, const Address& endpoint);
    bool remove(const PeerId& id, PeerRoute route);

    std::optional<PeerRoute> route(const PeerId& id) const;
    std::optional<PeerInfo> info(const PeerId& id) const;
    bool contains(const PeerId& id) const;
    std::optional<Destination> destination(const PeerId& id) const;
    // The counter of the entry, when `route` is the registered one.
    std::shared_ptr<std::atomic<size_t>> queued_for(const PeerId& id, PeerRoute route) const;
    // When the entry last did something for the node (clock nanoseconds), when `route` is the
    // registered one: its connection and its senders set it.
    std::shared_ptr<std::atomic<Nanos>> active_for(const PeerId& id, PeerRoute route) const;
    std::vector<PeerInfo> snapshot() const;
    bool all_writable() const;
    size_t count() const { return count_.load(std::memory_order_relaxed); }

    // Room for a newcomer in a full table. An inbound peer is idle when it has done nothing for
    // the node since `now - idle` and nothing holds it (hold: an offer of its waits for an
    // answer); holds are counted per id and outlive its connections.
    bool has_idle(Nanos now, Nanos idle) const;
    // Marks the idle inbound peer quiet the longest as leaving and gives its route to close; it
    // no longer counts in staying(). None when no peer is idle.
    std::optional<PeerRoute> evict_idle(Nanos now, Nanos idle);
    size_t staying() const;
    void hold(const PeerId& id, bool held);

  private:
    struct Entry {
        PeerInfo info;
        PeerRoute route;
        bool writable = true;
        std::shared_ptr<std::atomic<size_t>> queued;
        std::shared_ptr<std::atomic<Nanos>> active;
        bool leaving = false;
    };
    // The idle inbound entry quiet the longest; under the lock.
    const PeerId* idlest(Nanos now, Nanos idle) const;

    mutable std::shared_mutex mutex_;
    std::unordered_map<PeerId, Entry, PeerId::Hash> entries_;
    std::unordered_map<PeerId, uint32_t, PeerId::Hash> holds_;
    size_t leaving_ = 0;
    std::atomic<size_t> count_{0};
};

}  // namespace libvell
