#include "p2p/node/peer_table.h"

#include <algorithm>
#include <mutex>

#include "p2p/link/conn_state.h"

namespace libvell {

namespace {

std::shared_ptr<std::atomic<size_t>> new_counter() {
    return std::make_shared<std::atomic<size_t>>(0);
}

// True when the new connection beats the registered one. Both ends reach the same verdict, so
// both keep the same connection.
bool new_wins(const PeerInfo& old_info, const PeerInfo& new_info, bool own_id_lower) {
    const bool old_relay = old_info.transport == TransportKind::Relay;
    const bool new_relay = new_info.transport == TransportKind::Relay;
    if (old_relay != new_relay) return old_relay;
    if (old_info.role != new_info.role) {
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
        entries_.emplace(info.id, Entry{info, route, true, new_counter()});
        count_.fetch_add(1, std::memory_order_relaxed);
        return {Outcome::Added, std::nullopt};
    }
    Entry& entry = it->second;
    if (entry.route == route) {
        entry.info = info;
        return {Outcome::Updated, std::nullopt};
    }
    if (new_wins(entry.info, info, own_id_lower)) {
        const PeerRoute old = entry.route;
        entry = Entry{info, route, true, new_counter()};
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
    return Destination{it->second.route, it->second.writable, it->second.queued};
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
