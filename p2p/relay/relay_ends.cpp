// The relay service's own circuit ends: attempts to reach a peer, circuits brought by a relay,
// the frames of those ends, and the peer events that concern them.
#include <string>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/relay/relay.h"
#include "p2p/relay/relay_wire.h"

namespace libvell {

namespace wire = relay_wire;

// ---- attempts ----

bool Relay::Circuits::begin_attempt(const PeerId& target) {
    {
        // First of two looks at the tables. The lock is dropped before the node is asked for its
        // peer list, because the mutex is never held across a call into the node. A cooldown
        // blocks only while its end lies after now: with the default 60000 ms, a failure at 10 s
        // refuses new attempts until 70 s.
        std::lock_guard lock(mutex_);
        if (!running.load() || attempts_.count(target)) return false;
        auto cd = cooldowns_.find(target);
        if (cd != cooldowns_.end() && cd->second > now()) return false;
        if (dialled_ >= config.max_dialled_circuits) return false;
    }
    std::vector<PeerId> candidates;
    for (const PeerInfo& p : network->peers()) {
        if (p.id == target) return false;  // already connected, by whatever transport
        // Only neighbours with a transport other than relay are asked, and no more than
        // probe_fanout of them, in the order the node lists them. The loop runs on once the list
        // is full, because a later entry may still be the target itself.
        if (p.transport != TransportKind::Relay && candidates.size() < config.probe_fanout)
            candidates.push_back(p.id);
    }
    if (candidates.empty()) return false;
    {
        std::lock_guard lock(mutex_);
        // Another thread may have begun an attempt for the same target while the lock was free, so
        // this is checked again. The attempt must be in the table before the first probe leaves:
        // handle_probe_ok drops answers that match no attempt.
        if (attempts_.count(target)) return false;
        Attempt a;
        a.deadline = now() + from_ms(int64_t(config.attempt_timeout_ms));
        attempts_.emplace(target, std::move(a));
    }
    for (const PeerId& c : candidates)
        send_frame(c, wire::Probe, 0, ByteView(target.data(), PeerId::size()));
    VELL_LOG(DEBUG, "relay",
             "Asking " + std::to_string(candidates.size()) + " peer(s) for a way to " +
                 target.short_hex());
    // True means the attempt is under way, not that a relay was found. Answers arrive through
    // handle_probe_ok, and the deadline bounds the wait.
    return true;
}

bool Relay::Circuits::in_cooldown(const PeerId& target) const {
    // Reads without cleaning up: an entry whose time has passed counts as no cooldown even if it
    // is still in the table.
    std::lock_guard lock(mutex_);
    auto it = cooldowns_.find(target);
    return it != cooldowns_.end() && it->second > now();
}

void Relay::Circuits::handle_probe_ok(const PeerId& sender, ByteView body) {
    const std::optional<PeerId> probed = wire::parse_peer(body);
    if (!probed) return;
    const PeerId& target = *probed;
    bool opening = false;
    {
        std::lock_guard lock(mutex_);
        auto it = attempts_.find(target);
        // An answer that comes after the attempt has ended is ignored.
        if (it == attempts_.end()) return;
        for (const PeerId& r : it->second.relays)
            if (r == sender) return;
        it->second.relays.push_back(sender);
        // While an open is pending, a new answer is only queued. If A answers first, it is opened
        // at once; B and C then wait, and if A denies, C is tried before B, since advance takes
        // from the back.
        opening = it->second.opening;
    }
    if (!opening) advance(target);
}

void Relay::Circuits::advance(const PeerId& target) {
    // Each pass uses up one relay that answered, so the loop ends with an open sent, no relays
    // left, or a check that says stop. Calling it when there is nothing to do is harmless, which
    // lets callers invoke it after any dialled leg ends.
    for (;;) {
        if (!running.load()) return;
        PeerId relay;
        uint32_t id = 0;
        std::shared_ptr<Circuit> circuit;
        {
            std::lock_guard lock(mutex_);
            auto it = attempts_.find(target);
            if (it == attempts_.end()) return;
            Attempt& a = it->second;
            // At the dial limit the queued relays are left untouched, so a later call can still
            // use them.
            if (a.opening || a.relays.empty() || dialled_ >= config.max_dialled_circuits) return;
            relay = a.relays.back();
            a.relays.pop_back();
            PeerLink& link = links_[relay];
            std::optional<uint32_t> allocated = allocate_id(link, relay);
            if (!allocated) continue;  // every id near the cursor is taken: try the next relay
            id = *allocated;
            circuit = Circuit::opening(id, std::make_shared<Carrier>(shared_from_this(), relay),
                                       config.circuit_window);
            // The leg, the count and the attempt's opening mark change under one lock, so a second
            // thread in advance sees the open and returns. The route stays empty until the node
            // has adopted the link.
            link.legs[id] = Leg{circuit, PeerRoute{}, target, true};
            ++dialled_;
            a.opening = true;
            a.relay = relay;
            a.circuit_id = id;
        }
        std::optional<PeerRoute> route;
        // Called without the lock, since a refused RelayLink may be destroyed in here and its
        // destructor takes the mutex.
        if (circuit_service != nullptr)
            route = circuit_service->adopt_circuit(
                relay, std::make_unique<RelayLink>(circuit, target), ConnRole::Outbound, false);
        if (route) {
            {
                std::lock_guard lock(mutex_);
                // The leg is looked up again instead of kept by reference, because the relay may
                // have disconnected during the adoption and taken the leg with it.
                auto lit = links_.find(relay);
                if (lit != links_.end()) {
                    auto leg = lit->second.legs.find(id);
                    if (leg != lit->second.legs.end()) leg->second.route = *route;
                }
            }
            // Body of an open: the target's id, then this end's receive window as four big-endian
            // bytes; the default 262144 goes out as 00 04 00 00. It is sent after the route is
            // stored, so the reply finds a route to wake.
            std::vector<uint8_t> body(target.bytes.begin(), target.bytes.end());
            append_u32_be(body, config.circuit_window);
            send_frame(relay, wire::Open, id, ByteView(body));
            return;
        }
        (void)take_leg(relay, id);
        // The loop tries the next relay that answered.
    }
}

void Relay::Circuits::finish_attempt(const PeerId& target, bool success) {
    std::lock_guard lock(mutex_);
    auto it = attempts_.find(target);
    // Without an attempt nothing happens, not even a cooldown, so this may be called for every
    // peer that connects. A circuit still being opened keeps its leg; only the attempt goes.
    if (it == attempts_.end()) return;
    attempts_.erase(it);
    if (!success) cooldowns_[target] = now() + from_ms(int64_t(config.failure_cooldown_ms));
}

void Relay::Circuits::release_attempt(const PeerId& target, const PeerId& relay, uint32_t id) {
    auto it = attempts_.find(target);
    if (it == attempts_.end()) return;
    // Both relay and id must match, so the end of an older circuit cannot clear the mark of an
    // open now pending elsewhere. The attempt itself stays, with its deadline and remaining
    // relays, ready for advance.
    if (it->second.relay == relay && it->second.circuit_id == id) {
        it->second.opening = false;
        it->second.circuit_id = 0;
    }
}

Relay::Circuits::TakenLeg Relay::Circuits::take_leg_locked(const PeerId& peer, uint32_t id) {
    TakenLeg out;
    auto lit = links_.find(peer);
    if (lit == links_.end()) return out;
    auto it = lit->second.legs.find(id);
    if (it == lit->second.legs.end()) return out;
    // The circuit is copied out before the erase, so the caller holds a reference and the last one
    // is not dropped under the lock. With found left false, the other fields carry nothing.
    out.circuit = it->second.circuit;
    out.route = it->second.route;
    out.remote = it->second.remote;
    out.found = true;
    out.dialled = it->second.dialled;
    if (out.dialled) {
        if (dialled_ > 0) --dialled_;
        release_attempt(out.remote, peer, id);
    } else if (accepted_ > 0) {
        --accepted_;
    }
    lit->second.legs.erase(it);
    return out;
}

Relay::Circuits::TakenLeg Relay::Circuits::take_leg(const PeerId& peer, uint32_t id) {
    std::lock_guard lock(mutex_);
    return take_leg_locked(peer, id);
}

void Relay::Circuits::wake(PeerRoute route, uint32_t events) {
    // No events, or a route with id 0, means there is no connection to wake.
    if (events != 0 && route.id != 0 && circuit_service != nullptr)
        circuit_service->wake_circuit(route, events);
}

// ---- being reached ----

// A circuit offered through `relay`, step by step: the offer read and checked, the circuit end
// stored, handed to the node as an inbound connection, and accepted.
void Relay::Circuits::handle_incoming(const PeerId& relay, uint32_t id, ByteView body) {
    const std::optional<IncomingRequest> request = read_incoming(relay, id, body);
    if (!request) return;
    const std::shared_ptr<Circuit> circuit = take_in(relay, id, *request);
    if (!circuit || !hand_to_node(relay, id, circuit, request->origin)) return;
    std::vector<uint8_t> accept;
    append_u32_be(accept, config.circuit_window);
    // Accept goes out only after hand_to_node has stored the route, so data that follows it can
    // wake the connection. Its body grants the opener this end's window.
    send_frame(relay, wire::Accept, id, ByteView(accept));
    VELL_LOG(
        DEBUG, "relay",
        "Accepted a circuit from " + request->origin.short_hex() + " via " + relay.short_hex());
}

std::optional<Relay::Circuits::IncomingRequest> Relay::Circuits::read_incoming(const PeerId& relay,
                                                                               uint32_t id,
                                                                               ByteView body) {
    if (id == 0) return std::nullopt;
    const std::optional<wire::Request> read = wire::parse_request(body);
    if (!config.accept_circuits || !read) {
        deny(relay, id, wire::TargetRefused);
        return std::nullopt;
    }
    const IncomingRequest request{read->peer, read->window};
    // A circuit from this node to itself is refused, as is one from an origin that already has a
    // direct connection.
    if (request.origin == network->local_id()) {
        deny(relay, id, wire::TargetRefused);
        return std::nullopt;
    }
    const std::vector<PeerInfo> peers = network->peers();
    if (directly_connected(peers, request.origin)) {
        deny(relay, id, wire::TargetRefused);
        return std::nullopt;
    }
    // The relay must itself be a direct neighbour, so circuits are not stacked on circuits.
    if (!directly_connected(peers, relay)) {
        deny(relay, id, wire::RelayedEnd);
        return std::nullopt;
    }
    return request;
}

// The accepted end, stored as a leg of the relay's link; nothing (denied, or a repeated id
// ignored) when this node takes no more.
std::shared_ptr<Circuit> Relay::Circuits::take_in(const PeerId& relay, uint32_t id,
                                                  const IncomingRequest& request) {
    std::lock_guard lock(mutex_);
    if (!running.load()) {
        deny(relay, id, wire::TargetRefused);
        return nullptr;
    }
    // Without a circuit service this node cannot take the circuit in.
    if (accepted_ >= config.max_accepted_circuits || circuit_service == nullptr) {
        deny(relay, id, wire::AtLimit);
        return nullptr;
    }
    PeerLink& link = links_[relay];
    // Legs and forwards of one link share the id space. A repeated id gets no deny, since that
    // frame would name the circuit already using it.
    if (link.legs.count(id) || link.forwards.count(id)) return nullptr;
    // The opener's window limits what this end may send, while config.circuit_window is what it
    // grants in return. A dialled circuit starts with its own window only and learns the other
    // from Accept.
    std::shared_ptr<Circuit> circuit =
        Circuit::accepted(id, std::make_shared<Carrier>(shared_from_this(), relay), request.window,
                          config.circuit_window);
    link.legs[id] = Leg{circuit, PeerRoute{}, request.origin, false};
    ++accepted_;
    return circuit;
}

// The node adopts the end as an inbound connection; its route is kept with the leg.
bool Relay::Circuits::hand_to_node(const PeerId& relay, uint32_t id,
                                   const std::shared_ptr<Circuit>& circuit, const PeerId& origin) {
    std::optional<PeerRoute> route = circuit_service->adopt_circuit(
        relay, std::make_unique<RelayLink>(circuit, origin), ConnRole::Inbound, true);
    if (!route) {
        (void)take_leg(relay, id);
        deny(relay, id, wire::AtLimit);
        return false;
    }
    std::lock_guard lock(mutex_);
    auto lit = links_.find(relay);
    if (lit != links_.end()) {
        auto leg = lit->second.legs.find(id);
        if (leg != lit->second.legs.end()) leg->second.route = *route;
    }
    return true;
}

// ---- frames for own circuit ends ----

void Relay::Circuits::leg_frame(const PeerId& sender, uint8_t kind, uint32_t id, ByteView body) {
    if (kind == wire::Deny || kind == wire::Close) {
        // Taking the leg before acting makes the end happen once: a second Deny or Close for this
        // id finds nothing and returns.
        TakenLeg leg = take_leg(sender, id);
        if (!leg.found) return;
        if (kind == wire::Deny) {
            const uint8_t reason = wire::parse_reason(body).value_or(wire::Unspecified);
            VELL_LOG(
                DEBUG, "relay",
                "Circuit through " + sender.short_hex() + " refused: " + wire::deny_text(reason));
            wake(leg.route, leg.circuit->on_closed(CloseReason::ConnectFailed, false));
            if (circuit_service != nullptr)
                circuit_service->close_circuit(leg.route, CloseReason::ConnectFailed);
        } else {
            // Only a reason of exactly 0 is graceful; a missing or different one is handled as a
            // reset.
            const bool graceful = wire::parse_reason(body) == uint8_t(0);
            wake(leg.route,
                 leg.circuit->on_closed(graceful ? CloseReason::PeerClosed : CloseReason::PeerReset,
                                        graceful));
        }
        // After a refused open this tries the next relay. If the connection had already come up,
        // its attempt is gone and advance returns at once.
        if (leg.dialled) advance(leg.remote);
        return;
    }
    std::shared_ptr<Circuit> circuit;
    PeerRoute route;
    {
        std::lock_guard lock(mutex_);
        auto lit = links_.find(sender);
        if (lit == links_.end()) return;
        auto it = lit->second.legs.find(id);
        if (it == lit->second.legs.end()) return;
        // Circuit and route are copied so that the calls below run without the lock; the shared
        // reference keeps the circuit alive if another thread removes the leg meanwhile.
        circuit = it->second.circuit;
        route = it->second.route;
    }
    // Stays 0 for a kind not handled below, and wake then does nothing.
    uint32_t events = 0;
    if (kind == wire::Accept || kind == wire::Credit) {
        const std::optional<uint32_t> granted = wire::parse_grant(body);
        if (!granted) return;
        events = kind == wire::Accept ? circuit->on_accept(*granted) : circuit->on_credit(*granted);
    } else if (kind == wire::Data) {
        if (body.empty()) return;
        events = circuit->on_data(body);
    }
    wake(route, events);
}

// ---- peer events ----

void Relay::Circuits::on_peer_connected(const Peer& peer) {
    if (!running.load()) return;
    // Runs before the upgrade checks, since the attempt has succeeded whichever transport brought
    // the peer up.
    finish_attempt(peer.id, true);
    if (!config.upgrade_to_direct) return;
    // Loaded once, so the pointer tested for null is the one called.
    HolePunchService* punch = punch_service.load();
    if (punch == nullptr) return;
    bool relayed = false;
    for (const PeerInfo& p : network->peers())
        if (p.id == peer.id) relayed = p.transport == TransportKind::Relay;
    if (!relayed) return;
    VELL_LOG(DEBUG, "relay",
             "Relayed peer " + peer.id.short_hex() +
                 " is up; trying to replace the circuit with a direct link");
    (void)punch->punch(peer.id);
}

void Relay::Circuits::on_peer_disconnected(const PeerId& peer) {
    PeerLink link;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        // The whole link is moved out, so its circuits are closed and their references dropped
        // after the lock is released, while other threads already find the peer gone.
        link = std::move(it->second);
        links_.erase(it);
        for (auto& [id, leg] : link.legs) {
            if (leg.dialled) {
                if (dialled_ > 0) --dialled_;
                // Must come before the advance call below, which returns while the attempt is
                // still marked as opening.
                release_attempt(leg.remote, peer, id);
            } else if (accepted_ > 0) {
                --accepted_;
            }
        }
    }
    for (auto& [id, leg] : link.legs) {
        wake(leg.route, leg.circuit->on_closed(CloseReason::PeerReset, false));
        if (circuit_service != nullptr)
            circuit_service->close_circuit(leg.route, CloseReason::PeerReset);
        if (leg.dialled) advance(leg.remote);
    }
    const uint8_t abortive = 1;
    for (auto& [id, f] : link.forwards) {
        // The far end gets reason 1, which leg_frame reads as a reset. If opener A (id 5) drops
        // while joined to target B (id 9), A's forward names B and 9: Close goes to B with id 9,
        // then B's half is erased and carried_ falls by one for the pair.
        send_frame(f.peer, wire::Close, f.id, ByteView(&abortive, 1));
        std::lock_guard lock(mutex_);
        // Through erase_forward, so the opener's count falls when the target is the one gone.
        if (erase_forward(f.peer, f.id) && carried_ > 0) --carried_;
    }
}

void Relay::Circuits::on_peer_writable(const PeerId& peer) {
    // A snapshot of the legs, since on_carrier_writable and the wakes must run without the lock
    // and the table may change in between.
    std::vector<std::pair<std::shared_ptr<Circuit>, PeerRoute>> legs;
    {
        std::lock_guard lock(mutex_);
        auto it = links_.find(peer);
        if (it == links_.end()) return;
        for (auto& [id, leg] : it->second.legs) legs.emplace_back(leg.circuit, leg.route);
    }
    for (auto& [circuit, route] : legs) wake(route, circuit->on_carrier_writable());
}

}  // namespace libvell
