/*
 * Keeps the known peer addresses in a map keyed by address, and turns that map into JSON text and
 * back. The note functions update entries as dials and sightings happen; best and prune order them
 * with ranks_before and drop stale ones with too_old. One mutex guards the map, and a second one,
 * taken first, puts saves in order. Text read from disk is checked object by object before it
 * enters the map, so one damaged entry does not cost the others.
 */
#include "p2p/node/peer_book.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_set>

#include "p2p/base/file_helpers.h"
#include "p2p/base/json.h"
#include "p2p/base/logger.h"
#include "p2p/node/node_identity.h"

namespace libvell {

namespace {

constexpr uint32_t kMaxCount = std::numeric_limits<uint32_t>::max();

// Stays at the maximum instead of wrapping to 0, which would make the busiest peer look never
// connected or a failing one look healthy.
uint32_t saturating_increment(uint32_t v) {
    return v == kMaxCount ? v : v + 1;
}

// A number key: absent reads as 0; booleans as 0 or 1; floating point truncated; negative
// values as 0, values beyond `limit` as `limit`. Anything else is no number.
std::optional<uint64_t> read_number(const Json& object, const char* key, uint64_t limit) {
    const Json* v = object.as_object().find(key);
    if (v == nullptr) return 0;
    switch (v->kind()) {
        case Json::Kind::Bool:
            return v->as_bool() ? 1 : 0;
        case Json::Kind::Int64:
            // The sign is tested before the conversion to unsigned, as -1 would otherwise turn
            // into a huge value and be cut to the limit.
            return v->as_int64() < 0 ? 0 : std::min<uint64_t>(v->as_int64(), limit);
        case Json::Kind::UInt64:
            return std::min<uint64_t>(v->as_uint64(), limit);
        case Json::Kind::Double: {
            const double d = v->as_double();
            // Catches NaN, negatives and fractions below 1 before the cast, which is undefined for
            // values the integer type cannot hold.
            if (std::isnan(d) || d < 1) return 0;
            // For the largest 64-bit limit the conversion to double rounds up to 2^64, so >= keeps
            // exactly that value away from the cast as well.
            if (d >= static_cast<double>(limit)) return limit;
            return static_cast<uint64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<PeerBook::Entry> read_entry(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    const Json* ip = object.as_object().find("ip");
    if (ip == nullptr || !ip->is_string()) return std::nullopt;
    std::optional<IpAddress> address = IpAddress::parse(ip->as_string());
    // A port beyond 65535 is refused rather than cut to 16 bits (a different address).
    const Json* port_value = object.as_object().find("port");
    // The limit lies one above the highest port, so that 70000 reads as 65536 and is refused
    // below; a limit of 65535 would turn it into a valid but different port.
    std::optional<uint64_t> port = read_number(object, "port", 65536);
    if (!address || port_value == nullptr || !port || *port == 0 || *port > 65535)
        return std::nullopt;
    PeerBook::Entry e;
    e.address = Address(*address, static_cast<uint16_t>(*port));
    if (const Json* id = object.as_object().find("id")) {
        if (!id->is_string()) return std::nullopt;
        // A string that is no valid id leaves the id unknown and keeps the entry, whereas an id
        // that is not a string drops the whole entry above.
        e.id = PeerId::from_hex(id->as_string()).value_or(PeerId{});
    }
    const uint64_t u64 = std::numeric_limits<uint64_t>::max();
    auto first = read_number(object, "first_seen", u64);
    auto last = read_number(object, "last_seen", u64);
    auto connected = read_number(object, "last_connected", u64);
    // Limiting both counters to 32 bits here makes the narrowing casts below lossless.
    auto count = read_number(object, "connect_count", kMaxCount);
    auto streak = read_number(object, "fail_streak", kMaxCount);
    if (!first || !last || !connected || !count || !streak) return std::nullopt;
    e.first_seen = *first;
    e.last_seen = *last;
    e.last_connected = *connected;
    e.connect_count = static_cast<uint32_t>(*count);
    e.fail_streak = static_cast<uint32_t>(*streak);
    return e;
}

std::string read_text(const std::string& path) {
    // No book yet is the first start, not a failure to log. Anything else there that is no file (a
    // FIFO, a folder) is told by the reader and read as no book; the next save replaces all but a
    // folder, as it replaces a damaged book.
    if (!file_or_directory_exists(path)) return {};
    size_t size = 0;
    char* text = read_file_text(path.c_str(), &size);
    if (text == nullptr) return {};
    std::string out(text, size);
    free_file_buffer(text);
    return out;
}

}  // namespace

PeerBook::PeerBook(std::string path) : path_(std::move(path)) {}

// Written directly rather than through a Json value: the text is the general writer's two-space
// form (the tests compare them), and the book's values need no escaping (address and hex texts).
std::string PeerBook::encode(const std::vector<Entry>& entries) {
    if (entries.empty()) return "[]";
    std::string out;
    out.reserve(entries.size() * 300);
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[24];
    auto number = [&](const char* key, uint64_t v, bool last) {
        out += "    \"";
        out += key;
        out += "\": ";
        const auto r = std::to_chars(digits, digits + sizeof digits, v);
        out.append(digits, r.ptr);
        out += last ? "\n" : ",\n";
    };
    out += "[\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        out += "  {\n    \"ip\": \"";
        out += e.address.ip.to_string();
        out += "\",\n";
        number("port", e.address.port, false);
        // An unknown id is left out; read_entry then leaves the field at its all-zero default, so
        // the round trip keeps its meaning.
        if (!e.id.is_zero()) {
            out += "    \"id\": \"";
            out += e.id.to_hex();
            out += "\",\n";
        }
        number("first_seen", e.first_seen, false);
        number("last_seen", e.last_seen, false);
        number("last_connected", e.last_connected, false);
        number("connect_count", e.connect_count, false);
        number("fail_streak", e.fail_streak, true);
        // JSON allows no comma after the last element, so the final object is closed without one.
        out += i + 1 == entries.size() ? "  }\n" : "  },\n";
    }
    out += "]";
    return out;
}

std::vector<PeerBook::Entry> PeerBook::decode(std::string_view text) {
    std::vector<Entry> out;
    if (text.empty()) return out;
    const Json root = Json::parse(text, nullptr, false);
    if (!root.is_array()) return out;
    for (const Json& element : root.as_array())
        if (std::optional<Entry> e = read_entry(element)) out.push_back(*e);
    return out;
}

void PeerBook::load() {
    // Reading and parsing happen before the lock, so other threads are not held up by the disk.
    const std::vector<Entry> loaded = decode(read_text(path_));
    std::lock_guard lock(mutex_);
    // Assignment replaces an entry already in memory for the same address, including anything
    // noted since the start, so load belongs before the first updates.
    for (const Entry& e : loaded) entries_[e.address] = e;
}

bool PeerBook::save() const {
    // save_mutex_ is taken before mutex_, and code that needs both must keep that order to avoid a
    // deadlock.
    std::lock_guard order(save_mutex_);
    std::string text;
    {
        // Held only while the snapshot is copied and encoded. The slow write and sync below run
        // without it, so updates go on meanwhile and land in the next save.
        std::lock_guard lock(mutex_);
        std::vector<Entry> all;
        all.reserve(entries_.size());
        for (const auto& [address, e] : entries_) all.push_back(e);
        text = encode(all);
    }
    if (write_file_atomically(path_, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
        return true;
    VELL_LOG(ERROR, "FS", "Failed to write complete content to file: " + path_);
    return false;
}

void PeerBook::note_connected(const Address& address, const PeerId& id, uint64_t now) {
    std::lock_guard lock(mutex_);
    // Creates the entry when the address is new; a first_seen of 0 then marks it as not yet
    // stamped.
    Entry& e = entries_[address];
    if (e.first_seen == 0) e.first_seen = now;
    e.address = address;
    // A connection reported without an id must not erase one learned earlier.
    if (!id.is_zero()) e.id = id;
    e.last_seen = e.last_connected = now;
    e.connect_count = saturating_increment(e.connect_count);
    e.fail_streak = 0;
}

void PeerBook::note_failure(const Address& address, uint64_t) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    // Looked up with find rather than the index operator, which would add an entry for an address
    // never met.
    if (it != entries_.end()) it->second.fail_streak = saturating_increment(it->second.fail_streak);
}

// A sighting is not a connection: last_connected, connect_count and fail_streak keep their values,
// so it affects the ranking only as the last tie-break.
void PeerBook::note_seen(const Address& address, uint64_t now) {
    std::lock_guard lock(mutex_);
    Entry& e = entries_[address];
    if (e.first_seen == 0) e.first_seen = now;
    e.address = address;
    e.last_seen = now;
}

bool PeerBook::remove(const Address& address) {
    std::lock_guard lock(mutex_);
    return entries_.erase(address) != 0;
}

// Gives std::sort the strict ordering it needs: two equal entries rank before each other in
// neither direction. An entry that connected at 100 with five failures still beats one seen at 900
// that never connected, because later fields count only when earlier ones tie.
bool PeerBook::ranks_before(const Entry& u, const Entry& v) {
    const bool u_connected = u.last_connected != 0, v_connected = v.last_connected != 0;
    if (u_connected != v_connected) return u_connected;
    if (u.last_connected != v.last_connected) return u.last_connected > v.last_connected;
    if (u.connect_count != v.connect_count) return u.connect_count > v.connect_count;
    if (u.fail_streak != v.fail_streak) return u.fail_streak < v.fail_streak;
    return u.last_seen > v.last_seen;
}

bool PeerBook::too_old(const Entry& e, uint64_t now, uint64_t max_age) {
    // The last_seen < now test keeps the unsigned subtraction from wrapping for future sightings.
    // With now 1000 and max_age 100, an entry seen at 899 is too old (101) and one seen at 900
    // stays.
    return max_age != 0 && e.last_seen != 0 && e.last_seen < now && now - e.last_seen > max_age;
}

// The caller must hold mutex_; locking it again here would be undefined, as std::mutex is not
// recursive. The result holds copies, and full ties come out in no particular order.
std::vector<PeerBook::Entry> PeerBook::ranked_locked() const {
    std::vector<Entry> all;
    all.reserve(entries_.size());
    for (const auto& [address, e] : entries_) all.push_back(e);
    std::sort(all.begin(), all.end(), ranks_before);
    return all;
}

std::vector<Address> PeerBook::best(size_t count, uint64_t now, uint64_t max_age) const {
    std::vector<Address> out;
    if (count == 0) return out;
    std::lock_guard lock(mutex_);
    for (const Entry& e : ranked_locked()) {
        // Tested before adding, and skipped old entries do not count, so a stale front-runner
        // gives its place to the next in rank.
        if (out.size() == count) break;
        if (!too_old(e, now, max_age)) out.push_back(e.address);
    }
    return out;
}

size_t PeerBook::prune(uint64_t now, uint64_t max_age, size_t capacity) {
    std::lock_guard lock(mutex_);
    const size_t before = entries_.size();
    // Age goes first so that stale entries do not use up capacity. With 10 entries, 3 of them too
    // old, and a capacity of 5, this erases 3, the ranking below erases 2 more, and the result is
    // 5.
    std::erase_if(entries_, [&](const auto& item) { return too_old(item.second, now, max_age); });
    if (capacity != 0 && entries_.size() > capacity) {
        std::vector<Entry> ranked = ranked_locked();
        // Erasing by address is fine during this loop because ranked holds copies, not references
        // into the map.
        for (size_t i = capacity; i < ranked.size(); ++i) entries_.erase(ranked[i].address);
    }
    return before - entries_.size();
}

std::vector<Address> PeerBook::all() const {
    std::lock_guard lock(mutex_);
    std::vector<Address> out;
    for (const auto& [address, e] : entries_) out.push_back(address);
    return out;
}

// Copies in the map's own order, which is unspecified; callers who want the ranking must sort with
// ranks_before.
std::vector<PeerBook::Entry> PeerBook::records() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& [address, e] : entries_) out.push_back(e);
    return out;
}

size_t PeerBook::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace libvell
