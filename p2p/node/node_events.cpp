// The Node's side of every connection event and every message: admission and registration,
// frame dispatch, removal, writability, and sending with per-peer back-pressure accounting.
#include <algorithm>
#include <cstdint>

#include "p2p/base/logger.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/link.h"
#include "p2p/link/reactor.h"
#include "p2p/node/node.h"

namespace libvell {

namespace {

// Close, wake and pause are asked of one reactor, which looks the id up there, so the index and
// the id always travel together. The pair is a plain value: holders keep it instead of a
// Connection pointer and pass it back later.
PeerRoute route_of(const Connection& conn) {
    return PeerRoute{conn.reactor_index(), conn.id};
}

const char* role_text(ConnRole role) {
    return role == ConnRole::Inbound ? "inbound" : "outbound";
}

// Messages that do something for the node: all but the keep-alive and the exchange of addresses,
// which any peer answers without being of use.
bool does_something(uint8_t type) {
    return type != static_cast<uint8_t>(MessageType::Ping) &&
           type != static_cast<uint8_t>(MessageType::Identify);
}

}  // namespace

// ---- Peer ----

bool Peer::send(std::string_view channel, ByteView bytes) const {
    // Sending goes by peer id, looked up again on each call, so it uses whichever connection the
    // table holds now, whereas disconnect() acts on the route stored in this Peer.
    return node != nullptr && node->send(id, channel, bytes);
}

void Peer::disconnect() const {
    if (node != nullptr) node->route_close(route);
}

std::optional<PeerInfo> Peer::info() const {
    if (node == nullptr) return std::nullopt;
    return node->peer_table().info(id);
}

// ---- connection events ----

bool Node::admit_inbound() {
    // Who is calling is not known here, so this asks only whether a place could be found: no
    // limit, room left, or a peer idle long enough to be closed. Nothing is evicted yet;
    // make_room_for does that in on_established.
    const size_t limit = peer_limit();
    return limit == 0 || peers_.staying() < limit ||
           (config_.idle_peer_ms != 0 && peers_.has_idle(clock_(), idle_peer_ns()));
}

Nanos Node::idle_peer_ns() const {
    // The cast comes first so that the product is computed as Nanos: the default 60000 ms gives
    // 60,000,000,000 ns, too large for 32 bits.
    return static_cast<Nanos>(config_.idle_peer_ms) * kNanosPerMs;
}

// A full table: the inbound peer idle the longest makes room, when one has been idle long enough.
bool Node::make_room_for(const Connection& conn) {
    // Zero means peers are never closed for idleness; passed on, it would become a threshold of 0
    // ns.
    if (config_.idle_peer_ms == 0) return false;
    const std::optional<PeerRoute> idle = peers_.evict_idle(clock_(), idle_peer_ns());
    if (!idle) return false;
    VELL_LOG(INFO, "node",
             "Closing an idle inbound peer to make room for " + conn.remote_id.short_hex());
    // The idle peer may live on another reactor than the newcomer, so the close goes through its
    // own route.
    if (idle->reactor < pool_.size())
        pool_.at(idle->reactor).close(idle->id, CloseReason::IdleTimeout);
    return true;
}

// The refusals below run before the peer enters the table, and each closes the connection and
// returns, so connected handlers do not hear of a refused peer. Duplicates are settled last, by
// the table itself.
void Node::on_established(Connection& conn) {
    // The low mark is a quarter of the high one: a limit of 1048576 bytes gives a low mark of
    // 262144.
    if (config_.send_queue_limit != 0) {
        conn.high_water = config_.send_queue_limit;
        conn.low_water = config_.send_queue_limit / 4;
    }
    const PeerRoute route = route_of(conn);
    // The dialer is told before any check can turn the connection down; on_closed reports outbound
    // connections to it in the same way, registered or not.
    if (conn.role == ConnRole::Outbound) dialer_->on_established(route);
    Reactor& reactor = pool_.at(route.reactor);
    const PeerId& remote = conn.remote_id;
    // The remote side proved to hold this node's own identity, as happens when the node dials one
    // of its own addresses.
    if (remote == identity_.id) {
        reactor.close(conn.id, CloseReason::LocalClose);
        return;
    }
    // A relayed link names the peer it was opened for; whoever answered must be that peer, or a
    // relay could splice the circuit to someone else.
    if (std::optional<PeerId> expected = conn.link->expected_peer();
        expected && *expected != remote) {
        VELL_LOG(WARN, "node",
                 "Relayed connection to " + expected->short_hex() + " was answered by " +
                     remote.short_hex() + "; closing it");
        reactor.close(conn.id, CloseReason::HandshakeFailed);
        return;
    }
    // From here on the address holds a count for this connection, so a later refusal has to give
    // it back.
    if (!count_inbound_address(conn)) {
        VELL_LOG(DEBUG, "node",
                 "Rejecting inbound peer " + remote.short_hex() + "; too many peers from " +
                     conn.remote_ip().to_string() + " already");
        reactor.close(conn.id, CloseReason::PeerLimit);
        return;
    }
    const size_t limit = peer_limit();
    // The order of the tests matters. A peer already in the table passes even when it is full, as
    // it needs no new place, and make_room_for comes last because it evicts someone: it must run
    // only for a real newcomer facing a full table.
    if (limit != 0 && conn.role == ConnRole::Inbound && peers_.staying() >= limit &&
        !peers_.contains(remote) && !make_room_for(conn)) {
        VELL_LOG(DEBUG, "node",
                 "Rejecting inbound peer " + remote.short_hex() + "; peer limit (" +
                     std::to_string(limit) + ") reached");
        // Gives the count back at once; when on_closed calls this again, it finds no entry and
        // subtracts nothing.
        forget_inbound_address(conn);
        reactor.close(conn.id, CloseReason::PeerLimit);
        return;
    }
    PeerInfo info;
    info.id = remote;
    // A host dialled by name does not parse as an address, so `dialled` stays unset for it; the
    // name itself is kept in dial_host below.
    if (conn.dial_port != 0)
        if (std::optional<IpAddress> ip = IpAddress::parse(conn.dial_host)) {
            info.dialled = Address(*ip, conn.dial_port);
            info.addresses.push_back(info.dialled);
        }
    info.role = conn.role;
    info.transport = conn.link->kind();
    if (conn.role == ConnRole::Outbound && conn.dial_port != 0) {
        info.dial_host = conn.dial_host;
        info.dial_port = conn.dial_port;
    }
    // The last argument breaks ties: the two ends compare the same two ids and get opposite
    // answers, so they can settle on the same connection when both dialled at once.
    const PeerTable::AddResult result = peers_.add(info, route, identity_.id < remote);
    // Done before the outcome is looked at, since a connection may have to be closed whether the
    // new one is taken or rejected.
    if (result.close)
        pool_.at(result.close->reactor).close(result.close->id, CloseReason::DuplicateConn);
    if (result.outcome == PeerTable::Outcome::Rejected) return;
    conn.queued_counter = peers_.queued_for(remote, route);
    conn.active = peers_.active_for(remote, route);
    // A new peer starts as active now, so that it is not taken for an idle one before its first
    // message. Other outcomes leave the time as it stood.
    if (conn.active && result.outcome == PeerTable::Outcome::Added) conn.active->store(clock_());
    // A connection accepted for a peer already known gets its counters and an identify, but raises
    // no second connected event.
    if (result.outcome == PeerTable::Outcome::Added) {
        VELL_LOG(INFO, "node",
                 "Peer " + remote.short_hex() + " connected (" + role_text(conn.role) + " over " +
                     to_string(info.transport) + ")");
        const Peer peer{remote, route, this};
        for (auto& h : connected_handlers_.copy()) h(peer);
    }
    send_identify(conn);
}

void Node::on_frame(Connection& conn, const Frame& frame) {
    // Identify is answered by the node itself: it does not reach the router, nor does it refresh
    // the idle time.
    if (frame.type == static_cast<uint8_t>(MessageType::Identify)) {
        handle_identify(conn, frame);
        return;
    }
    // A peer that sends nothing but pings keeps its old time and so can become idle enough to be
    // evicted. `active` is unset until on_established has registered the connection.
    if (conn.active && does_something(frame.type)) conn.active->store(clock_());
    const Peer peer{conn.remote_id, route_of(conn), this};
    if (!router_.dispatch(peer, frame))
        VELL_LOG(DEBUG, "node",
                 "No handler for frame from " + conn.remote_id.short_hex() + " (type " +
                     std::to_string(frame.type) + ", channel " + std::to_string(frame.channel) +
                     ")");
}

bool Node::count_inbound_address(const Connection& conn) {
    // A relayed connection shows the relay's address, which many peers share.
    if (conn.role != ConnRole::Inbound || conn.link->kind() == TransportKind::Relay) return true;
    const IpAddress ip = conn.remote_ip();
    // SIZE_MAX stands for "no limit", so the minimum and the comparison below need no special
    // case.
    size_t bound = config_.max_peers_per_address == 0 ? SIZE_MAX : config_.max_peers_per_address;
    const size_t limit = peer_limit();
    // With a limit of 128 and the default bounds, the 64th staying peer lowers the bound from 32
    // to 8. An address that already has 20 peers keeps them but gets no more.
    if (limit != 0 && config_.busy_peers_per_address != 0 && peers_.staying() >= limit / 2)
        bound = std::min(bound, config_.busy_peers_per_address);
    std::lock_guard lock(inbound_mutex_);
    size_t& count = inbound_per_address_[ip];
    if (count >= bound) {
        if (count == 0) inbound_per_address_.erase(ip);
        return false;
    }
    ++count;
    // The address is stored under the connection, so that forget_inbound_address takes back
    // exactly what was counted here, and once only.
    inbound_counted_.emplace(std::make_pair(conn.reactor_index(), conn.id), ip);
    return true;
}

void Node::forget_inbound_address(const Connection& conn) {
    std::lock_guard lock(inbound_mutex_);
    auto it = inbound_counted_.find({conn.reactor_index(), conn.id});
    // Outbound, relayed and refused connections were never counted and end here, which makes the
    // call harmless for any connection.
    if (it == inbound_counted_.end()) return;
    auto count = inbound_per_address_.find(it->second);
    // Entries that reach zero are erased, so the map holds only addresses with counted
    // connections.
    if (count != inbound_per_address_.end() && --count->second == 0)
        inbound_per_address_.erase(count);
    inbound_counted_.erase(it);
}

void Node::on_closed(Connection& conn, CloseReason reason) {
    // Comes before the early returns, because a connection the table rejected still holds its
    // count.
    forget_inbound_address(conn);
    const PeerRoute route = route_of(conn);
    if (conn.role == ConnRole::Outbound) dialer_->on_closed(route, reason);
    const PeerId id = conn.remote_id;
    // The remote id is still zero when the connection closed before the other side was identified;
    // such a connection was never a peer.
    if (id.is_zero()) return;
    // Removal matches the route as well as the id: closing a duplicate must not remove the peer's
    // surviving connection or report the peer as gone.
    if (!peers_.remove(id, route)) return;
    nat_.forget(id);
    VELL_LOG(INFO, "node", "Peer " + id.short_hex() + " disconnected (" + to_string(reason) + ")");
    for (auto& h : disconnected_handlers_.copy()) h(id, reason);
}

void Node::on_writable_changed(Connection& conn, bool writable) {
    if (conn.remote_id.is_zero()) return;
    const PeerRoute route = route_of(conn);
    peers_.set_writable(conn.remote_id, route, writable);
    // The table records both changes, but handlers are told only when sending may resume.
    if (!writable) return;
    const Peer peer{conn.remote_id, route, this};
    for (auto& h : writable_handlers_.copy()) h(peer);
}

void Node::on_dial_aborted(uint8_t reactor_index, uint64_t id, const std::string&, uint16_t) {
    // An aborted dial has no Connection to pass, so the route is put together from its parts.
    dialer_->on_closed(PeerRoute{reactor_index, id});
}

// ---- handlers ----

void Node::on_message(MessageType type, std::function<void(const Peer&, ByteView)> handler) {
    router_.on_type(type, std::move(handler));
}
// Events run over a copy of the list, so a handler added while an event is being delivered first
// hears the next one.
void Node::on_peer_connected(std::function<void(const Peer&)> h) {
    connected_handlers_.add(std::move(h));
}
void Node::on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> h) {
    disconnected_handlers_.add(std::move(h));
}
void Node::on_dial_failed(std::function<void(const Address&)> h) {
    dial_failed_handlers_.add(std::move(h));
}
void Node::on_dial_given_up(std::function<void(const std::string&, uint16_t, CloseReason)> h) {
    dial_given_up_handlers_.add(std::move(h));
}
void Node::on_peer_writable(std::function<void(const Peer&)> h) {
    writable_handlers_.add(std::move(h));
}

// ---- sending ----

bool Node::send_frame(const PeerId& peer, FrameHeader header, ByteView bytes) {
    std::optional<PeerTable::Destination> dest = peers_.destination(peer);
    if (!dest) return false;
    // Sending counts as use too, so a peer that only receives is not taken for idle.
    if (does_something(header.type)) dest->active->store(clock_());
    // Counted before the job is posted, so that the job's subtraction cannot come first. `before`
    // is the total without this message.
    const size_t before = dest->queued->fetch_add(bytes.size);
    // The block is built here, on the caller's thread, in a buffer from the pool: the reactor
    // only seals it where it lies and queues it, and the buffer comes back once sent.
    ChunkBuffer block = payload_pool_.take(framer::kBlockHeaderSize + framer::kMessageHeaderSize +
                                           bytes.size + Connection::kSealRoom);
    framer::build_block(block, header, bytes, Connection::kSealRoom);
    if (dest->route.reactor < pool_.size()) {
        Reactor* reactor = &pool_.at(dest->route.reactor);
        // The job carries the connection's id, not a pointer, because the connection may close
        // before the job runs. It owns the block and its hold on the counter.
        auto job = [this, reactor, id = dest->route.id, size = bytes.size, block = std::move(block),
                    queued = std::move(dest->queued)]() mutable {
            // Takes off the same payload size that was added, headers and seal room excluded,
            // whether or not the connection still exists.
            queued->fetch_sub(size);
            if (Connection* c = reactor->find(id))
                (void)c->send_block(std::move(block), &payload_pool_);
            else
                recycle_payload(std::move(block));
        };
        // Keeps each send from needing an allocation for its job; a capture that makes the job too
        // large fails to build.
        static_assert(InlineTask::fits_inline<decltype(job)>());
        reactor->execute(std::move(job));
    }
    // False is a request to slow down, not a sign of loss: with a low mark of 65536 and 60000
    // bytes waiting, a message of 10000 is still queued but returns false. An unknown peer also
    // gives false, with nothing queued.
    return dest->writable && before + bytes.size <= send_low_water();
}

bool Node::send(const PeerId& peer, MessageType type, ByteView bytes) {
    return send_frame(peer, FrameHeader{static_cast<uint8_t>(type), 0, 0}, bytes);
}

bool Node::send(const PeerId& peer, std::string_view channel, ByteView bytes) {
    // All named channels share type 1; the channel id in the header tells them apart.
    return send_frame(peer, FrameHeader{1, 0, MessageRouter::channel_id(channel)}, bytes);
}

void Node::recycle_payload(ChunkBuffer&& payload) {
    // A buffer of exactly 256 KiB is kept and a larger one is freed, so one big message does not
    // hold its memory in the pool.
    if (payload.capacity() == 0 || payload.capacity() > kMaxPooledPayload) return;
    payload.clear();
    payload_pool_.give(std::move(payload));
}

void Node::route_close(PeerRoute route) {
    if (route.reactor < pool_.size())
        pool_.at(route.reactor).close(route.id, CloseReason::LocalClose);
}

void Node::pause_reading(PeerRoute route, bool paused) {
    if (route.reactor < pool_.size()) pool_.at(route.reactor).pause_reading(route.id, paused);
}

bool Node::peer_writable(const PeerId& peer) const {
    std::optional<PeerTable::Destination> dest = peers_.destination(peer);
    // The same test as in send_frame, without a new message: exactly at the low mark still counts
    // as writable.
    return dest && dest->writable && dest->queued->load() <= send_low_water();
}

bool Node::broadcast(MessageType type, ByteView bytes) {
    // Asked before anything is queued, so the answer does not reflect this broadcast's own bytes.
    const bool writable = peers_.all_writable();
    // One read-only copy is shared by all the reactors and freed with its last user, so the
    // caller's bytes need not outlive this call.
    auto buffer = std::make_shared<const std::vector<uint8_t>>(bytes.data, bytes.data + bytes.size);
    const FrameHeader header{static_cast<uint8_t>(type), 0, 0};
    for (auto& r : pool_.reactors) r->broadcast(header, buffer);
    return writable;
}

bool Node::broadcast(std::string_view channel, ByteView bytes) {
    const bool writable = peers_.all_writable();
    auto buffer = std::make_shared<const std::vector<uint8_t>>(bytes.data, bytes.data + bytes.size);
    const FrameHeader header{1, 0, MessageRouter::channel_id(channel)};
    for (auto& r : pool_.reactors) r->broadcast(header, buffer);
    return writable;
}

std::vector<PeerId> Node::connected_peers() const {
    std::vector<PeerId> ids;
    for (const PeerInfo& p : peers_.snapshot()) ids.push_back(p.id);
    return ids;
}

std::vector<PeerInfo> Node::peers() const {
    return peers_.snapshot();
}

std::optional<Peer> Node::peer(const PeerId& id) {
    std::optional<PeerRoute> route = peers_.route(id);
    // The route is the one held at the time of the lookup; the connection may close at any moment
    // afterwards.
    if (!route) return std::nullopt;
    return Peer{id, *route, this};
}

// ---- dialling ----

void Node::connect(const Address& address) {
    dialer_->dial(address.ip.to_string(), address.port);
}

void Node::connect(const std::string& host, uint16_t port) {
    dialer_->dial(host, port);
}

void Node::report_dial_failed(const std::string& host, uint16_t port, CloseReason reason) {
    for (auto& h : dial_given_up_handlers_.copy()) h(host, port, reason);
    std::optional<IpAddress> ip = IpAddress::parse(host);
    // Handlers of on_dial_failed take an Address, so a host dialled by name is reported to the
    // given-up handlers alone.
    if (!ip) return;
    const Address address(*ip, port);
    for (auto& h : dial_failed_handlers_.copy()) h(address);
}

bool Node::dial_direct(const Address& address, TransportKind kind, const DialProfile& profile) {
    if (address.ip.family == IpFamily::None || address.port == 0) return false;
    // UDP dials stay on reactor 0, which has the datagram socket, while TCP dials take their
    // reactor from the pool.
    size_t index = 0;
    if (kind == TransportKind::Tcp) {
        if (!config_.enable_tcp) return false;
        index = pool_.next_tcp_index();
    } else if (kind != TransportKind::Udp) {
        return false;  // UDP: reactor 0 refuses it at once when it has no datagram socket
    }
    // True means the dial was started, not that it succeeded; the outcome arrives later through
    // the connection events.
    return pool_.at(index).connect(address.ip.to_string(), address.port, kind, profile) != 0;
}

// ---- relayed circuits ----

std::optional<PeerRoute> Node::adopt_circuit(const PeerId& via, std::unique_ptr<Link> link,
                                             ConnRole role, bool start) {
    // The link is taken by value, so the caller has given it up even when the result is empty: it
    // is destroyed on return.
    if (!link) return std::nullopt;
    std::optional<PeerRoute> carrier = peers_.route(via);
    if (!carrier) return std::nullopt;
    const size_t limit = peer_limit();
    // An inbound circuit at the limit is refused here without evicting anyone; on_established
    // applies its own checks later.
    if (role == ConnRole::Inbound && limit != 0 && peers_.count() >= limit) return std::nullopt;
    // The circuit lives on the reactor of the connection that carries it, so events of both run on
    // the same thread.
    Reactor& reactor = pool_.at(carrier->reactor);
    const uint64_t id = reactor.next_id();
    reactor.adopt_link(id, std::move(link), role, start);
    return PeerRoute{carrier->reactor, id};
}

void Node::wake_circuit(PeerRoute route, unsigned events) {
    if (route.reactor < pool_.size()) pool_.at(route.reactor).wake(route.id, events);
}

void Node::close_circuit(PeerRoute route, CloseReason reason) {
    if (route.reactor < pool_.size()) pool_.at(route.reactor).close(route.id, reason);
}

}  // namespace libvell
