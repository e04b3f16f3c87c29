/*
 * Walks toward a target id by querying the closest known candidates and feeding the contacts named
 * in replies back into the candidate list. RPC events enter through the observer, which checks and
 * sets its flags and then calls on_responded or on_failed; both end in add_requests, which sends
 * more queries or reports convergence, and then finish runs on_complete. These steps share
 * results_: a prefix of sorted_count_ entries ordered by distance, followed by seeds whose id is
 * unknown. Seeds must be added before start, which completes at once when it finds nothing to
 * query.
 */
#include "p2p/dht/lookup.h"

#include <algorithm>

#include "p2p/base/logger.h"
#include "p2p/dht/node_id.h"

namespace libvell::dht {
namespace {

// Relaxed order is enough: the counter just hands out numbers, and no other data is published
// through it.
std::atomic<uint32_t> g_next_lookup_id{0};

bool is_zero(const NodeId& id) {
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

// A query past its short timeout still counts as in flight, because ShortTimeout is not among the
// flags tested; it can still be answered and still has to be cancelled.
bool in_flight(const Observer& o) {
    return (o.flags & Observer::Queried) != 0 &&
           (o.flags & (Observer::Alive | Observer::Failed | Observer::Abandoned)) == 0;
}

bool is_unspecified(const IpAddress& ip) {
    const size_t n = ip.is_v6() ? 16 : 4;
    return std::all_of(ip.bytes.begin(), ip.bytes.begin() + static_cast<std::ptrdiff_t>(n),
                       [](uint8_t b) { return b == 0; });
}

bool is_multicast_or_broadcast(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (ip.is_v4())
        return (b[0] >= 224 && b[0] <= 239) ||
               (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
    return b[0] == 0xFF;
}

// Such an address passes the family test as IPv6 although it names an IPv4 host, so it needs a
// test of its own.
bool is_v4_mapped(const IpAddress& ip) {
    if (!ip.is_v6()) return false;
    for (int i = 0; i < 10; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF;
}

}  // namespace

bool usable_contact(const Address& contact, IpFamily family, const Address& named_by) {
    const IpAddress& ip = contact.ip;
    // Two addresses without a family would compare equal, hence the separate test for None.
    if (ip.family != family || family == IpFamily::None) return false;
    if (contact.port == 0 || is_unspecified(ip) || is_multicast_or_broadcast(ip) ||
        is_v4_mapped(ip))
        return false;
    if (named_by.ip.family != IpFamily::None && is_public_address(named_by.ip) &&
        !is_public_address(ip))
        return false;
    return true;
}

// ---- observers ----

void LookupObserver::on_response(const KrpcMessage& msg, uint16_t rtt_ms, Nanos now) {
    Lookup* t = lookup_;
    if (t->done() || (flags & (Alive | Abandoned)) != 0) return;
    // Set before the contacts are added: add_entry may cut this very candidate from a full list,
    // and the flag keeps it from being counted off there as in flight and again in on_responded.
    flags |= Alive;
    if ((flags & NoId) != 0 && !is_zero(msg.response_id)) {
        id = msg.response_id;
        t->resort_result(this);
    }
    // In FindPeers this can run the peers callback, which may abort the lookup; the loop below
    // therefore tests done() first.
    parse_reply(msg);
    for (const KrpcNode& n : msg.nodes) {
        if (t->done()) break;
        t->traverse(n.id, n.address, address);
    }
    // Comes last so that add_requests sees the contacts just learned. With a single seed, the
    // other order would find nothing outstanding and finish after its reply.
    t->on_responded(*this, rtt_ms, now);
}

void LookupObserver::on_short_timeout(Nanos now) {
    Lookup* t = lookup_;
    if (t->done() || (flags & (Alive | Failed | Abandoned)) != 0) return;
    t->on_failed(*this, true, now);
}

void LookupObserver::on_failure(Nanos now) {
    Lookup* t = lookup_;
    if (t->done() || (flags & (Alive | Failed | Abandoned)) != 0) return;
    t->on_failed(*this, false, now);
}

// ---- Lookup ----

Lookup::Lookup(RoutingTable& table, RpcManager& rpc, const NodeId& self_id, const NodeId& target,
               IpFamily family)
    : table_(table),
      rpc_(rpc),
      self_id_(self_id),
      target_(target),
      family_(family),
      lookup_id_(g_next_lookup_id.fetch_add(1, std::memory_order_relaxed)) {}

// Observers hold a plain pointer to the lookup, so open queries are withdrawn before it goes away.
// The RPC manager must therefore outlive it.
Lookup::~Lookup() {
    withdraw_in_flight(false);
}

void Lookup::withdraw_in_flight(bool mark_abandoned) {
    for (const auto& o : results_) {
        if (!in_flight(*o)) continue;
        // Marked first, so that an observer still called during or after the cancel returns at
        // once.
        if (mark_abandoned) o->flags |= Observer::Abandoned;
        rpc_.cancel(o.get());
    }
}

// An unknown id has no distance, so the seed goes behind the sorted prefix and sorted_count_ stays
// as it is.
void Lookup::add_seed(const Address& address) {
    if (done_ || !usable_contact(address, family_)) return;
    auto o = make_observer(NodeId{}, address);
    o->flags |= Observer::NoId;
    results_.push_back(std::move(o));
}

void Lookup::start(Nanos now) {
    for (const NodeEntry& e : table_.find_closest(target_, kWanted, true))
        if (usable_contact(e.address, family_)) add_entry(e.id, e.address, 0);
    if (add_requests(now)) finish();
}

// Searches the sorted prefix alone: the zero ids of the seeds behind it would break the order that
// lower_bound needs.
size_t Lookup::insertion_point(const NodeId& id) const {
    const auto end = results_.begin() + static_cast<std::ptrdiff_t>(sorted_count_);
    const auto it = std::lower_bound(
        results_.begin(), end, id, [&](const std::shared_ptr<LookupObserver>& o, const NodeId& x) {
            return distance_less(o->id, x, target_);
        });
    return static_cast<size_t>(it - results_.begin());
}

void Lookup::add_entry(const NodeId& id, const Address& address, uint8_t flags) {
    if (done_) return;
    if ((flags & Observer::NoId) != 0) {
        add_seed(address);
        return;
    }
    const size_t at = insertion_point(id);
    // Different ids have different XOR distances to one target, so a listed id sits exactly at the
    // insertion point. Testing before register_subnet keeps a duplicate from claiming a subnet for
    // a contact that is not added.
    if (at < sorted_count_ && results_[at]->id == id) return;
    if (register_subnet(address)) return;
    auto o = make_observer(id, address);
    o->flags = flags;
    results_.insert(results_.begin() + static_cast<std::ptrdiff_t>(at), std::move(o));
    ++sorted_count_;
    if (results_.size() <= kMaxResults) return;
    // Seeds stand last and are cut first, then the farthest candidates. A cut query gives back its
    // slot here, along with the extra one from a short timeout, because its observer ignores later
    // events once it is Abandoned.
    for (size_t i = kMaxResults; i < results_.size(); ++i) {
        LookupObserver& cut = *results_[i];
        if (!in_flight(cut)) continue;
        cut.flags |= Observer::Abandoned;
        if (invoke_count_ > 0) --invoke_count_;
        if ((cut.flags & Observer::ShortTimeout) != 0 && branch_factor_ >= 4) --branch_factor_;
        rpc_.cancel(&cut);
    }
    results_.resize(kMaxResults);
    sorted_count_ = std::min(sorted_count_, kMaxResults);
}

// Records a new subnet as it checks, so it belongs directly before the insertion. The record stays
// when the candidate later fails or is cut. Addresses that are not public are never limited.
bool Lookup::register_subnet(const Address& address) {
    const IpAddress& ip = address.ip;
    if (!is_public_address(ip)) return false;
    const auto& b = ip.bytes;
    if (ip.is_v6()) {
        uint64_t key = 0;
        for (int i = 0; i < 8; ++i) key = key << 8 | b[i];
        return !subnets_v6_.insert(key).second;
    }
    // First bytes 1, 2, 3 give the key 0x01020300, whatever the fourth byte is.
    const uint32_t key = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8;
    return !subnets_v4_.insert(key).second;
}

// Walks outward from the closest candidate until 8 answered ones are passed. Failed ones use no
// budget, so farther candidates take their place. With 8 answers at the front the result is true
// even if a query farther back is still open.
bool Lookup::add_requests(Nanos now) {
    if (done_ || results_.empty()) return true;
    int budget = kWanted, alive = 0, outstanding = 0, sent = 0;
    // invoke may append to nothing, but a candidate that fails to encode is only flagged: walking
    // by index keeps the loop valid whatever the callee does.
    for (size_t i = 0; i < results_.size() && budget > 0; ++i) {
        LookupObserver& o = *results_[i];
        if ((o.flags & Observer::Alive) != 0) {
            ++alive;
            --budget;
            continue;
        }
        if ((o.flags & (Observer::Failed | Observer::Abandoned)) != 0) continue;
        if ((o.flags & Observer::Queried) != 0) {
            // A slow query no longer holds up convergence, though its answer still counts if it
            // comes before the end.
            if ((o.flags & Observer::ShortTimeout) == 0) ++outstanding;
            continue;
        }
        // Goes on instead of breaking off, because open queries farther back must still be
        // counted. With three of them behind a newly learned closer candidate, a break would leave
        // outstanding at 0 and end the lookup early.
        if (invoke_count_ >= branch_factor_) continue;
        o.flags |= Observer::Queried;
        ++queries_sent_;
        const std::shared_ptr<LookupObserver> keep = results_[i];
        if (invoke(keep, now)) {
            ++invoke_count_;
            ++outstanding;
            ++sent;
        } else {
            o.flags |= Observer::Failed;
        }
    }
    if (sent > 0) {
        ++round_;
        if (Logger::getInstance().enabled(LogLevel::DEBUG)) {
            // Without a sorted entry, results_[0] is a seed whose zero id says nothing about
            // closeness.
            const int closest =
                sorted_count_ == 0 ? 0 : common_prefix_bits(results_[0]->id, target_);
            VELL_LOG(DEBUG, "dht.traversal",
                     std::string(name()) + " L" + std::to_string(lookup_id_) + " " +
                         node_id_short_hex(target_) + " round " + std::to_string(round_) + ": +" +
                         std::to_string(sent) + " sent, " + std::to_string(invoke_count_) +
                         " in-flight, " + std::to_string(alive) + "/" + std::to_string(kWanted) +
                         " alive, branch=" + std::to_string(branch_factor_) + ", closest +" +
                         std::to_string(closest) + "b");
        }
    }
    return outstanding == 0;
}

void Lookup::finish() {
    if (done_) return;
    // Set before anything is cancelled or called back, so re-entry finds the lookup ended and
    // on_complete runs at most once.
    done_ = true;
    if (Logger::getInstance().enabled(LogLevel::DEBUG)) {
        int queried = 0, alive = 0;
        for (const auto& o : results_) {
            if ((o->flags & Observer::Queried) != 0) ++queried;
            if ((o->flags & Observer::Alive) != 0) ++alive;
        }
        VELL_LOG(DEBUG, "dht.find",
                 std::string(name()) + " L" + std::to_string(lookup_id_) + " " +
                     node_id_short_hex(target_) + " converged in " + std::to_string(round_) +
                     " round(s): " + std::to_string(alive) + " alive / " + std::to_string(queried) +
                     " queried, " + std::to_string(results_.size()) + " candidate(s)");
    }
    withdraw_in_flight(true);
    on_complete();
}

void Lookup::abort() {
    done_ = true;
    withdraw_in_flight(true);
}

void Lookup::traverse(const NodeId& id, const Address& address, const Address& responder) {
    if (!usable_contact(address, family_, responder)) return;
    // The table hears of the contact even when add_entry then turns it down as a duplicate or for
    // its subnet.
    table_.heard_about(id, address, verify_node_id_for_ip(id, address.ip));
    add_entry(id, address, 0);
}

void Lookup::on_responded(Observer& o, uint16_t rtt_ms, Nanos now) {
    if ((o.flags & Observer::ShortTimeout) != 0 && branch_factor_ >= 4) --branch_factor_;
    if (invoke_count_ > 0) --invoke_count_;
    // A seed that answered without an id (or with all zeros) has nothing to file.
    if (!is_zero(o.id))
        table_.node_seen(o.id, o.address, rtt_ms, verify_node_id_for_ip(o.id, o.address.ip), now);
    if (add_requests(now)) finish();
}

// A stalled query keeps its place in invoke_count_, so the branch factor rises by one to let
// another go out: with 3 in flight and one stalled, a factor of 4 admits a fourth. The flag
// prevents a second rise for the same query, and the final answer or failure takes the extra slot
// back, never going below 3.
void Lookup::on_failed(Observer& o, bool short_timeout, Nanos now) {
    if (short_timeout) {
        if ((o.flags & Observer::ShortTimeout) == 0) {
            o.flags |= Observer::ShortTimeout;
            ++branch_factor_;
        }
    } else {
        o.flags |= Observer::Failed;
        if ((o.flags & Observer::ShortTimeout) != 0 && branch_factor_ >= 4) --branch_factor_;
        if (invoke_count_ > 0) --invoke_count_;
        if ((o.flags & Observer::NoId) == 0) table_.node_failed(o.id, o.address);
    }
    if (add_requests(now)) finish();
}

// Moves a seed into the sorted prefix once its id is known. The prefix shrinks on the erase only
// if the entry came from inside it: a seed at index 5 with sorted_count_ 4 leaves 4, and the
// insertion makes it 5.
void Lookup::resort_result(Observer* observer) {
    if (done_) return;
    auto it = std::find_if(results_.begin(), results_.end(),
                           [&](const auto& o) { return o.get() == observer; });
    if (it == results_.end()) return;
    std::shared_ptr<LookupObserver> o = *it;
    if (static_cast<size_t>(it - results_.begin()) < sorted_count_) --sorted_count_;
    results_.erase(it);
    const size_t at = insertion_point(o->id);
    results_.insert(results_.begin() + static_cast<std::ptrdiff_t>(at), std::move(o));
    ++sorted_count_;
}

// ---- FindPeers ----

FindPeers::FindPeers(RoutingTable& table, RpcManager& rpc, const NodeId& self_id,
                     const NodeId& info_hash, IpFamily family, PeersCallback on_peers,
                     PeersCallback on_done)
    : Lookup(table, rpc, self_id, info_hash, family),
      on_peers_(std::move(on_peers)),
      on_done_(std::move(on_done)) {}

FindPeers::~FindPeers() = default;

bool FindPeers::invoke(const std::shared_ptr<Observer>& observer, Nanos now) {
    KrpcMessage q = KrpcProtocol::create_get_peers_query("", self_id(), target());
    // Read anew for each query, so it has to be set before start to cover the first ones.
    q.want = want;
    return rpc_.invoke(q, observer->address, observer, now);
}

std::shared_ptr<LookupObserver> FindPeers::make_observer(const NodeId& id, const Address& address) {
    auto o = std::make_shared<FindPeersObserver>(this);
    o->id = id;
    o->address = address;
    return o;
}

// Reports just the addresses that are new to this lookup: after {A, B}, a reply with {B, C} calls
// back with {C}, and one with nothing new makes no call.
void FindPeers::got_peers(const std::vector<Address>& values) {
    std::vector<Address> fresh;
    for (const Address& a : values) {
        if (found_set_.insert(a).second) {
            found_.push_back(a);
            fresh.push_back(a);
        }
    }
    if (!fresh.empty() && on_peers_) on_peers_(fresh);
}

void FindPeers::got_token(const NodeId& id, const std::string& token) {
    if (token.empty()) return;
    // emplace keeps the first token stored for an id; a later one does not replace it.
    tokens_.emplace(id, token);
}

void FindPeers::on_complete() {
    if (on_done_) on_done_(found_);
}

void FindPeersObserver::parse_reply(const KrpcMessage& msg) {
    if (!is_zero(msg.response_id)) lookup_->got_token(msg.response_id, msg.token);
    if (!msg.values.empty()) lookup_->got_peers(msg.values);
}

// ---- Announce ----

Announce::Announce(RoutingTable& table, RpcManager& rpc, const NodeId& self_id,
                   const NodeId& info_hash, IpFamily family, uint16_t port, bool implied_port,
                   PeersCallback on_peers, PeersCallback on_done)
    : FindPeers(table, rpc, self_id, info_hash, family, std::move(on_peers), std::move(on_done)),
      port_(port),
      implied_port_(implied_port) {}

void Announce::on_complete() {
    int sent = 0;
    for (const auto& o : results()) {
        if (sent >= kMaxAnnounces) break;
        if ((o->flags & Observer::Alive) == 0) continue;
        // Tokens are filed under the id given in the reply, so a candidate is matched by id and
        // not by address. One without a token is passed over and uses none of the 8 places.
        auto token = tokens_.find(o->id);
        if (token == tokens_.end()) continue;
        KrpcMessage q = KrpcProtocol::create_announce_peer_query("", self_id(), target(), port_,
                                                                 token->second, implied_port_);
        rpc_.send_oneshot(q, o->address);
        ++sent;
    }
    // The done callback runs after the announces have been handed to the RPC manager.
    FindPeers::on_complete();
}

}  // namespace libvell::dht
