/*
 * Keeps the connection that stands for each peer and settles which survives when a second one
 * appears; the result of add names the route the caller has to close. The setters, add_addresses
 * and remove act only when given the registered route, so late events from a replaced connection
 * leave the new entry alone. Eviction takes two steps: evict_idle marks an entry as leaving, and
 * remove later erases it. The counters and stamps handed out are shared pointers, so they stay
 * valid after their entry is gone.
 */
#include "p2p/node/peer_table.h"

#include <algorithm>
#include <mutex>

#include "p2p/link/conn_state.h"

namespace libvell {

namespace {

std::shared_ptr<std::atomic<size_t>> new_counter() {
    return std::make_shared<std::atomic<size_t>>(0);
}

// Copies the value into a new atomic instead of sharing the old one, so a holder of the replaced
// connection's stamp cannot make the new entry look active.
std::shared_ptr<std::atomic<Nanos>> new_stamp(const std::shared_ptr<std::atomic<Nanos>>& from) {
    return std::make_shared<std::atomic<Nanos>>(from ? from->load() : Nanos{0});
}

// True when the new connection beats the registered one. Both ends reach the same verdict, so
// both keep the same connection.
bool new_wins(const PeerInfo& old_info, const PeerInfo& new_info, bool own_id_lower) {
    const bool old_relay = old_info.transport == TransportKind::Relay;
    const bool new_relay = new_info.transport == TransportKind::Relay;
    // A direct connection beats a relayed one whatever the roles: old relayed and new direct gives
    // true, the reverse false.
    if (old_relay != new_relay) return old_relay;
    if (old_info.role != new_info.role) {
        // The connection dialled by the lower id wins. When both nodes dial each other, the lower
        // one favours Outbound and the higher one Inbound, which are two ends of the same
        // connection.
        const ConnRole winner = own_id_lower ? ConnRole::Outbound : ConnRole::Inbound;
        return new_info.role == winner;
    }
    if (old_info.transport == new_info.transport) return true;
    return new_info.transport == TransportKind::Udp;
}

}  // namespace

std::vector<Address> confirmed_addresses(const PeerInfo& info) {
    std::vector<Address> out;
    const auto add = [&out](const Address& a) {
        if (a.ip.family != IpFamily::None && std::find(out.begin(), out.end(), a) == out.end())
            out.push_back(a);
    };
    add(info.dialled);
    add(info.listen_endpoint);
    for (const Address& a : info.addresses) {
        // Only the IP is compared: if port 4000 was dialled, a claim of port 5000 at the same IP
        // is still added.
        const bool seen_at =
            (info.dialled.ip.family != IpFamily::None && a.ip == info.dialled.ip) ||
            (info.listen_endpoint.ip.family != IpFamily::None && a.ip == info.listen_endpoint.ip);
        if (seen_at) add(a);
    }
    return out;
}

PeerTable::AddResult PeerTable::add(const PeerInfo& info, PeerRoute route, bool own_id_lower) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(info.id);
    if (it == entries_.end()) {
        entries_.emplace(info.id, Entry{info, route, true, new_counter(), new_stamp(nullptr)});
        count_.fetch_add(1, std::memory_order_relaxed);
        return {Outcome::Added, std::nullopt};
    }
    Entry& entry = it->second;
    if (entry.route == route) {
        // Overwrites the whole info, including addresses gained through add_addresses; the
        // writable and leaving flags, the counter and the stamp stay.
        entry.info = info;
        return {Outcome::Updated, std::nullopt};
    }
    if (new_wins(entry.info, info, own_id_lower)) {
        const PeerRoute old = entry.route;
        // The assignment below resets leaving to false, so the tally has to drop first or
        // staying() would remain one too low.
        if (entry.leaving) --leaving_;
        // The byte counter starts again at 0, as the old one belongs to the old connection. The
        // activity stamp carries over, so a reconnect alone does not make a quiet peer look busy.
        entry = Entry{info, route, true, new_counter(), new_stamp(entry.active)};
        return {Outcome::Replaced, old};
    }
    return {Outcome::Rejected, route};
}

std::vector<Address> PeerTable::add_addresses(const PeerId& id, PeerRoute route,
                                              const std::vector<Address>& candidates) {
    std::vector<Address> added;
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !(it->second.route == route)) return added;
    std::vector<Address>& held = it->second.info.addresses;
    for (const Address& a : candidates) {
        // With 30 addresses held and 5 new ones offered, the first 2 are taken and the rest
        // dropped.
        if (held.size() >= kMaxAddresses) break;
        if (std::find(held.begin(), held.end(), a) != held.end()) continue;
        held.push_back(a);
        added.push_back(a);
    }
    return added;
}

void PeerTable::set_writable(const PeerId& id, PeerRoute route, bool writable) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.route == route) it->second.writable = writable;
}

void PeerTable::set_supported_transports(const PeerId& id, PeerRoute route, uint8_t transports) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.route == route) it->second.info.transports = transports;
}

void PeerTable::set_listen_endpoint(const PeerId& id, PeerRoute route, const Address& endpoint) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.route == route)
        it->second.info.listen_endpoint = endpoint;
}

bool PeerTable::remove(const PeerId& id, PeerRoute route) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !(it->second.route == route)) return false;
    if (it->second.leaving) --leaving_;
    entries_.erase(it);
    count_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

std::optional<PeerRoute> PeerTable::route(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.route;
}

std::optional<PeerInfo> PeerTable::info(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second.info;
}

bool PeerTable::contains(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    return entries_.count(id) > 0;
}

std::optional<PeerTable::Destination> PeerTable::destination(const PeerId& id) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    // All four values are read under one lock, so they belong to the same connection.
    return Destination{it->second.route, it->second.writable, it->second.queued, it->second.active};
}

std::shared_ptr<std::atomic<Nanos>> PeerTable::active_for(const PeerId& id, PeerRoute route) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !(it->second.route == route)) return nullptr;
    return it->second.active;
}

// The result points at the key inside entries_, so it is good only while the caller keeps the lock
// and the entry.
const PeerId* PeerTable::idlest(Nanos now, Nanos idle) const {
    const PeerId* found = nullptr;
    Nanos quiet_since = 0;
    for (const auto& [id, entry] : entries_) {
        // Peers this node dialled are its own choice; a relayed circuit rides on another peer.
        if (entry.leaving || entry.info.role != ConnRole::Inbound ||
            entry.info.transport == TransportKind::Relay || holds_.count(id) > 0)
            continue;
        const Nanos last = entry.active->load(std::memory_order_relaxed);
        // Exactly `idle` of silence is enough: with now 100 and idle 30, a stamp of 70 qualifies
        // and 71 does not.
        if (now - last < idle) continue;
        if (found == nullptr || last < quiet_since) {
            found = &id;
            quiet_since = last;
        }
    }
    return found;
}

bool PeerTable::has_idle(Nanos now, Nanos idle) const {
    std::shared_lock lock(mutex_);
    return idlest(now, idle) != nullptr;
}

std::optional<PeerRoute> PeerTable::evict_idle(Nanos now, Nanos idle) {
    std::unique_lock lock(mutex_);
    const PeerId* id = idlest(now, idle);
    if (id == nullptr) return std::nullopt;
    Entry& entry = entries_.at(*id);
    // The entry stays in the table until remove, but idlest skips it from here on, so another call
    // picks a different peer.
    entry.leaving = true;
    ++leaving_;
    return entry.route;
}

size_t PeerTable::staying() const {
    std::shared_lock lock(mutex_);
    // With 10 entries, 2 of them leaving, this gives 8 while count() still gives 10.
    return entries_.size() - leaving_;
}

void PeerTable::hold(const PeerId& id, bool held) {
    std::unique_lock lock(mutex_);
    if (held) {
        ++holds_[id];
        return;
    }
    auto it = holds_.find(id);
    // Erased at zero because idlest takes the mere presence of an id as a hold; a release without
    // a hold is ignored.
    if (it != holds_.end() && --it->second == 0) holds_.erase(it);
}

std::shared_ptr<std::atomic<size_t>> PeerTable::queued_for(const PeerId& id,
                                                           PeerRoute route) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || !(it->second.route == route)) return nullptr;
    return it->second.queued;
}

std::vector<PeerInfo> PeerTable::snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<PeerInfo> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(entry.info);
    return out;
}

bool PeerTable::all_writable() const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, entry] : entries_)
        if (!entry.writable) return false;
    return true;
}

}  // namespace libvell
