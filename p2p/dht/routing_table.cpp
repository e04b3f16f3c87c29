/*
 * Keeps contacts in buckets by how many leading bits their id shares with our own, with live
 * contacts and a waiting list of replacements in each. Sightings and hearsay both pass through
 * add_node, which updates a known contact or tries in turn free room, a split of the last bucket,
 * a swap that spreads ids, and the waiting list. ip_counts_ counts the public addresses of live
 * and waiting contacts together, so whatever adds, drops or readdresses a contact must track it,
 * while moves between the two lists must not. Splits and pruning change buckets_, so references
 * into it do not outlast them.
 */
#include "p2p/dht/routing_table.h"

#include <algorithm>
#include <cstring>

#include "p2p/base/logger.h"

namespace libvell::dht {
namespace {

constexpr const char* kModule = "dht.route";

// The quality order: fewer failures, then verified, then lower rtt (unknown is highest).
bool better(const NodeEntry& a, const NodeEntry& b) {
    if (a.fail_count != b.fail_count) return a.fail_count < b.fail_count;
    if (a.verified != b.verified) return a.verified;
    return a.rtt < b.rtt;
}

// Among equals the earlier one wins, as best and as worst.
size_t best_index(const std::vector<NodeEntry>& list) {
    size_t best = 0;
    for (size_t i = 1; i < list.size(); ++i)
        if (better(list[i], list[best])) best = i;
    return best;
}

size_t worst_index(const std::vector<NodeEntry>& list) {
    size_t worst = 0;
    for (size_t i = 1; i < list.size(); ++i)
        if (better(list[worst], list[i])) worst = i;
    return worst;
}

// Weighs the old value two to one and rounds each part down: 100 and a sample of 50 give 66 + 16 =
// 82. An unknown sample leaves the old value alone, and an unknown old value is simply replaced.
uint16_t merge_rtt(uint16_t old_rtt, uint16_t sample) {
    if (sample == kRttUnknown) return old_rtt;
    if (old_rtt == kRttUnknown) return sample;
    return static_cast<uint16_t>(static_cast<uint16_t>(2 * old_rtt / 3) +
                                 static_cast<uint16_t>(sample / 3));
}

bool is_public(const IpAddress& ip) {
    return is_public_address(ip);
}

// Id equality without a call into memcmp: these scans run over whole buckets on every add.
bool same_id(const NodeId& a, const NodeId& b) {
    static_assert(sizeof(NodeId) == 20);
    uint64_t a0, a1, b0, b1;
    uint32_t a2, b2;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + 8, 8);
    std::memcpy(&b1, b.data() + 8, 8);
    std::memcpy(&a2, a.data() + 16, 4);
    std::memcpy(&b2, b.data() + 16, 4);
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
}

std::vector<NodeEntry>::iterator find_id(std::vector<NodeEntry>& list, const NodeId& id) {
    return std::find_if(list.begin(), list.end(),
                        [&](const NodeEntry& e) { return same_id(e.id, id); });
}

// The same /24 (IPv4) or /64 (IPv6) as `ip`, as ip_too_close decides, with the prefix read once.
class PrefixMatch {
  public:
    explicit PrefixMatch(const IpAddress& ip) : family_(ip.family) {
        const size_t len = ip.is_v4() ? 3 : ip.is_v6() ? 8 : 0;
        // Filling the mask bytewise in memory order makes the comparison independent of byte
        // order. Without a family the mask stays 0, which the call operator treats as no match.
        std::memset(&mask_, 0xff, len);
        std::memcpy(&prefix_, ip.bytes.data(), 8);
        prefix_ &= mask_;
    }
    bool operator()(const IpAddress& other) const {
        uint64_t p;
        std::memcpy(&p, other.bytes.data(), 8);
        return (mask_ != 0) & (other.family == family_) & ((p & mask_) == prefix_);
    }

  private:
    IpFamily family_;
    uint64_t mask_ = 0;
    uint64_t prefix_ = 0;
};

// Bit `bit` of an id (0 = most significant bit of byte 0); bits past 159 are 0.
int id_bit(const NodeId& id, int bit) {
    if (bit >= 160) return 0;
    return (id[bit / 8] >> (7 - bit % 8)) & 1;
}

}  // namespace

int common_prefix_bits(const NodeId& a, const NodeId& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const uint8_t x = a[i] ^ b[i];
        // __builtin_clz counts over 32 bits, so the 24 bits above the byte are taken off. A first
        // difference of 0x10 in byte 2 gives 16 + 27 - 24 = 19. The builtin is undefined for 0,
        // which the test rules out.
        if (x != 0) return static_cast<int>(i * 8) + __builtin_clz(x) - 24;
    }
    return 160;
}

bool distance_less(const NodeId& a, const NodeId& b, const NodeId& target) {
    for (size_t i = 0; i < a.size(); ++i) {
        // Equal bytes give equal XORs, so the first differing byte decides. With bytes 0x10 and
        // 0x20 and target byte 0x30, the distances are 0x20 and 0x10, and b is closer.
        if (a[i] != b[i]) return (a[i] ^ target[i]) < (b[i] ^ target[i]);
    }
    return false;
}

RoutingTable::RoutingTable(const NodeId& self_id, bool wide_buckets)
    : self_id_(self_id), wide_(wide_buckets), buckets_(1) {
    ip_counts_.max_load_factor(1.0f);
}

// The last bucket takes every id that shares at least that many bits, which is why it is the one
// that can split.
int RoutingTable::bucket_index(const NodeId& id) const {
    return std::min(common_prefix_bits(self_id_, id), last_index());
}

int RoutingTable::bucket_limit(int bucket) const {
    // Wide tables hold 16K, 8K, 4K and 2K contacts in buckets 0 to 3, then K.
    if (wide_ && bucket >= 0 && bucket <= 3) return (16 >> bucket) * K;
    return K;
}

// Leaves fail_count at its default instead of setting 0 as node_seen does, so hearsay does not
// pass for an answer.
void RoutingTable::heard_about(const NodeId& id, const Address& addr, bool verified) {
    if (id == self_id_) return;
    NodeEntry e;
    e.id = id;
    e.address = addr;
    e.verified = verified;
    add_node(e, kNeverSeen);
}

bool RoutingTable::node_seen(const NodeId& id, const Address& addr, uint16_t rtt, bool verified,
                             Nanos now) {
    if (id == self_id_) return false;
    NodeEntry e;
    e.id = id;
    e.address = addr;
    e.last_seen = now;
    e.rtt = rtt;
    e.fail_count = 0;
    e.verified = verified;
    return add_node(e, now);
}

bool RoutingTable::add_node(const NodeEntry& incoming, Nanos now) {
    if (incoming.id == self_id_) return false;
    const int i = bucket_index(incoming.id);
    Bucket& b = buckets_[i];
    NodeEntry e = incoming;

    if (auto it = find_id(b.live, e.id); it != b.live.end()) {
        // Once verified, a live contact stays so, even if a later sighting is not.
        it->verified = it->verified || e.verified;
        // Hearsay about a known contact must not move its address or clear its failures.
        if (e.fail_count == kNeverAnswered) return true;
        if (it->address.ip != e.address.ip) {
            ip_untrack(it->address.ip);
            ip_track(e.address.ip);
        }
        it->address = e.address;
        it->fail_count = 0;
        it->last_seen = now;
        it->rtt = merge_rtt(it->rtt, e.rtt);
        return true;
    }

    if (auto it = find_id(b.replacements, e.id); it != b.replacements.end()) {
        if (e.fail_count == kNeverAnswered) return false;
        // Copied out because the erase below ends the iterator. The contact leaves the waiting
        // list and the address count, then competes for a live place like a newcomer, but skips
        // the diversity check it passed when it first came in.
        NodeEntry merged = *it;
        merged.address = e.address;
        merged.last_seen = now;
        merged.fail_count = 0;
        merged.verified = it->verified || e.verified;
        merged.rtt = merge_rtt(it->rtt, e.rtt);
        ip_untrack(it->address.ip);
        b.replacements.erase(it);
        e = merged;
    } else if (!passes_ip_diversity(i, e)) {
        return false;
    }

    // passes_ip_diversity only removes contacts when it refuses, so bucket i still stands.
    Bucket& target = buckets_[i];
    if (static_cast<int>(target.live.size()) < bucket_limit(i)) {
        target.live.push_back(e);
        ip_track(e.address.ip);
        return true;
    }
    // Only a contact with no failures on record may split a bucket or displace a live one; others
    // wait.
    if (e.fail_count != 0) {
        stash_replacement(i, e);
        return false;
    }
    if (can_split(i, e)) {
        // Growing buckets_ can move the buckets, so b and target must not be used from here on.
        // The nested call works out the bucket index afresh, and the cap in can_split bounds the
        // recursion.
        split_bucket();
        const bool r = add_node(e, now);
        // The nested add_node may have evicted a stale contact and pruned trailing buckets: only
        // buckets that still exist are filled.
        if (i <= last_index()) fill_from_replacements(i);
        if (i + 1 <= last_index()) fill_from_replacements(i + 1);
        return r;
    }
    if (replace_for_spread(i, e)) return true;
    stash_replacement(i, e);
    return false;
}

// A public address may join the table once, and a bucket takes one contact per /24 or /64, waiting
// ones included. Addresses that are not public are exempt, so a local network can fill a bucket.
bool RoutingTable::passes_ip_diversity(int i, const NodeEntry& e) {
    const IpAddress& ip = e.address.ip;
    if (!is_public(ip)) return true;
    if (ip_counts_.count(ip) != 0) {
        // Another id at exactly this endpoint is stale once this one answers from it: drop it, so
        // the newcomer gets in the next time it is seen.
        if (e.fail_count != kNeverAnswered) {
            if (auto loc = find_by_endpoint(e.address)) {
                Bucket& owner = buckets_[loc->bucket];
                auto& list = loc->live ? owner.live : owner.replacements;
                // Untracked before the erase, while the entry can still be read.
                ip_untrack(list[loc->position].address.ip);
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(loc->position));
                if (loc->live) fill_from_replacements(loc->bucket);
                prune_empty_back();
            }
        }
        return false;
    }
    const Bucket& b = buckets_[i];
    const PrefixMatch near_ip(ip);
    auto close = [&](const NodeEntry& c) { return near_ip(c.address.ip); };
    return std::none_of(b.live.begin(), b.live.end(), close) &&
           std::none_of(b.replacements.begin(), b.replacements.end(), close);
}

// Splits the last bucket alone, and only if bit i separates the contacts including the newcomer,
// so that neither half starts out empty. Asking for two live contacts in the bucket before it
// stops a chain of nearly empty buckets.
bool RoutingTable::can_split(int i, const NodeEntry& e) const {
    if (i != last_index() || buckets_.size() > kMaxBuckets - 1 || e.fail_count != 0) return false;
    if (i > 0 && buckets_[i - 1].live.size() < 2) return false;
    bool zero = id_bit(e.id, i) == 0, one = !zero;
    for (const NodeEntry& c : buckets_[i].live) (id_bit(c.id, i) == 0 ? zero : one) = true;
    return zero && one;
}

void RoutingTable::split_bucket() {
    const int last = last_index();
    buckets_.emplace_back();
    std::vector<NodeEntry> live = std::move(buckets_[last].live);
    std::vector<NodeEntry> waiting = std::move(buckets_[last].replacements);
    buckets_[last].live.clear();
    buckets_[last].replacements.clear();
    for (NodeEntry& c : live) {
        // Contacts sharing exactly `last` bits with us stay; those sharing more go one deeper.
        // Splitting bucket 0 keeps the ids whose first bit differs from ours.
        const bool deeper = common_prefix_bits(self_id_, c.id) > last;
        buckets_[deeper ? last + 1 : last].live.push_back(std::move(c));
    }
    for (NodeEntry& c : waiting) {
        const bool deeper = common_prefix_bits(self_id_, c.id) > last;
        buckets_[deeper ? last + 1 : last].replacements.push_back(std::move(c));
    }
    // In a wide table the new bucket can have half the limit of the old one, so a lopsided split
    // may overfill it.
    trim_to_limit(last);
    trim_to_limit(last + 1);
    VELL_LOG(DEBUG, kModule,
             "bucket split \xe2\x86\x92 " + std::to_string(buckets_.size()) + " bucket(s): #" +
                 std::to_string(last) + " keeps " + std::to_string(buckets_[last].live.size()) +
                 ", #" + std::to_string(last + 1) + " gets " +
                 std::to_string(buckets_[last + 1].live.size()) + " live");
}

void RoutingTable::trim_to_limit(int i) {
    Bucket& b = buckets_[i];
    // Live overflow is demoted first, because it adds to the waiting list that the second loop
    // cuts. A demoted contact stays tracked; one dropped from the waiting list does not.
    while (static_cast<int>(b.live.size()) > bucket_limit(i)) {
        const size_t w = worst_index(b.live);
        b.replacements.push_back(std::move(b.live[w]));
        b.live.erase(b.live.begin() + static_cast<std::ptrdiff_t>(w));
    }
    while (b.replacements.size() > kReplacements) {
        const size_t w = worst_index(b.replacements);
        ip_untrack(b.replacements[w].address.ip);
        b.replacements.erase(b.replacements.begin() + static_cast<std::ptrdiff_t>(w));
    }
}

// The best waiting contact goes first. Its address is already counted, so nothing is tracked here.
void RoutingTable::fill_from_replacements(int i) {
    Bucket& b = buckets_[i];
    while (static_cast<int>(b.live.size()) < bucket_limit(i) && !b.replacements.empty()) {
        const size_t best = best_index(b.replacements);
        b.live.push_back(std::move(b.replacements[best]));
        b.replacements.erase(b.replacements.begin() + static_cast<std::ptrdiff_t>(best));
    }
}

bool RoutingTable::replace_for_spread(int i, const NodeEntry& e) {
    Bucket& b = buckets_[i];
    // A failing contact makes room first.
    int failing = -1;
    for (size_t k = 0; k < b.live.size(); ++k) {
        const uint8_t f = b.live[k].fail_count;
        // Counts from 1 to 254 are real failures, since node_failed stops adding at 254. The
        // highest count goes first, and the earlier contact wins a tie.
        if (f >= 1 && f <= 254 && (failing < 0 || f > b.live[failing].fail_count))
            failing = static_cast<int>(k);
    }
    if (failing >= 0) {
        assign(b.live[failing], e);
        return true;
    }
    const int limit = bucket_limit(i);
    // The smallest number of bits whose slots cover the limit: a limit of 8 gives 3 bits and 8
    // slots.
    int bits = 0;
    while ((1 << bits) < limit) ++bits;
    // Contacts of a bucket before the last all share bit i; the spread starts after it.
    const int start = i == last_index() ? i : i + 1;
    // The bits start .. start + bits - 1 of an id (past bit 159: 0), read from a 24-bit window.
    const int first_byte = start / 8;
    // With start 5 and 3 bits, the shift is 16 and the slot is the low three bits of the id's
    // first byte.
    const int shift = 24 - start % 8 - bits;
    auto slot_of = [&](const NodeId& id) {
        uint32_t window = 0;
        for (int k = 0; k < 3; ++k) {
            const int at = first_byte + k;
            window = (window << 8) | (at < static_cast<int>(id.size()) ? id[at] : 0u);
        }
        return static_cast<int>((window >> shift) & ((1u << bits) - 1));
    };
    // Per slot: how many live contacts fall in it and the worst of them (list order breaks ties).
    std::array<uint16_t, 128> count{};
    std::array<size_t, 128> worst{};
    for (size_t k = 0; k < b.live.size(); ++k) {
        const int slot = slot_of(b.live[k].id);
        if (count[slot]++ == 0 || better(b.live[worst[slot]], b.live[k])) worst[slot] = k;
    }
    const int own = slot_of(e.id);
    if (count[own] > 0) {
        // In a slot already taken, the newcomer must beat the worst contact there; otherwise the
        // caller puts it on the waiting list.
        if (!better(e, b.live[worst[own]])) return false;
        assign(b.live[worst[own]], e);
        return true;
    }
    // The newcomer's slot is empty, so it takes the place of the worst contact among slots holding
    // two or more, even if that one is better, and no slot is emptied by it. With counts 2, 1, 1,
    // 0 and a newcomer for the last slot, each slot ends up with one.
    std::optional<size_t> victim;
    for (int slot = 0; slot < 128; ++slot) {
        if (count[slot] < 2) continue;
        if (!victim || better(b.live[*victim], b.live[worst[slot]])) victim = worst[slot];
    }
    if (!victim) return false;
    assign(b.live[*victim], e);
    return true;
}

// The contact must not be tracked yet on entry. When the list is full and its worst entry is at
// least as good, the newcomer is dropped and the address count needs no repair.
void RoutingTable::stash_replacement(int i, const NodeEntry& e) {
    auto& list = buckets_[i].replacements;
    if (auto it = find_id(list, e.id); it != list.end()) {
        assign(*it, e);
    } else if (list.size() < kReplacements) {
        list.push_back(e);
        ip_track(e.address.ip);
    } else if (const size_t w = worst_index(list); better(e, list[w])) {
        assign(list[w], e);
    }
}

void RoutingTable::assign(NodeEntry& slot, const NodeEntry& e) {
    // Comes before the overwrite, which would lose the old address.
    ip_untrack(slot.address.ip);
    slot = e;
    ip_track(e.address.ip);
}

// Drops trailing buckets alone, since a bucket's index is its prefix length and a gap in the
// middle has to stay. One bucket is kept so that last_index remains valid.
void RoutingTable::prune_empty_back() {
    while (buckets_.size() > 1 && buckets_.back().live.empty() &&
           buckets_.back().replacements.empty())
        buckets_.pop_back();
}

// A count and not a set: a live contact that changes its address can land on one already in the
// table.
void RoutingTable::ip_track(const IpAddress& ip) {
    if (is_public(ip)) ++ip_counts_[ip];
}

void RoutingTable::ip_untrack(const IpAddress& ip) {
    if (!is_public(ip)) return;
    auto it = ip_counts_.find(ip);
    if (it != ip_counts_.end() && --it->second <= 0) ip_counts_.erase(it);
}

void RoutingTable::node_failed(const NodeId& id, const Address& addr) {
    const int i = bucket_index(id);
    Bucket& b = buckets_[i];
    if (auto it = find_id(b.live, id); it != b.live.end()) {
        // A failure at another address than the one on file says nothing about this contact.
        if (it->address != addr) return;
        const uint8_t before = it->fail_count;
        if (before <= 253) ++it->fail_count;
        // With a replacement waiting, one failure is enough. Otherwise the fifth in a row removes
        // the contact, and one that never answered goes at its first.
        const bool remove = !b.replacements.empty() || before >= 4;  // 254 and 255 are >= 4 too
        if (remove) {
            ip_untrack(it->address.ip);
            b.live.erase(it);
            fill_from_replacements(i);
        }
        // Comes after the refill, as it may remove the bucket that b refers to.
        prune_empty_back();
        return;
    }
    if (auto it = find_id(b.replacements, id); it != b.replacements.end() && it->address == addr) {
        const uint8_t before = it->fail_count;
        // A waiting contact also goes at its fifth failure, without regard to who else is waiting.
        if (before < 4) {
            ++it->fail_count;
            return;
        }
        ip_untrack(it->address.ip);
        b.replacements.erase(it);
    }
}

// Bucket i is nearest to the target. Deeper buckets all part from the target at bit i, so they are
// taken together and left to the sort. Shallower ones part from it earlier and get farther with
// each step, so that walk can stop once n are found.
std::vector<NodeEntry> RoutingTable::find_closest(const NodeId& target, size_t n,
                                                  bool include_unanswered) const {
    std::vector<NodeEntry> out;
    if (n == 0) return out;
    const int i = bucket_index(target);
    out.reserve(n + buckets_[i].live.size());
    auto collect = [&](const Bucket& b) {
        for (const NodeEntry& c : b.live)
            if (include_unanswered || c.fail_count == 0) out.push_back(c);
    };
    collect(buckets_[i]);
    if (out.size() < n)
        for (size_t k = i + 1; k < buckets_.size(); ++k) collect(buckets_[k]);
    for (int k = i - 1; k >= 0 && out.size() < n; --k) collect(buckets_[k]);
    const size_t keep = std::min(n, out.size());
    // Puts just the first `keep` in order; the rest is cut off.
    std::partial_sort(
        out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(),
        [&](const NodeEntry& a, const NodeEntry& b) { return distance_less(a.id, b.id, target); });
    out.resize(keep);
    return out;
}

std::optional<NodeEntry> RoutingTable::next_to_refresh(Nanos now) {
    NodeEntry* oldest = nullptr;
    for (Bucket& b : buckets_)
        for (NodeEntry& c : b.live)
            if (!oldest || c.last_seen < oldest->last_seen) oldest = &c;
    if (!oldest) return std::nullopt;
    // Stamped on selection, before any answer, so that repeated calls go round the live contacts
    // instead of returning the same one. The copy returned carries the new time.
    oldest->last_seen = now;
    return *oldest;
}

size_t RoutingTable::size() const {
    size_t n = 0;
    for (const Bucket& b : buckets_) n += b.live.size();
    return n;
}

// Bucket positions depend on our own id, so the table is rebuilt through add_node. Contacts may be
// lost on the way to the limits or the diversity rule.
void RoutingTable::set_self(const NodeId& id) {
    if (id == self_id_) return;
    // Every contact is added again, bucket by bucket, live before replacements. The old buckets
    // are taken whole rather than copied into one list, and the new ones get their final room at
    // once, so the rebuild allocates little.
    std::vector<Bucket> old = std::move(buckets_);
    self_id_ = id;
    buckets_.clear();
    buckets_.reserve(kMaxBuckets);
    // add_node needs one bucket to exist before the first contact comes in.
    buckets_.emplace_back();
    // With the old counts left in place, each public contact would be refused as a duplicate of
    // itself.
    ip_counts_.clear();
    for (const Bucket& b : old) {
        for (const NodeEntry& e : b.live) add_node(e, e.last_seen);
        for (const NodeEntry& e : b.replacements) add_node(e, e.last_seen);
    }
}

std::vector<NodeEntry> RoutingTable::good_contacts() const {
    std::vector<NodeEntry> out;
    for (const Bucket& b : buckets_)
        for (const NodeEntry& c : b.live)
            if (c.fail_count == 0) out.push_back(c);
    return out;
}

// Saved contacts pass the same limits as new ones, and those refused are dropped without notice.
void RoutingTable::load_contacts(const std::vector<NodeEntry>& entries) {
    for (const NodeEntry& e : entries) add_node(e, e.last_seen);
}

// Scans the whole table. The position holds only until the lists or buckets next change.
std::optional<RoutingTable::EntryLocation> RoutingTable::find_by_endpoint(
    const Address& addr) const {
    for (size_t i = 0; i < buckets_.size(); ++i) {
        const Bucket& b = buckets_[i];
        for (size_t k = 0; k < b.live.size(); ++k)
            if (b.live[k].address == addr) return EntryLocation{static_cast<int>(i), true, k};
        for (size_t k = 0; k < b.replacements.size(); ++k)
            if (b.replacements[k].address == addr)
                return EntryLocation{static_cast<int>(i), false, k};
    }
    return std::nullopt;
}

bool RoutingTable::ip_index_consistent() const {
    std::unordered_map<IpAddress, int> recount;
    for (const Bucket& b : buckets_) {
        for (const NodeEntry& c : b.live)
            if (is_public(c.address.ip)) ++recount[c.address.ip];
        for (const NodeEntry& c : b.replacements)
            if (is_public(c.address.ip)) ++recount[c.address.ip];
    }
    // Equal sizes plus a match for each recounted address prove the two maps the same, with no
    // stale address left in ip_counts_.
    if (recount.size() != ip_counts_.size()) return false;
    for (const auto& [ip, count] : recount) {
        auto it = ip_counts_.find(ip);
        if (it == ip_counts_.end() || it->second != count) return false;
    }
    return true;
}

}  // namespace libvell::dht
