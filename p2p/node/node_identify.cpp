// The identify exchange and the node's advertised and observed address lists.
#include "p2p/base/logger.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/link.h"
#include "p2p/node/identify.h"
#include "p2p/node/node.h"

namespace libvell {

namespace {

// Checks every stored byte whatever the family, so one non-zero byte anywhere makes the address
// usable.
bool all_zero(const IpAddress& ip) {
    for (uint8_t b : ip.bytes)
        if (b != 0) return false;
    return true;
}

// The remote endpoint when it is known, has a family and is not all zero.
std::optional<Address> usable_remote(const Connection& conn) {
    std::optional<Address> endpoint = conn.link->remote_endpoint();
    if (!endpoint || endpoint->ip.family == IpFamily::None || all_zero(endpoint->ip))
        return std::nullopt;
    return endpoint;
}

}  // namespace

// Each identify is built afresh from the node's current port, address list and transports. The
// observed field is filled only when the link can name a usable remote; otherwise has_observed is
// left alone and the receiver skips that part.
void Node::send_identify(Connection& conn) {
    IdentifyMessage m;
    m.listen_port = listen_port();
    m.addresses = advertised_addresses();
    m.transports = transports();
    if (std::optional<Address> remote = usable_remote(conn)) {
        // The remote port is passed on only for UDP: a remote port of 50000 goes out as 50000 over
        // UDP and as 0 over any other kind. handle_identify relies on this, since it takes an
        // observed port of 0 as nothing to record for UDP.
        m.observed =
            Address(remote->ip, conn.link->kind() == TransportKind::Udp ? remote->port : 0);
        m.has_observed = true;
    }
    const std::vector<uint8_t> bytes = m.encode();
    (void)conn.send(FrameHeader{static_cast<uint8_t>(MessageType::Identify), 0, 0},
                    ByteView(bytes));
}

void Node::handle_identify(Connection& conn, const Frame& frame) {
    std::optional<IdentifyMessage> m = IdentifyMessage::decode(frame.payload);
    const PeerId& id = conn.remote_id;
    if (!m) {
        VELL_LOG(DEBUG, "node", "Ignoring malformed identify from " + id.short_hex());
        return;
    }
    // The route pins what is learned to this very connection, as the id alone does not say which
    // connection the message came in on.
    const PeerRoute route{conn.reactor_index(), conn.id};
    std::optional<Address> remote = usable_remote(conn);
    std::vector<Address> candidates;
    if (m->listen_port != 0 && remote) {
        // Joins the IP the link sees with the port the peer says it listens on, because the remote
        // port of the connection need not be the listening one. It goes in first, ahead of the
        // peer's own claims.
        candidates.push_back(Address(remote->ip, m->listen_port));
        peers_.set_listen_endpoint(id, route, candidates.back());
    }
    // Claimed addresses are filtered one by one, so a bad one is dropped without losing the rest.
    for (const Address& a : m->addresses)
        if (a.ip.family != IpFamily::None && a.port != 0 && !all_zero(a.ip))
            candidates.push_back(a);
    if (!candidates.empty()) {
        std::vector<Address> added = peers_.add_addresses(id, route, candidates);
        if (!added.empty())
            VELL_LOG(DEBUG, "node",
                     "Learned " + std::to_string(added.size()) + " address(es) for peer " +
                         id.short_hex() + " (e.g. " + added.front().to_string() + ")");
    }
    // Transports last: a reader who sees them set sees the addresses too.
    if (m->transports != 0) {
        peers_.set_supported_transports(id, route, m->transports);
        // The transports are filed under the host and port that were dialled and, below, under the
        // remote IP and listen port. The two can differ, for example when a name was dialled.
        if (conn.dial_port != 0) dialer_->remember(conn.dial_host, conn.dial_port, m->transports);
        if (m->listen_port != 0 && remote)
            dialer_->remember(remote->ip.to_string(), m->listen_port, m->transports);
    }
    if (m->has_observed && m->observed.ip.family != IpFamily::None && !all_zero(m->observed.ip)) {
        // The reported port is replaced by the node's own listen port; with no listen port there
        // is nothing others could dial, so nothing is recorded.
        if (listen_port() != 0) record_observed_address(Address(m->observed.ip, listen_port()));
        if (conn.link->kind() == TransportKind::Udp && m->observed.port != 0) {
            const bool matched = is_own_endpoint(m->observed);
            nat_.record_udp_observation(id, m->observed, matched);
        }
    }
}

void Node::record_observed_address(const Address& address) {
    std::lock_guard lock(observed_mutex_);
    for (const Address& a : observed_)
        if (a == address) return;
    // Once the list is full, newcomers are dropped and the earliest reports stay.
    if (observed_.size() >= kMaxObserved) return;
    observed_.push_back(address);
    VELL_LOG(DEBUG, "node",
             "Observed own address " + address.to_string() + " (reported by a peer)");
}

void Node::rebuild_advertised_addresses(const std::vector<std::string>& texts) {
    std::vector<Address> list;
    const uint16_t port = listen_port();
    if (port != 0) {
        for (const std::string& t : texts) {
            if (list.size() >= kMaxAdvertised) break;
            if (t.empty() || t == "::" || t == "0.0.0.0") continue;
            list.push_back(Address(t, port));
        }
    }
    // The list is built before the lock is taken, so readers wait only for the move. With a listen
    // port of 0 the empty list still replaces the old one.
    std::lock_guard lock(advertised_mutex_);
    advertised_ = std::move(list);
}

std::vector<Address> Node::advertised_addresses() const {
    std::lock_guard lock(advertised_mutex_);
    return advertised_;
}

std::vector<Address> Node::observed_addresses() const {
    std::lock_guard lock(observed_mutex_);
    return observed_;
}

// IP and port must both match an advertised entry.
bool Node::is_own_endpoint(const Address& address) const {
    std::lock_guard lock(advertised_mutex_);
    for (const Address& a : advertised_)
        if (a == address) return true;
    return false;
}

}  // namespace libvell
