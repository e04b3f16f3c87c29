// Hole punching: the service shell and the protocol state.
#include "p2p/punch/hole_punch.h"

#include <algorithm>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/punch/punch_wire.h"

namespace libvell {

namespace wire = punch_wire;

namespace {

constexpr size_t kMaxBudgetEntries = 4096;

Nanos ms(uint64_t v) {
    return from_ms(int64_t(v));
}

bool is_loopback(const IpAddress& ip) {
    if (ip.is_v4()) return ip.bytes[0] == 127;
    static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    return ip.is_v6() && ip.bytes == kOne;
}

bool is_link_local(const IpAddress& ip) {
    if (ip.is_v4()) return ip.bytes[0] == 169 && ip.bytes[1] == 254;
    // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match (0xbf &
    // 0xc0 is 0x80) and fec0 does not.
    return ip.is_v6() && ip.bytes[0] == 0xfe && (ip.bytes[1] & 0xc0) == 0x80;
}

// ::ffff:a.b.c.d reaches a.b.c.d through a dual-stack socket: judge it as that address.
IpAddress unmapped(const IpAddress& ip) {
    if (!ip.is_v6()) return ip;
    for (int i = 0; i < 10; ++i)
        if (ip.bytes[i] != 0) return ip;
    if (ip.bytes[10] != 0xff || ip.bytes[11] != 0xff) return ip;
    return IpAddress::from_v4({ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]});
}

}  // namespace

bool punch_endpoint_usable(const Address& endpoint, const IpAddress& rendezvous_ip) {
    if (endpoint.port == 0) return false;
    const IpAddress ip = unmapped(endpoint.ip);
    if (ip.family == IpFamily::None) return false;
    if (ip.is_v4()) {
        // 0.0.0.0/8 (this network), 224.0.0.0/4 (multicast), 240.0.0.0/4 with 255.255.255.255.
        if (ip.bytes[0] == 0 || ip.bytes[0] >= 224) return false;
    } else {
        if (ip.bytes[0] == 0xff) return false;  // multicast
        if (std::all_of(ip.bytes.begin(), ip.bytes.end(), [](uint8_t b) { return b == 0; }))
            return false;
    }
    const IpAddress via = unmapped(rendezvous_ip);
    if (is_loopback(ip)) return is_loopback(via);
    if (is_link_local(ip)) return is_link_local(via) && via.family == ip.family;
    return true;
}

// ---- the service ----

HolePunch::HolePunch() : HolePunch(Config{}) {}

HolePunch::HolePunch(Config config) : config_(config), state_(std::make_shared<Sessions>(config)) {}

HolePunch::~HolePunch() {
    stop();
}

void HolePunch::attach(NodeContext& context) {
    Sessions& s = *state_;
    s.network = context.network;
    services_ = context.services;
    if (services_ != nullptr) {
        s.dial = services_->find<DialService>();
        s.external = services_->find<ExternalAddressService>();
        services_->provide<HolePunchService>(this);
    }
    tick_->attach(services_);
    if (context.network == nullptr) return;
    std::shared_ptr<Sessions> state = state_;
    std::shared_ptr<PeriodicTick> tick = tick_;
    // The callbacks share ownership of the state and the tick instead of holding `this`, so one
    // that runs after this object is gone still finds both alive. Frames that arrive after stop
    // are dropped by the running check in handle.
    context.network->on_message(
        MessageType::HolePunch,
        [state, tick](const Peer& peer, ByteView b) { state->handle(peer, b, tick->now()); });
    context.network->on_peer_connected(
        [state, tick](const Peer& peer) { state->on_peer_connected(peer, tick->now()); });
}

void HolePunch::start() {
    // Looked up here, so a relay service attached after this one is found.
    if (config_.fallback_to_relay && services_ != nullptr)
        state_->relay.store(services_->find<RelayService>());
    // Set before the tick starts, because punch and handle refuse to work while it is false.
    state_->running.store(true);
    std::shared_ptr<Sessions> state = state_;
    tick_->start("hole punch", from_ms(int64_t(config_.tick_ms)),
                 [state](Nanos now) { state->service_sessions(now); });
}

// The relay pointer and the running flag go first, so later escalations find no relay and new
// frames are dropped while the tick is being stopped. The tables are cleared after that. A second
// call, such as the destructor's after an explicit stop, finds running false and skips the
// clearing.
void HolePunch::stop() {
    state_->relay.store(nullptr);
    const bool was_running = state_->running.exchange(false);
    tick_->stop();
    if (was_running) state_->clear();
}

bool HolePunch::punch(const PeerId& target) {
    return state_->punch(target, tick_->now());
}

size_t HolePunch::active_sessions() const {
    return state_->active_sessions();
}

// ---- queries ----

size_t HolePunch::Sessions::active_sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::optional<HolePunch::Sessions::Session> HolePunch::Sessions::session(const PeerId& peer) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

// The cooldown ends at its time stamp, not after it. An expired entry may stay in the table until
// the next service_sessions, so the time is compared here as well.
bool HolePunch::Sessions::in_cooldown(const PeerId& peer, Time now) const {
    std::lock_guard lock(mutex_);
    auto it = cooldowns_.find(peer);
    return it != cooldowns_.end() && now < it->second;
}

void HolePunch::Sessions::clear() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
    cooldowns_.clear();
    punched_.clear();
}

// A peer reached through a relay is left out, so it can still be punched to and its session is not
// taken for a success.
std::vector<PeerId> HolePunch::Sessions::directly_connected() const {
    std::vector<PeerId> out;
    if (network == nullptr) return out;
    for (const PeerInfo& p : network->peers())
        if (p.transport != TransportKind::Relay) out.push_back(p.id);
    return out;
}

std::vector<Address> HolePunch::Sessions::own_punch_addresses() const {
    if (external == nullptr) return {};
    std::vector<Address> out = external->external_udp_endpoints();
    const size_t cap = std::min<uint64_t>(config.max_endpoints, wire::kMaxEndpoints);
    if (out.size() > cap) out.resize(cap);
    return out;
}

// Gives the address punch_endpoint_usable measures loopback and link-local endpoints against. It
// is empty for a peer that is gone or connected through a relay, since a relayed connection does
// not show which network the peer is on.
IpAddress HolePunch::Sessions::rendezvous_ip(const PeerId& rendezvous) const {
    for (const PeerInfo& p : network->peers()) {
        if (p.id != rendezvous) continue;
        if (p.transport == TransportKind::Relay) return {};
        if (p.dialled.ip.family != IpFamily::None) return p.dialled.ip;
        return p.listen_endpoint.ip;
    }
    return {};
}

// The caller holds mutex_. Sessions this node initiated are not counted, so the limit in
// handle_connect falls on those a rendezvous brought in: with max_sessions at 64 it may hold 16,
// and with 2 the quarter rounds to 0 and is raised to 1.
size_t HolePunch::Sessions::sessions_via(const PeerId& rendezvous) const {
    size_t n = 0;
    for (const auto& [peer, s] : sessions_)
        if (!s.initiator && s.has_via && s.via == rendezvous) ++n;
    return n;
}

// ---- starting a punch ----

bool HolePunch::Sessions::punch(const PeerId& target, Time now) {
    if (!running.load() || network == nullptr || dial == nullptr) return false;
    if (target == network->local_id()) return false;
    const std::vector<PeerId> direct = directly_connected();
    if (std::find(direct.begin(), direct.end(), target) != direct.end()) return false;
    const std::string p = target.short_hex();
    // With a mapping per destination, the target would see another port than the one advertised,
    // so punching is skipped and a relay is tried at once.
    if (config.refuse_symmetric && external != nullptr &&
        external->udp_mapping() == NatMapping::EndpointDependent) {
        VELL_LOG(DEBUG, "punch",
                 "Not punching to " + p + ": our own mapping is per-destination (symmetric NAT)");
        escalate_to_relay(target);
        return false;
    }
    if (own_punch_addresses().empty()) {
        VELL_LOG(DEBUG, "punch",
                 "Not punching to " + p + ": no external datagram endpoint to advertise yet");
        escalate_to_relay(target);
        return false;
    }
    {
        // Running sessions, cooldowns and a full table refuse the punch without turning to a
        // relay. The session is entered before the request is sent, because handle_connect drops a
        // reply that has none; the lock is released before sending.
        std::lock_guard lock(mutex_);
        if (sessions_.count(target) != 0) return false;
        auto cd = cooldowns_.find(target);
        if (cd != cooldowns_.end() && now < cd->second) return false;
        if (sessions_.size() >= config.max_sessions) return false;
        Session s;
        s.initiator = true;
        s.deadline = now + ms(config.attempt_timeout_ms);
        sessions_[target] = s;
    }
    // False means that there was no peer to carry the request or no endpoint left to name. The
    // session is taken out again, or it would block the next punch until its deadline. True from
    // punch says only that the request is on its way.
    if (!send_connect(target, true, std::nullopt)) {
        {
            std::lock_guard lock(mutex_);
            sessions_.erase(target);
        }
        escalate_to_relay(target);
        return false;
    }
    VELL_LOG(DEBUG, "punch", "Punch rendezvous started with " + p);
    return true;
}

// ---- sending ----

bool HolePunch::Sessions::send_connect(const PeerId& target, bool initiate,
                                       const std::optional<PeerId>& via) {
    const std::vector<Address> own = own_punch_addresses();
    if (own.empty()) return false;
    // The wire flag marks a reply, the opposite of `initiate`. The endpoints are read anew for
    // each message, so a retry carries the current ones.
    const std::vector<uint8_t> inner = wire::build_connect(!initiate, own);
    return relay_to(target, ByteView(inner), via) > 0;
}

bool HolePunch::Sessions::send_sync(const PeerId& target, const std::optional<PeerId>& via) {
    const std::vector<uint8_t> inner = wire::build_sync();
    return relay_to(target, ByteView(inner), via) > 0;
}

size_t HolePunch::Sessions::relay_to(const PeerId& target, ByteView inner,
                                     const std::optional<PeerId>& via) {
    if (network == nullptr) return 0;
    const std::vector<uint8_t> payload = wire::build(wire::kToRendezvous, target, inner);
    // With a known rendezvous the message goes there alone; otherwise up to rendezvous_fanout
    // connected peers get a copy, the target excepted. With a fanout of 3 and five peers, one of
    // them the target, the result is 3. Results of the sends are ignored, so the count tells how
    // many were tried, not how many arrived.
    if (via) {
        (void)network->send(*via, MessageType::HolePunch, ByteView(payload));
        return 1;
    }
    size_t sent = 0;
    for (const PeerId& peer : network->connected_peers()) {
        if (sent >= config.rendezvous_fanout) break;
        if (peer == target) continue;
        (void)network->send(peer, MessageType::HolePunch, ByteView(payload));
        ++sent;
    }
    return sent;
}

// ---- receiving ----

void HolePunch::Sessions::handle(const Peer& from, ByteView payload, Time now) {
    if (!running.load() || network == nullptr) return;
    std::optional<wire::Payload> p = wire::parse(payload);
    if (!p) return;
    // The id in the payload changes its meaning with the kind: on the way to the rendezvous it
    // names the target, and in a relayed message the origin.
    if (p->kind == wire::kToRendezvous)
        handle_relay_request(from.id, p->id, p->inner, now);
    else if (p->kind == wire::kRelayed)
        handle_relayed(from.id, p->id, p->inner, now);
}

// Counts uses per peer in fixed windows, separately for each table passed in. With a budget of 2
// and a window of 1000 ms, calls at 5000, 5100 and 5200 ms give true, true and false, and one at
// 6000 ms opens a new window. A refused call does not lengthen the window.
bool HolePunch::Sessions::spend(std::unordered_map<PeerId, Window, PeerId::Hash>& table,
                                const PeerId& peer, Time now) {
    std::lock_guard lock(budget_mutex_);
    // The size is tested before the insertion, so a table can reach 4097 entries; the next call
    // empties it and all counts start afresh. This bounds the memory used for peers that are long
    // gone.
    if (table.size() > kMaxBudgetEntries) table.clear();
    Window& w = table[peer];
    if (w.start == 0 || now - w.start >= ms(config.forward_window_ms)) {
        w.start = now;
        w.count = 0;
    }
    if (w.count >= config.forward_budget) return false;
    ++w.count;
    return true;
}

void HolePunch::Sessions::handle_relay_request(const PeerId& sender, const PeerId& target,
                                               ByteView inner, Time now) {
    if (!config.act_as_rendezvous) return;
    if (target == network->local_id() || target == sender) return;
    const std::vector<PeerId> peers = network->connected_peers();
    if (std::find(peers.begin(), peers.end(), target) == peers.end()) return;
    // Charged last, so requests for an absent target do not use up the sender's budget.
    if (!spend(forwards_, sender, now)) {
        VELL_LOG(DEBUG, "punch", "Dropping relay from " + sender.short_hex() + ": over budget");
        return;
    }
    // The origin written here is the id of the connection the request came in on, not anything the
    // sender put into the payload.
    const std::vector<uint8_t> payload = wire::build(wire::kRelayed, sender, inner);
    (void)network->send(target, MessageType::HolePunch, ByteView(payload));
}

void HolePunch::Sessions::handle_relayed(const PeerId& rendezvous, const PeerId& origin,
                                         ByteView inner, Time now) {
    if (origin == network->local_id() || inner.empty()) return;
    if (inner[0] == wire::kSync) {
        handle_sync(origin, now);
        return;
    }
    if (inner[0] != wire::kConnect) return;
    std::optional<wire::Connect> c = wire::parse_connect(inner);
    if (!c) return;
    // Endpoints are filtered against the address of the peer that relayed them. If none is left,
    // handle_connect returns without touching a session.
    const IpAddress via_ip = rendezvous_ip(rendezvous);
    std::vector<Address> usable;
    for (const Address& a : c->endpoints)
        if (punch_endpoint_usable(a, via_ip)) usable.push_back(a);
    handle_connect(rendezvous, origin, !c->reply, std::move(usable), now);
}

void HolePunch::Sessions::handle_connect(const PeerId& rendezvous, const PeerId& origin,
                                         bool request, std::vector<Address> endpoints, Time now) {
    if (endpoints.empty()) return;
    if (endpoints.size() > config.max_endpoints) endpoints.resize(config.max_endpoints);
    // Every request may end in a dial burst: one origin gets the forwarding budget's rate.
    if (request && !spend(requests_, origin, now)) return;
    Lock lock(mutex_);
    auto it = sessions_.find(origin);
    // A reply counts only while this node's own request is waiting for one. When several
    // rendezvous carried the request, the first usable reply moves the session to Punching and the
    // later ones are dropped here.
    if (!request) {
        if (it == sessions_.end() || !it->second.initiator ||
            it->second.phase != Phase::ConnectSent)
            return;
    } else if (it == sessions_.end()) {
        auto cd = cooldowns_.find(origin);
        if (sessions_.size() >= config.max_sessions || (cd != cooldowns_.end() && now < cd->second))
            return;
        // A rendezvous can name any origin it likes: it gets a quarter of the table at most.
        if (sessions_via(rendezvous) >= std::max<uint64_t>(1, config.max_sessions / 4)) return;
        it = sessions_.emplace(origin, Session{}).first;
    } else if (it->second.initiator) {
        // Both punch each other: the lower id stays the initiator, the other answers.
        if (network->local_id() < origin) return;
        // Reached by the side with the higher id. The other side ignores this node's request by
        // the same comparison, so one exchange remains instead of two. From here on
        // service_sessions treats the session as an answering one, without retries.
        it->second.initiator = false;
    }
    // A repeated request for a session being answered also gets here: it replaces the endpoints,
    // deadline and rendezvous, and is answered again.
    Session& s = it->second;
    s.endpoints = endpoints;
    s.deadline = now + ms(config.attempt_timeout_ms);
    s.via = rendezvous;
    s.has_via = true;
    if (s.initiator) {
        s.phase = Phase::Punching;
        // Released before sending and dialling, as fire_punch takes the same mutex. SYNC goes out
        // before this side's own dials, so that the other side starts its dials at about the same
        // time.
        lock.unlock();
        (void)send_sync(origin, rendezvous);
        fire_punch(origin, endpoints, now);
        return;
    }
    // The answering side does not dial yet; it keeps the endpoints until SYNC arrives. The phase
    // is set before the reply leaves, so a fast SYNC finds it in place.
    s.phase = Phase::ReplySent;
    lock.unlock();
    if (!send_connect(origin, false, rendezvous)) {
        std::lock_guard relock(mutex_);
        sessions_.erase(origin);
    }
}

void HolePunch::Sessions::handle_sync(const PeerId& origin, Time now) {
    std::vector<Address> endpoints;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(origin);
        // SYNC counts only after a reply with endpoints on record. Moving on to Punching makes a
        // repeated SYNC fail this test, so it causes no second burst of dials.
        if (it == sessions_.end() || it->second.phase != Phase::ReplySent ||
            it->second.endpoints.empty())
            return;
        it->second.phase = Phase::Punching;
        it->second.deadline = now + ms(config.attempt_timeout_ms);
        endpoints = it->second.endpoints;
    }
    fire_punch(origin, endpoints, now);
}

void HolePunch::Sessions::fire_punch(const PeerId& target, const std::vector<Address>& endpoints,
                                     Time now) {
    if (dial == nullptr) return;
    VELL_LOG(DEBUG, "punch",
             "Punching to " + target.short_hex() + " at " + std::to_string(endpoints.size()) +
                 " endpoint(s)");
    // Every dial is recorded (kept a little past the session's round, long enough for its
    // handshake) so that the connection it brings up can be checked; with the record full, no
    // more dials until entries expire.
    std::vector<Address> dials;
    {
        std::lock_guard lock(mutex_);
        // With 64 sessions and 8 endpoints each, the record holds 2048 addresses. An address
        // already in it is renewed even when the record is full, and then belongs to the latest
        // target.
        const size_t cap = 4 * config.max_sessions * std::max<uint64_t>(1, config.max_endpoints);
        const Time until = now + 2 * ms(config.attempt_timeout_ms);
        for (const Address& a : endpoints) {
            auto it = punched_.find(a);
            if (it == punched_.end() && punched_.size() >= cap) continue;
            punched_[a] = PunchedDial{target, until};
            dials.push_back(a);
        }
    }
    // Dialled without the lock, since on_peer_connected takes it for the connections these dials
    // bring up.
    for (const Address& a : dials)
        (void)dial->dial_direct(a, TransportKind::Udp, config.dial_profile);
}

// ---- peer events and the loop ----

void HolePunch::Sessions::on_peer_connected(const Peer& peer, Time now) {
    if (network == nullptr) return;
    std::optional<PeerInfo> info;
    for (PeerInfo& p : network->peers())
        if (p.id == peer.id) info = std::move(p);
    // Only an outbound UDP connection can come from a punch dial, and its dialled address is the
    // key into punched_. Expired entries are ignored even if they have not been removed yet.
    if (info && info->role == ConnRole::Outbound && info->transport == TransportKind::Udp &&
        info->dialled.ip.family != IpFamily::None) {
        std::optional<PeerId> meant;
        {
            std::lock_guard lock(mutex_);
            auto it = punched_.find(info->dialled);
            if (it != punched_.end() && now < it->second.until) meant = it->second.peer;
        }
        if (meant && *meant != peer.id) {
            VELL_LOG(WARN, "punch",
                     "Punched connection to " + meant->short_hex() + " at " +
                         info->dialled.to_string() + " was answered by " + peer.id.short_hex() +
                         "; closing it");
            // Whoever answered is not the peer this address was dialled for. The session of the
            // intended peer stays, so its other endpoints can still succeed before the deadline.
            close_peer(peer);
            return;
        }
    }
    // A relayed connection leaves the session running, since a direct one may still follow. Any
    // other connection ends it, whichever side dialled.
    if (info && info->transport == TransportKind::Relay) return;
    std::lock_guard lock(mutex_);
    sessions_.erase(peer.id);
}

void HolePunch::Sessions::service_sessions(Time now) {
    // Read before taking mutex_, so the network is not queried under the lock. Messages and relay
    // requests are likewise collected below and handled after the lock is released.
    const std::vector<PeerId> direct = directly_connected();
    struct Resend {
        PeerId peer;
        std::optional<PeerId> via;
    };
    std::vector<Resend> resends;
    std::vector<PeerId> escalate;
    {
        std::lock_guard lock(mutex_);
        for (auto it = cooldowns_.begin(); it != cooldowns_.end();)
            it = now >= it->second ? cooldowns_.erase(it) : std::next(it);
        for (auto it = punched_.begin(); it != punched_.end();)
            it = now >= it->second.until ? punched_.erase(it) : std::next(it);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const PeerId& peer = it->first;
            Session& s = it->second;
            if (std::find(direct.begin(), direct.end(), peer) != direct.end()) {
                VELL_LOG(DEBUG, "punch", "Punch to " + peer.short_hex() + " succeeded");
                it = sessions_.erase(it);
                continue;
            }
            if (now < s.deadline) {
                ++it;
                continue;
            }
            // `attempts` counts retries, not rounds. With max_attempts at 3, the first two
            // expiries raise it to 1 and 2, and the third gives up because 2 + 1 is not below 3.
            // An answering session gets no retry.
            if (s.initiator && static_cast<uint64_t>(s.attempts) + 1 < config.max_attempts) {
                ++s.attempts;
                // Back to ConnectSent, or handle_connect would drop the reply to the new request.
                // A rendezvous that has delivered a reply is used again; without one the request
                // fans out anew.
                s.phase = Phase::ConnectSent;
                s.endpoints.clear();
                s.deadline = now + ms(config.attempt_timeout_ms);
                resends.push_back({peer, s.has_via ? std::optional<PeerId>(s.via) : std::nullopt});
                ++it;
                continue;
            }
            VELL_LOG(DEBUG, "punch", "Giving up on " + peer.short_hex() + " for now");
            // The answering side forgets the session without a cooldown or a relay, so a new
            // request from the initiator can be taken at once.
            if (s.initiator) {
                cooldowns_[peer] = now + ms(config.cooldown_ms);
                escalate.push_back(peer);
            }
            it = sessions_.erase(it);
        }
    }
    for (const Resend& r : resends) {
        // A retry that could not be sent ends the session here, without a cooldown, and goes on to
        // the relay.
        if (send_connect(r.peer, true, r.via)) continue;
        {
            std::lock_guard lock(mutex_);
            sessions_.erase(r.peer);
        }
        escalate.push_back(r.peer);
    }
    for (const PeerId& peer : escalate) escalate_to_relay(peer);
}

void HolePunch::Sessions::escalate_to_relay(const PeerId& peer) {
    RelayService* r = relay.load();
    if (r == nullptr || !r->connect_via_relay(peer)) return;
    VELL_LOG(
        DEBUG, "punch",
        "Punching to " + peer.short_hex() + " is not going to work; looking for a relay instead");
    std::lock_guard lock(mutex_);
    // Once the relay service has taken the peer on, its cooldown is lifted so that a later punch
    // is not held up by this failure. If no relay takes it, the cooldown stays.
    cooldowns_.erase(peer);
}

}  // namespace libvell
