/*
 * Runs one DHT node over a transport: it answers other nodes' queries and drives lookups,
 * announces and pings of its own. A datagram passes the rate limiter and the decoder, then goes to
 * the query handler, which updates the routing table and replies, or to the RPC manager, which
 * matches it to a query we sent. Lookups share that table and RPC manager; they live in lookups_
 * until they are reaped or cancelled, then wait in the graveyard to be freed. The code reads no
 * clock: callers pass the time in, and current_time_ keeps it for callbacks that get none. tick
 * must be called regularly, since expiry, reaping and refreshes hang on it.
 */
#include "p2p/dht/engine.h"

#include <algorithm>
#include <random>

#include "p2p/base/logger.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/dht/node_id.h"

namespace libvell::dht {
namespace {

constexpr const char* kModule = "dht";
constexpr const char* kFind = "dht.find";

// The public routers a node with no saved contacts starts from. Owners resolve the names.
const HostEndpoint kBootstrapRouters[] = {
    {"router.bittorrent.com", 6881},  {"router.utorrent.com", 6881},
    {"dht.transmissionbt.com", 6881}, {"dht.libtorrent.org", 25401},
    {"dht.aelitis.com", 6881},
};

// Keeps log lines short: eight peers give the first six, then " (+2 more)".
std::string address_list(const std::vector<Address>& peers) {
    std::string out;
    const size_t shown = std::min<size_t>(peers.size(), 6);
    for (size_t i = 0; i < shown; ++i) {
        if (i > 0) out += ", ";
        out += peers[i].to_string();
    }
    if (peers.size() > shown) out += " (+" + std::to_string(peers.size() - shown) + " more)";
    return out;
}

// A negative difference also gives 0, so a log line never shows a duration below zero.
int64_t elapsed_ms(Nanos from, Nanos to) {
    const int64_t ms = to_ms(to - from);
    return ms < 1 ? 0 : ms;
}

uint32_t random_seed() {
    uint32_t seed = 0;
    if (!crypto::secure_random_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed)) return 0;
    return seed;
}

}  // namespace

Engine::Engine(Transport& transport, const NodeId& own_id, bool ipv6)
    : transport_(transport), own_id_(own_id), ipv6_(ipv6), table_(own_id, true), rpc_(transport) {}

Engine::~Engine() {
    // Lookups first: they withdraw their queries from the RPC manager they point to.
    lookups_.clear();
    graveyard_.clear();
}

std::vector<HostEndpoint> Engine::default_bootstrap_nodes() {
    return {std::begin(kBootstrapRouters), std::end(kBootstrapRouters)};
}

// ---- receiving ----

void Engine::on_datagram(const std::vector<uint8_t>& bytes, const Address& source, Nanos now) {
    on_datagram(bytes.data(), bytes.size(), source, now);
}

// The limiter runs before the decoder, so a banned source costs no parsing, and bytes that fail to
// decode still count towards their sender's allowance.
void Engine::on_datagram(const uint8_t* data, size_t len, const Address& source, Nanos now) {
    Entry entry(*this);
    // Set before the message is handled, because a reply can finish a lookup, whose done callback
    // works out its duration from current_time_.
    current_time_ = now;
    if (!limiter_.allow(source.ip, now)) return;
    const auto msg = KrpcProtocol::decode_message(data, len);
    if (!msg) return;
    switch (msg->type) {
        case KrpcMessageType::Query:
            handle_query(*msg, source, now);
            break;
        case KrpcMessageType::Response:
        case KrpcMessageType::Error:
            handle_response(*msg, source, now);
            break;
    }
}

void Engine::handle_response(const KrpcMessage& msg, const Address& source, Nanos now) {
    Entry entry(*this);
    // Only a reply that answers one of our queries, from the address it went to, may vote: an
    // unsolicited datagram with a forged source must not steer the external address.
    const bool matched = rpc_.handle_response(msg, source, now);
    // An error reply casts no vote, nor does a response without an address, whose family is None.
    // The voter is the node that replied; the candidate is the address it says it saw us at.
    if (matched && msg.type == KrpcMessageType::Response && msg.ip.ip.family != IpFamily::None)
        maybe_update_external_ip(msg.ip.ip, source);
}

// A query only makes its sender heard about. node_seen, with a round-trip time, is left to nodes
// that have answered us, as in PingObserver.
void Engine::routing_update(const NodeId& id, const Address& source, bool verified) {
    if (!usable_contact(source, family(), source)) return;
    table_.heard_about(id, source, verified);
}

std::vector<KrpcNode> Engine::closest_contacts(const NodeId& target) const {
    std::vector<KrpcNode> out;
    for (const NodeEntry& e : table_.find_closest(target, kMaxContactsInReply, false))
        out.push_back(KrpcNode{e.id, e.address});
    return out;
}

void Engine::handle_query(const KrpcMessage& msg, const Address& source, Nanos now) {
    VELL_LOG(DEBUG, "dht.rpc",
             "<- " + KrpcProtocol::query_type_to_string(msg.query_type) + " from " +
                 source.to_string() + " (" + node_id_short_hex(msg.sender_id) + ")");
    // An id that does not fit its address under BEP 42 is not turned away here: the result goes to
    // the routing table with the contact, and the query is answered either way.
    const bool verified = verify_node_id_for_ip(msg.sender_id, source.ip);
    // Each reply carries the query's transaction id back, which is how the querier matches it.
    const std::string& tid = msg.transaction_id;
    switch (msg.query_type) {
        case KrpcQueryType::Ping:
            routing_update(msg.sender_id, source, verified);
            send_reply(KrpcProtocol::create_ping_response(tid, own_id_), source);
            break;
        case KrpcQueryType::FindNode:
            routing_update(msg.sender_id, source, verified);
            send_reply(KrpcProtocol::create_find_node_response(tid, own_id_,
                                                               closest_contacts(msg.target_id)),
                       source);
            break;
        case KrpcQueryType::GetPeers: {
            routing_update(msg.sender_id, source, verified);
            // The token is tied to this source and info hash, and announce_peer checks it against
            // the same pair. It goes out in both replies below, so the querier can announce
            // whether or not we know peers.
            const std::string token = tokens_.generate(source, msg.info_hash, now);
            // A compact IPv6 peer takes 18 bytes against 6 for IPv4, so each family has its own
            // cap on the values in one reply.
            const auto peers = peers_.get(msg.info_hash, ipv6_ ? kMaxValuesV6 : kMaxValuesV4);
            if (!peers.empty()) {
                send_reply(KrpcProtocol::create_get_peers_response(tid, own_id_, peers, token),
                           source);
            } else {
                // With no peers stored, the querier gets contacts closer to the hash and can carry
                // on its search there.
                send_reply(KrpcProtocol::create_get_peers_response_with_nodes(
                               tid, own_id_, closest_contacts(msg.info_hash), token),
                           source);
            }
            break;
        }
        case KrpcQueryType::AnnouncePeer: {
            // Checked before anything is recorded: a bad token leaves both the routing table and
            // the peer store as they were, and the sender gets an error.
            if (!tokens_.verify(source, msg.info_hash, msg.token, now)) {
                VELL_LOG(DEBUG, "dht.rpc",
                         "announce_peer from " + source.to_string() + " rejected: invalid token");
                send_reply(
                    KrpcProtocol::create_error(tid, KrpcErrorCode::ProtocolError, "Invalid token"),
                    source);
                break;
            }
            routing_update(msg.sender_id, source, verified);
            // With implied_port the UDP source port wins over the one in the message: a query from
            // port 40000 that names 6881 is stored as 40000. This serves nodes behind a NAT that
            // do not know their outside port. The IP is the source's in both cases, so a node
            // cannot announce another address.
            const uint16_t port = msg.implied_port ? source.port : msg.port;
            peers_.store(msg.info_hash, Address(source.ip, port), now);
            send_reply(KrpcProtocol::create_announce_peer_response(tid, own_id_), source);
            break;
        }
    }
}

// Works on a copy because send_reply may fill in the ip field, which the caller's message must not
// show.
void Engine::send_message(const KrpcMessage& msg, const Address& to) {
    KrpcMessage copy = msg;
    send_reply(std::move(copy), to);
}

void Engine::send_reply(KrpcMessage&& msg, const Address& to) {
    // A reply tells the querier the address it was seen at (BEP 42).
    if (msg.type == KrpcMessageType::Response && msg.ip.ip.family == IpFamily::None) msg.ip = to;
    const auto bytes = KrpcProtocol::encode_message(msg);
    // A message that encodes to nothing is not sent, and a failed send is not reported: over UDP
    // the other side has to cope with a lost reply anyway.
    if (!bytes.empty()) (void)transport_.send(to, bytes);
}

// ---- external address ----

void Engine::maybe_update_external_ip(const IpAddress& ip, const Address& voter) {
    // A vote for the address already adopted stops here, so it neither counts nor uses up the
    // voter. Only votes for a change are tallied.
    if (!is_public_address(ip) || ip.family != family() || ip == external_ip_) return;
    // One IP has one vote while it is remembered, whatever port it replies from and whichever
    // address it names.
    if (voters_.count(voter.ip) != 0) return;
    // Forgets the oldest voter first, which bounds the memory. voters_ and voter_order_ must
    // change together, as they hold the same addresses.
    if (voter_order_.size() >= kMaxVoters) {
        voters_.erase(voter_order_.front());
        voter_order_.pop_front();
    }
    voter_order_.push_back(voter.ip);
    voters_.emplace(voter.ip, std::prev(voter_order_.end()));
    const int count = ++ip_votes_[ip];
    VELL_LOG(DEBUG, kModule,
             "external IP vote: " + ip.to_string() + " (" + std::to_string(count) + "/" +
                 std::to_string(kVotesToAdopt) + ", from " + voter.ip.to_string() + ")");
    if (count >= kVotesToAdopt) {
        // The whole tally goes, votes for other candidates included, so a later change of address
        // has to gather kVotesToAdopt fresh votes.
        ip_votes_.clear();
        voters_.clear();
        voter_order_.clear();
        set_external_ip(ip);
    }
}

// Adopts an address and, if our id does not fit it under BEP 42, replaces the id too. An address
// that is not public or is of the other family changes nothing.
void Engine::set_external_ip(const IpAddress& ip) {
    if (!is_public_address(ip) || ip.family != family()) return;
    const IpAddress old = external_ip_;
    external_ip_ = ip;
    if (verify_node_id_for_ip(own_id_, ip)) {
        // The old address matters only for the log: setting the same address again stays silent.
        if (ip == old) return;
        VELL_LOG(INFO, kModule,
                 "external address is " + ip.to_string() + " (node id already BEP 42-compliant)");
        return;
    }
    std::mt19937 rng(random_seed());
    NodeId fresh{};
    // If no id can be made, the new address stays adopted and the old id remains in use.
    if (!generate_node_id_from_ip(ip, fresh, rng)) return;
    own_id_ = fresh;
    // The table sorts contacts by their distance from our id, so it must learn the new one
    // together with own_id_.
    table_.set_self(fresh);
    VELL_LOG(INFO, kModule,
             "external address is " + ip.to_string() + ", regenerated node id " +
                 node_id_short_hex(fresh) + " (BEP 42)");
}

// ---- queries of our own ----

namespace {

// Carries the outcome of one ping into the routing table. A response is credited to the id the
// node gives in its reply, which may differ from the id pinged; a failure is charged to the id and
// address that were pinged.
class PingObserver : public Observer {
  public:
    explicit PingObserver(RoutingTable& table) : table_(table) {}
    void on_response(const KrpcMessage& msg, uint16_t rtt_ms, Nanos now) override {
        table_.node_seen(msg.response_id, address, rtt_ms,
                         verify_node_id_for_ip(msg.response_id, address.ip), now);
    }
    void on_failure(Nanos) override { table_.node_failed(id, address); }
    // A short timeout leaves the contact as it is; the table changes on a response or a failure.
    void on_short_timeout(Nanos) override {}

  private:
    RoutingTable& table_;
};

}  // namespace

void Engine::ping(const NodeId& id, const Address& address, Nanos now) {
    auto observer = std::make_shared<PingObserver>(table_);
    // Set before the query goes out, since on_failure and on_response read these fields to find
    // the contact.
    observer->id = id;
    observer->address = address;
    KrpcMessage q = KrpcProtocol::create_ping_query("", own_id_);
    (void)rpc_.invoke(q, address, observer, now);
}

// Replaces the list with a single entry, so nodes are asked for contacts of this engine's own
// family and no other.
void Engine::set_want(FindPeers& lookup) const {
    lookup.want.assign(1, ipv6_ ? "n6" : "n4");
}

// Common start of finds, announces and the self-refresh. The returned pointer does not own the
// lookup: lookups_ does, and the pointer must not be used once the lookup is reaped or cancelled.
FindPeers* Engine::start_lookup(std::unique_ptr<FindPeers> lookup, Nanos now) {
    Entry entry(*this);
    current_time_ = now;
    set_want(*lookup);
    // A table with few contacts may not lead anywhere, so the lookup gets the bootstrap seeds as
    // well.
    if (table_.size() <= kFewContacts)
        for (const Address& seed : bootstrap_seeds) lookup->add_seed(seed);
    FindPeers* raw = lookup.get();
    // Stored before start, so that a callback running inside start already finds the lookup in
    // lookups_ and can cancel it. The raw pointer is taken first because the move empties
    // `lookup`.
    lookups_.push_back(std::move(lookup));
    raw->start(now);
    return raw;
}

// Looks up our own id, which fills the table with the nodes nearest to us. It does not use
// start_lookup, because the given seeds are added whatever the table's size, and bootstrap_seeds
// are left out.
void Engine::bootstrap(const std::vector<Address>& seeds, Nanos now) {
    Entry entry(*this);
    current_time_ = now;
    auto lookup = std::make_unique<FindPeers>(
        table_, rpc_, own_id_, own_id_, family(), nullptr, [this](const std::vector<Address>&) {
            VELL_LOG(
                INFO, kFind,
                "bootstrap complete \xe2\x80\x94 routing table: " + std::to_string(table_.size()) +
                    " node(s), " + std::to_string(table_.buckets().size()) + " bucket(s)");
        });
    VELL_LOG(DEBUG, kFind,
             "bootstrap lookup L" + std::to_string(lookup->lookup_id()) + ": " +
                 std::to_string(seeds.size()) + " seed(s), table=" + std::to_string(table_.size()));
    set_want(*lookup);
    for (const Address& seed : seeds) lookup->add_seed(seed);
    FindPeers* raw = lookup.get();
    lookups_.push_back(std::move(lookup));
    raw->start(now);
}

// Wraps the caller's callbacks with logging and starts a lookup for the hash. on_peers gets peers
// in batches as they are found, on_done the full list; either may be empty.
void Engine::find_peers(const NodeId& info_hash, PeersCallback on_peers, PeersCallback on_done,
                        Nanos now) {
    Entry entry(*this);
    const std::string h = node_id_short_hex(info_hash);
    auto peers_cb = [h, on_peers = std::move(on_peers)](const std::vector<Address>& batch) {
        VELL_LOG(DEBUG, kFind,
                 "find_peers " + h + ": +" + std::to_string(batch.size()) +
                     " peer(s): " + address_list(batch));
        if (on_peers) on_peers(batch);
    };
    // The start time is captured by value, while the end is read from current_time_ when the
    // callback runs: started at 5 s and finished by a tick at 7.5 s, the line says 2500ms.
    auto done_cb = [this, h, start = now,
                    on_done = std::move(on_done)](const std::vector<Address>& all) {
        std::string line = "find_peers " + h + " \xe2\x86\x92 " + std::to_string(all.size()) +
                           " peer(s) in " + std::to_string(elapsed_ms(start, current_time_)) + "ms";
        if (!all.empty()) line += ": " + address_list(all);
        VELL_LOG(INFO, kFind, line);
        if (on_done) on_done(all);
    };
    auto lookup = std::make_unique<FindPeers>(table_, rpc_, own_id_, info_hash, family(),
                                              std::move(peers_cb), std::move(done_cb));
    VELL_LOG(DEBUG, kFind,
             "find_peers " + h + " L" + std::to_string(lookup->lookup_id()) +
                 " started (table=" + std::to_string(table_.size()) + ")");
    start_lookup(std::move(lookup), now);
}

// Takes the same path as find_peers with an Announce lookup, which also carries the port. on_done
// receives the peers seen on the way, not word of which nodes accepted the announce.
void Engine::announce_peer(const NodeId& info_hash, uint16_t port, bool implied_port,
                           PeersCallback on_peers, PeersCallback on_done, Nanos now) {
    Entry entry(*this);
    const std::string h = node_id_short_hex(info_hash);
    auto peers_cb = [h, on_peers = std::move(on_peers)](const std::vector<Address>& batch) {
        VELL_LOG(DEBUG, kFind,
                 "announce " + h + ": +" + std::to_string(batch.size()) +
                     " peer(s): " + address_list(batch));
        if (on_peers) on_peers(batch);
    };
    auto done_cb = [this, h, start = now,
                    on_done = std::move(on_done)](const std::vector<Address>& all) {
        VELL_LOG(INFO, kFind,
                 "announce " + h + " complete in " +
                     std::to_string(elapsed_ms(start, current_time_)) + "ms (" +
                     std::to_string(all.size()) + " peer(s) seen)");
        if (on_done) on_done(all);
    };
    auto lookup = std::make_unique<Announce>(table_, rpc_, own_id_, info_hash, family(), port,
                                             implied_port, std::move(peers_cb), std::move(done_cb));
    VELL_LOG(DEBUG, kFind,
             "announce " + h + " L" + std::to_string(lookup->lookup_id()) + " on port " +
                 std::to_string(port) + (implied_port ? " (implied)" : "") +
                 " started (table=" + std::to_string(table_.size()) + ")");
    start_lookup(std::move(lookup), now);
}

// ---- bookkeeping ----

void Engine::bury(std::unique_ptr<FindPeers> lookup) {
    // Nothing of a buried lookup is called again; its memory waits until no call of ours is on
    // the stack, since the caller may be one of its own callbacks.
    lookup->abort();
    graveyard_.push_back(std::move(lookup));
}

// Matches on the target alone, so finds and announces for the hash both end, and so would a
// self-refresh if given our own id. The on_done of a cancelled lookup does not run.
void Engine::cancel_lookup(const NodeId& info_hash) {
    Entry entry(*this);
    std::vector<std::unique_ptr<FindPeers>> keep;
    for (auto& l : lookups_) {
        if (l->target() == info_hash)
            bury(std::move(l));
        else
            keep.push_back(std::move(l));
    }
    lookups_ = std::move(keep);
}

// A lookup that finishes between ticks stays in lookups_ until this runs.
void Engine::reap_finished() {
    Entry entry(*this);
    std::vector<std::unique_ptr<FindPeers>> keep;
    for (auto& l : lookups_) {
        if (l->done())
            bury(std::move(l));
        else
            keep.push_back(std::move(l));
    }
    lookups_ = std::move(keep);
}

bool Engine::lookup_active(const NodeId& info_hash, bool announce) const {
    return std::any_of(lookups_.begin(), lookups_.end(), [&](const auto& l) {
        // done() is checked because a finished lookup may still be waiting to be reaped.
        return !l->done() && l->is_announce() == announce && l->target() == info_hash;
    });
}

size_t Engine::lookup_count(bool announce) const {
    return static_cast<size_t>(std::count_if(lookups_.begin(), lookups_.end(), [&](const auto& l) {
        return !l->done() && l->is_announce() == announce;
    }));
}

// Saved contacts may be of the other address family or otherwise unusable; these are dropped
// before the table sees them.
void Engine::load_contacts(const std::vector<NodeEntry>& entries) {
    std::vector<NodeEntry> ours;
    for (const NodeEntry& e : entries)
        if (usable_contact(e.address, family())) ours.push_back(e);
    table_.load_contacts(ours);
}

void Engine::tick(Nanos now) {
    Entry entry(*this);
    current_time_ = now;
    // Runs before reaping, so a lookup that ends through this call is cleared in the same tick and
    // does not hold back the self-refresh below.
    rpc_.tick(now);
    reap_finished();
    peers_.expire(now);
    if (now - last_refresh_ping_ >= kRefreshPingEvery) {
        // At most one contact is pinged per interval. The time moves on even when none is due, so
        // the next look at the table waits a full interval.
        if (auto due = table_.next_to_refresh(now)) ping(due->id, due->address, now);
        last_refresh_ping_ = now;
    }
    // Waits for an idle engine with at least one contact. Here the time moves on only when a
    // lookup starts, so an overdue refresh runs on the first tick that meets the conditions.
    if (now - last_self_refresh_ >= kSelfLookupEvery && lookups_.empty() && table_.size() > 0) {
        start_lookup(
            std::make_unique<FindPeers>(table_, rpc_, own_id_, own_id_, family(), nullptr, nullptr),
            now);
        last_self_refresh_ = now;
    }
    if (now - last_activity_log_ >= kActivityLogEvery) {
        // Asks for the level first, so the table's description is not built when nobody would read
        // it.
        if (Logger::getInstance().enabled(LogLevel::DEBUG)) {
            VELL_LOG(DEBUG, kModule,
                     "activity: " + std::to_string(lookups_.size()) + " lookup(s), " +
                         std::to_string(rpc_.in_flight()) + " rpc in-flight, " +
                         std::to_string(peers_.hash_count()) + " stored hash(es)");
            VELL_LOG(DEBUG, "dht.route", table_.describe());
        }
        last_activity_log_ = now;
    }
}

}  // namespace libvell::dht
