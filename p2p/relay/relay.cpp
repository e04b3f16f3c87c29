// The relay service: life cycle, frame dispatch, the relay role, the carrier and the link.
// The own circuit ends (attempts, being reached, frames for legs) are in relay_ends.cpp.
#include "p2p/relay/relay.h"

#include <string>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/relay/relay_wire.h"

namespace libvell {

namespace wire = relay_wire;

// ---- the service ----

Relay::Relay() : Relay(Config{}) {}

Relay::Relay(Config config) : config_(config), state_(std::make_shared<Circuits>(config)) {}

Relay::~Relay() {
    stop();
}

void Relay::attach(NodeContext& context) {
    state_->network = context.network;
    state_->circuit_service = context.services ? context.services->find<CircuitService>() : nullptr;
    if (context.services) context.services->provide<RelayService>(this);
    // The handlers capture this copy, not `this`: a message delivered after the Relay is destroyed
    // still finds live state, and handle drops it because running is false.
    std::shared_ptr<Circuits> s = state_;
    PeerNetwork& net = *context.network;
    net.on_message(MessageType::Relay,
                   [s](const Peer& peer, ByteView payload) { s->handle(peer.id, payload); });
    net.on_peer_connected([s](const Peer& peer) { s->on_peer_connected(peer); });
    net.on_peer_disconnected(
        [s](const PeerId& peer, CloseReason) { s->on_peer_disconnected(peer); });
    net.on_peer_writable([s](const Peer& peer) { s->on_peer_writable(peer.id); });
    services_ = context.services;
    tick_->attach(services_);
    std::shared_ptr<PeriodicTick> tick = tick_;
    if (!s->clock) s->clock = [tick] { return tick->now(); };
}

void Relay::start() {
    if (state_->circuit_service == nullptr)
        VELL_LOG(WARN, "relay",
                 "No CircuitService is published; this node can relay for others but cannot "
                 "itself be relayed");
    if (services_ != nullptr && config_.upgrade_to_direct)
        state_->punch_service.store(services_->find<HolePunchService>());
    // Goes up before the ticker starts, as a tick that finds running false returns without doing
    // anything.
    state_->running.store(true);
    std::shared_ptr<Circuits> state = state_;
    tick_->start("relay", from_ms(int64_t(config_.tick_ms)), [state](Nanos) { state->tick(); });
}

void Relay::stop() {
    // The order matters: running falls first, so handle and tick turn new work away, then the
    // ticker stops, and only then is the state emptied. The destructor comes here too, and
    // emptying the state twice changes nothing.
    state_->running.store(false);
    tick_->stop();
    state_->shutdown();
}

// False can mean that the service is stopped, that relays are not used, that no CircuitService was
// found to receive the circuit, or that the target is this node. The null test of the network must
// stand before local_id.
bool Relay::connect_via_relay(const PeerId& target) {
    Circuits& s = *state_;
    if (!s.running.load() || !config_.use_relays || s.circuit_service == nullptr ||
        s.network == nullptr || target == s.network->local_id())
        return false;
    return s.begin_attempt(target);
}

uint64_t Relay::circuits() const {
    return state_->circuits();
}
uint64_t Relay::carried_circuits() const {
    return state_->carried_circuits();
}
uint64_t Relay::carried_bytes() const {
    return state_->carried_bytes_total.load();
}
uint64_t Relay::attempts() const {
    return state_->attempt_count();
}

// ---- shared state: queries and helpers ----

uint64_t Relay::Circuits::circuits() const {
    std::lock_guard lock(mutex_);
    return dialled_ + accepted_;
}

uint64_t Relay::Circuits::carried_circuits() const {
    std::lock_guard lock(mutex_);
    return carried_;
}

uint64_t Relay::Circuits::attempt_count() const {
    std::lock_guard lock(mutex_);
    return attempts_.size();
}

uint64_t Relay::Circuits::opened_by(const PeerId& opener) const {
    std::lock_guard lock(mutex_);
    auto it = links_.find(opener);
    return it == links_.end() ? 0 : it->second.opened;
}

// Takes no lock itself: admit_open and store_carried reach it through deny with mutex_ held. The
// result of the send is dropped; Carrier::send does report it, as back-pressure.
void Relay::Circuits::send_frame(const PeerId& peer, uint8_t kind, uint32_t id, ByteView body) {
    if (network == nullptr) return;
    const std::vector<uint8_t> frame = wire::build(kind, id, body);
    (void)network->send(peer, MessageType::Relay, ByteView(frame));
}

void Relay::Circuits::deny(const PeerId& peer, uint32_t id, uint8_t reason) {
    send_frame(peer, wire::Deny, id, ByteView(&reason, 1));
}

bool Relay::Circuits::listed(const std::vector<PeerInfo>& peers, const PeerId& id) const {
    for (const PeerInfo& p : peers)
        if (p.id == id) return true;
    return false;
}

bool Relay::Circuits::directly_connected(const std::vector<PeerInfo>& peers,
                                         const PeerId& id) const {
    // Keeps looking past a relayed entry, since the same peer may also be listed with a direct
    // transport. A peer reachable only through a relay does not count, so an open cannot stack one
    // circuit on another.
    for (const PeerInfo& p : peers)
        if (p.id == id && p.transport != TransportKind::Relay) return true;
    return false;
}

// Charges one request to the peer's fixed window; probes and opens share the count, and the caller
// holds mutex_. With a limit of 2 and a window of 1000 ms, requests at 0 and 400 ms pass, one at
// 900 ms is refused, and one at 1000 ms starts a new window. A refusal inside a running window
// leaves its count and start alone, so asking on does not prolong the wait.
bool Relay::Circuits::spend_request(const PeerId& peer) {
    PeerLink& link = links_[peer];
    const Nanos t = now();
    uint64_t count = 0;
    if (link.window_requests != 0 &&
        t - link.window_start < from_ms(int64_t(config.request_window_ms))) {
        count = link.window_requests;
    } else {
        link.window_start = t;
        link.window_requests = 0;
    }
    if (count >= config.requests_per_window) return false;
    link.window_requests = count + 1;
    return true;
}

// Picks an id free on this link, with mutex_ held. Comparing the node ids gives one end the even
// numbers from 2 and the other the odd ones from 3, so two ends allocating at the same moment
// cannot pick the same id. Ids 0 and 1 are never handed out.
std::optional<uint32_t> Relay::Circuits::allocate_id(PeerLink& link, const PeerId& peer) {
    constexpr uint32_t kWrapAt = 4294967040u;  // 2^32 - 256
    const uint32_t start = network->local_id() < peer ? 2 : 3;
    uint32_t candidate = std::max(link.next_id, start);
    for (int i = 0; i < 64; ++i) {
        // Even 4294967038 plus 2 reaches the wrap point, so the next candidate is 2 again; ids
        // still in use are skipped by the test below.
        const uint32_t next = uint64_t(candidate) + 2 >= kWrapAt ? start : candidate + 2;
        link.next_id = next;
        if (!link.legs.count(candidate) && !link.forwards.count(candidate)) return candidate;
        candidate = next;
    }
    return std::nullopt;
}

std::optional<Relay::Circuits::Forward> Relay::Circuits::erase_forward(const PeerId& peer,
                                                                       uint32_t id) {
    Forward* found = find_forward(peer, id);
    if (found == nullptr) return std::nullopt;
    // Moved out before the erase, which ends the life of *found. The result names the twin
    // forward, which the caller must erase too, and carried_ is left to the caller so that it
    // falls once per circuit and not once per half.
    Forward f = std::move(*found);
    PeerLink& link = links_[peer];
    link.forwards.erase(id);
    if (f.opener_side && link.opened > 0) --link.opened;
    return f;
}

// ---- dispatch ----

void Relay::Circuits::handle(const PeerId& sender, ByteView payload) {
    if (!running.load()) return;
    std::optional<wire::Frame> f = wire::parse(payload);
    if (!f) return;
    switch (f->kind) {
        case wire::Open:
            handle_open(sender, f->id, f->body);
            return;
        case wire::Probe:
            handle_probe(sender, f->body);
            return;
        case wire::Incoming:
            handle_incoming(sender, f->id, f->body);
            return;
        case wire::ProbeOk:
            handle_probe_ok(sender, f->body);
            return;
        default:
            handle_circuit_frame(sender, f->kind, f->id, f->body);
            return;
    }
}

void Relay::Circuits::handle_circuit_frame(const PeerId& sender, uint8_t kind, uint32_t id,
                                           ByteView body) {
    bool leg = false;
    bool forward = false;
    {
        // Only the role is settled under this lock. The circuit may vanish before the frame is
        // acted on, so the forward handlers look the id up again and drop the frame if it is gone.
        std::lock_guard lock(mutex_);
        auto it = links_.find(sender);
        if (it == links_.end()) return;
        leg = it->second.legs.count(id) != 0;
        forward = it->second.forwards.count(id) != 0;
    }
    // Deny and close name a forward first, the others a leg first; ids never name both.
    const bool forward_first = kind == wire::Deny || kind == wire::Close;
    if (forward_first ? forward : !leg && forward)
        forward_frame(sender, kind, id, body);
    else if (leg)
        leg_frame(sender, kind, id, body);
}

// ---- the relay role ----

void Relay::Circuits::handle_probe(const PeerId& asker, ByteView body) {
    // The asker hears ProbeOk or nothing; no refusal is sent. A malformed probe, or one aimed at
    // either end of this link, is dropped before it costs a request, while one that meets a full
    // relay or a missing target has been charged.
    const std::optional<PeerId> probed = wire::parse_peer(body);
    if (!config.offer_relay || !probed) return;
    const PeerId& target = *probed;
    if (target == asker || target == network->local_id()) return;
    uint64_t carried = 0;
    {
        std::lock_guard lock(mutex_);
        if (!spend_request(asker)) return;
        carried = carried_;
    }
    if (carried >= config.max_carried_circuits) return;
    if (!directly_connected(network->peers(), target)) return;
    send_frame(asker, wire::ProbeOk, 0, ByteView(target.data(), PeerId::size()));
}

// An open, step by step: the request read, the limits and both ends checked, the circuit stored,
// the ends checked once more, and the target told.
void Relay::Circuits::handle_open(const PeerId& opener, uint32_t id, ByteView body) {
    const std::optional<OpenRequest> request = read_open(opener, id, body);
    if (!request || !admit_open(opener, id) || !ends_reachable(opener, id, request->target)) return;
    const std::optional<uint32_t> new_id = store_carried(opener, id, *request);
    if (!new_id || !ends_still_here(opener, id, request->target)) return;
    VELL_LOG(
        DEBUG, "relay",
        "Carrying a circuit from " + opener.short_hex() + " to " + request->target.short_hex());
    // The body is the opener's id followed by its window as four big-endian bytes, so 262144 ends
    // it with 00 04 00 00. It travels under new_id, since the opener's own id means nothing on the
    // target's link.
    std::vector<uint8_t> incoming(opener.bytes.begin(), opener.bytes.end());
    append_u32_be(incoming, request->window);
    send_frame(request->target, wire::Incoming, *new_id, ByteView(incoming));
}

std::optional<Relay::Circuits::OpenRequest> Relay::Circuits::read_open(const PeerId& opener,
                                                                       uint32_t id, ByteView body) {
    if (id == 0) return std::nullopt;
    const std::optional<wire::Request> read = wire::parse_request(body);
    if (!config.offer_relay || !read) {
        deny(opener, id, wire::NotOffered);
        return std::nullopt;
    }
    const OpenRequest request{read->peer, read->window};
    if (request.target == opener || request.target == network->local_id()) {
        deny(opener, id, wire::NoTarget);
        return std::nullopt;
    }
    return request;
}

// Spends one of the opener's requests; false (denied, or a repeated id ignored) when it is over
// a bound.
bool Relay::Circuits::admit_open(const PeerId& opener, uint32_t id) {
    std::lock_guard lock(mutex_);
    const bool granted = spend_request(opener);
    PeerLink& link = links_[opener];
    if (!granted || !room_for_carried(link)) {
        deny(opener, id, wire::AtLimit);
        return false;
    }
    // A repeated id is ignored without a deny, which would carry the id of the circuit already
    // using it. The request is spent all the same.
    return !link.forwards.count(id) && !link.legs.count(id);
}

// Caller holds mutex_. The per-opener bound counts only circuits this peer asked for; those that
// end at it count towards the total alone.
bool Relay::Circuits::room_for_carried(const PeerLink& opener_link) const {
    return carried_ < config.max_carried_circuits &&
           opener_link.opened < config.max_carried_per_opener;
}

bool Relay::Circuits::ends_reachable(const PeerId& opener, uint32_t id, const PeerId& target) {
    const std::vector<PeerInfo> peers = network->peers();
    if (!directly_connected(peers, opener)) {
        deny(opener, id, wire::RelayedEnd);
        return false;
    }
    if (!directly_connected(peers, target)) {
        deny(opener, id, listed(peers, target) ? wire::RelayedEnd : wire::NoTarget);
        return false;
    }
    return true;
}

// Both forwards of the circuit, under one lock with the limits checked again: the id towards the
// target, or nothing (denied, or a repeated id ignored).
std::optional<uint32_t> Relay::Circuits::store_carried(const PeerId& opener, uint32_t id,
                                                       const OpenRequest& request) {
    std::lock_guard lock(mutex_);
    PeerLink& from = links_[opener];
    if (!room_for_carried(from)) {
        deny(opener, id, wire::AtLimit);
        return std::nullopt;
    }
    if (from.forwards.count(id) || from.legs.count(id)) return std::nullopt;
    // Adding this entry may rehash links_, but references into an unordered_map survive that, so
    // `from` stays valid. The two are different entries, as read_open refuses an opener that
    // targets itself.
    PeerLink& to = links_[request.target];
    const std::optional<uint32_t> new_id = allocate_id(to, request.target);
    if (!new_id) {
        deny(opener, id, wire::AtLimit);
        return std::nullopt;
    }
    auto meter = std::make_shared<Meter>();
    meter->created = now();
    meter->credit_to_opener = request.window;
    // Each half is filed under the id used on its own link and names the other: with 7 from the
    // opener and 12 towards the target, a frame with 7 leaves as 12, and a reply with 12 returns
    // as 7.
    from.forwards[id] = Forward{request.target, *new_id, meter, true};
    to.forwards[*new_id] = Forward{opener, id, meter, false};
    ++from.opened;
    ++carried_;
    return new_id;
}

// An end that disconnected since ends_reachable had its disconnection handled before the circuit
// existed, so nothing would ever remove it: look again now that it is stored (the node drops a
// peer from its list before it reports the disconnection), and take the circuit back if one left.
bool Relay::Circuits::ends_still_here(const PeerId& opener, uint32_t id, const PeerId& target) {
    const std::vector<PeerInfo> after = network->peers();
    const bool opener_here = directly_connected(after, opener);
    const bool target_here = directly_connected(after, target);
    if (opener_here && target_here) return true;
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        // Finds nothing when a close, for one, removed the circuit first; then the count is not
        // lowered again and no deny goes out.
        if (std::optional<Forward> f = erase_forward(opener, id)) {
            (void)erase_forward(f->peer, f->id);
            if (carried_ > 0) --carried_;
            removed = true;
        }
        // Neither link of a departed end outlives it here.
        const std::pair<PeerId, bool> ends[] = {{opener, opener_here}, {target, target_here}};
        for (const auto& [end, here] : ends) {
            auto it = links_.find(end);
            if (!here && it != links_.end() && it->second.legs.empty() &&
                it->second.forwards.empty())
                links_.erase(it);
        }
    }
    if (removed && opener_here) deny(opener, id, wire::NoTarget);
    return false;
}

// The pointer leads into links_, so it holds only under mutex_ and until the forward is erased;
// the frame handlers copy the Forward before unlocking.
Relay::Circuits::Forward* Relay::Circuits::find_forward(const PeerId& peer, uint32_t id) {
    auto lit = links_.find(peer);
    if (lit == links_.end()) return nullptr;
    auto fit = lit->second.forwards.find(id);
    return fit == lit->second.forwards.end() ? nullptr : &fit->second;
}

void Relay::Circuits::forward_frame(const PeerId& sender, uint8_t kind, uint32_t id,
                                    ByteView body) {
    switch (kind) {
        case wire::Accept:
        case wire::Credit:
            forward_grant(sender, kind, id, body);
            return;
        case wire::Data:
            forward_data(sender, id, body);
            return;
        case wire::Deny:
            forward_deny(sender, id, body);
            return;
        case wire::Close:
            // The sender has ended its side already, so only the other end is told. A close
            // without a readable reason is passed on as 1.
            close_carried(sender, id, wire::parse_reason(body).value_or(1), true, false);
            return;
        default:
            return;
    }
}

// What the sender grants is what the other end may send towards it. Only the target's first
// accept opens the opener's side, as only that one reaches an opening circuit end.
void Relay::Circuits::forward_grant(const PeerId& sender, uint8_t kind, uint32_t id,
                                    ByteView body) {
    const std::optional<uint32_t> granted = wire::parse_grant(body);
    if (!granted) return;
    const uint32_t amount = *granted;
    Forward f;
    {
        std::lock_guard lock(mutex_);
        const Forward* found = find_forward(sender, id);
        if (found == nullptr) return;
        f = *found;
        Meter& m = *f.meter;
        if (kind == wire::Credit) {
            (f.opener_side ? m.credit_to_opener : m.credit_to_target) += amount;
        } else if (!f.opener_side && !m.accepted) {
            // The first accept sets the credit and does not add to it, just as Circuit::on_accept
            // does, so the two counts agree even if a credit frame came first. A later accept
            // changes nothing here, though it is still passed on.
            m.accepted = true;
            m.credit_to_target = amount;
        }
    }
    std::vector<uint8_t> grant;
    append_u32_be(grant, amount);
    // Sent after the meter was raised: the other way round, data answering the grant could arrive
    // while the meter still refused it.
    send_frame(f.peer, kind, f.id, ByteView(grant));
}

void Relay::Circuits::forward_data(const PeerId& sender, uint32_t id, ByteView body) {
    if (body.empty()) return;
    Forward f;
    bool capped = false;
    uint64_t granted = 0;
    {
        std::lock_guard lock(mutex_);
        const Forward* found = find_forward(sender, id);
        if (found == nullptr) return;
        f = *found;
        // Data from the opener spends what the target granted, and the reverse. With 1000 B
        // granted, a 600 B frame leaves 400; a second one of 600 exceeds that, spends nothing and
        // closes the circuit.
        uint64_t& credit = f.opener_side ? f.meter->credit_to_target : f.meter->credit_to_opener;
        granted = credit;
        if (body.size <= credit) {
            credit -= body.size;
            f.meter->bytes += body.size;
            // The meter is shared, so the cap covers both directions together. 0 means no cap;
            // reaching it exactly is allowed, and the frame that passes it is dropped with the
            // circuit.
            capped = config.carried_byte_cap != 0 && f.meter->bytes > config.carried_byte_cap;
        }
    }
    if (body.size > granted) {
        // Only this circuit goes: the connection to the far end, and every other circuit on it,
        // must not pay for one sender that ignores its credit.
        VELL_LOG(DEBUG, "relay",
                 "Circuit from " + sender.short_hex() + " to " + f.peer.short_hex() +
                     " overran its credit (" + std::to_string(body.size) + " B with " +
                     std::to_string(granted) + " B granted); closing it");
        close_carried(sender, id, 1, true, true);
        return;
    }
    if (capped) {
        VELL_LOG(DEBUG, "relay", "Circuit from " + sender.short_hex() + " hit its byte cap");
        close_carried(sender, id, 1, true, true);
        return;
    }
    send_frame(f.peer, wire::Data, f.id, body);
    carried_bytes_total.fetch_add(body.size);
}

void Relay::Circuits::forward_deny(const PeerId& sender, uint32_t id, ByteView body) {
    const uint8_t reason = wire::parse_reason(body).value_or(wire::Unspecified);
    Forward f;
    {
        std::lock_guard lock(mutex_);
        const Forward* found = find_forward(sender, id);
        if (found == nullptr) return;
        f = *found;
    }
    // The deny itself tells the other end, and the sender issued it, so close_carried only clears
    // the records and sends no Close to either.
    deny(f.peer, f.id, reason);
    close_carried(sender, id, 1, false, false);
}

// Removes both halves under one lock, so when two callers race, the first does the work and the
// second finds no forward: carried_ falls once and no Close is repeated. Frames are sent after
// unlocking.
void Relay::Circuits::close_carried(const PeerId& peer, uint32_t id, uint8_t reason,
                                    bool tell_other, bool tell_peer) {
    std::optional<Forward> f;
    {
        std::lock_guard lock(mutex_);
        f = erase_forward(peer, id);
        if (!f) return;
        // The twin goes the same way whichever end closed, so the opener's count falls too.
        (void)erase_forward(f->peer, f->id);
        if (carried_ > 0) --carried_;
    }
    if (tell_other) send_frame(f->peer, wire::Close, f->id, ByteView(&reason, 1));
    if (tell_peer) send_frame(peer, wire::Close, id, ByteView(&reason, 1));
}

// ---- maintenance and stop ----

void Relay::Circuits::tick() {
    if (!running.load()) return;
    const Nanos t = now();
    // Work is only collected under the lock and carried out after it, since close_carried takes
    // mutex_ itself and would also change the maps being walked.
    std::vector<PeerId> expired;
    std::vector<PeerId> to_advance;
    std::vector<std::pair<PeerId, uint32_t>> aged;
    {
        std::lock_guard lock(mutex_);
        for (auto it = cooldowns_.begin(); it != cooldowns_.end();)
            it = it->second <= t ? cooldowns_.erase(it) : std::next(it);
        for (const auto& [target, a] : attempts_) {
            if (a.deadline <= t)
                expired.push_back(target);
            else if (!a.opening && !a.relays.empty())
                to_advance.push_back(target);
        }
        // Age is measured from the circuit's creation, whatever the traffic; 0 sets no limit.
        if (config.carried_lifetime_s != 0) {
            const Nanos lifetime = from_seconds(config.carried_lifetime_s);
            for (const auto& [peer, link] : links_)
                for (const auto& [id, f] : link.forwards)
                    if (t - f.meter->created >= lifetime) aged.emplace_back(peer, id);
        }
    }
    for (const PeerId& target : expired) {
        VELL_LOG(DEBUG, "relay", "No relay found for " + target.short_hex());
        finish_attempt(target, false);
    }
    for (const PeerId& target : to_advance) advance(target);
    // Both halves of an aged circuit share one creation time, so both are normally in the list;
    // the first call removes the pair and the second finds nothing.
    for (const auto& [peer, id] : aged) close_carried(peer, id, 1, true, true);
}

void Relay::Circuits::shutdown() {
    running.store(false);
    punch_service.store(nullptr);
    // No Close goes to the neighbours. The counts are zeroed in the same locked step as the maps,
    // so a query sees either all of the circuits or none.
    std::unordered_map<PeerId, PeerLink, PeerId::Hash> links;
    {
        std::lock_guard lock(mutex_);
        links.swap(links_);
        attempts_.clear();
        cooldowns_.clear();
        dialled_ = 0;
        accepted_ = 0;
        carried_ = 0;
    }
    // `links` (and with it possibly the last reference to a circuit) goes here, outside the lock.
}

// ---- carrier ----

bool Relay::Circuits::Carrier::send(uint32_t id, const ByteView* views, size_t count) {
    if (state_->network == nullptr) return false;
    const std::vector<uint8_t> frame = wire::build(wire::Data, id, views, count);
    // The network's answer goes straight back to Circuit::write, where false sets
    // blocked_on_carrier_ and holds up later writes.
    return state_->network->send(peer_, MessageType::Relay, ByteView(frame));
}

void Relay::Circuits::Carrier::grant_credit(uint32_t id, uint32_t bytes) {
    std::vector<uint8_t> body;
    append_u32_be(body, bytes);
    state_->send_frame(peer_, wire::Credit, id, ByteView(body));
}

void Relay::Circuits::Carrier::close(uint32_t id, CloseReason reason) {
    // Only two outcomes cross the wire: LocalClose and PeerClosed become 0, and others such as
    // ProtocolError become 1, so the far end cannot learn the exact reason.
    const uint8_t byte =
        reason == CloseReason::LocalClose || reason == CloseReason::PeerClosed ? 0 : 1;
    state_->send_frame(peer_, wire::Close, id, ByteView(&byte, 1));
}

void Relay::Circuits::Carrier::release(uint32_t id) {
    TakenLeg taken;
    {
        std::lock_guard lock(state_->mutex_);
        taken = state_->take_leg_locked(peer_, id);
    }
    // `taken` lets go of its circuit reference here, outside the lock.
}

// ---- link ----

RelayLink::~RelayLink() {
    // This reaches Carrier::release, which takes mutex_, so a RelayLink must not be destroyed by
    // code holding that lock.
    circuit_->release();
}

}  // namespace libvell
