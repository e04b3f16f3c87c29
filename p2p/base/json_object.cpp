// The member index of Json::Object.
//
// The index is only a lookup accelerator: entries stay in insertion order and are the only
// thing written or compared. Keys often come from peers, so the index hashes with SipHash-1-3
// under a key drawn once per process; a sender cannot predict collisions and cannot make
// insertion quadratic.

#include "p2p/base/json.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace libvell {

namespace {

struct SipKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

SipKey make_sip_key() {
    SipKey key;
    uint64_t words[2];
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(words);
    while (got < sizeof words) {
        ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < sizeof words) {
        // Without a random source the index still works; it only loses its resistance to
        // chosen collisions. Mix what varies between processes rather than use a constant.
        uint64_t t =
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        words[0] = t ^ reinterpret_cast<uintptr_t>(&key);
        words[1] = (t * 0x9E3779B97F4A7C15ull) ^ reinterpret_cast<uintptr_t>(&make_sip_key);
    }
    key.k0 = words[0];
    key.k1 = words[1];
    return key;
}

const SipKey& sip_key() {
    static const SipKey key = make_sip_key();
    return key;
}

inline uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

inline uint64_t load_le64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // x86-64 is little-endian; the hash never leaves the process
}

// SipHash-1-3: one compression round per word, three finalisation rounds.
uint64_t siphash13(const SipKey& key, const unsigned char* data, size_t len) {
    SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
               key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
    const unsigned char* end = data + (len & ~size_t{7});
    for (; data != end; data += 8) s.absorb(load_le64(data));
    uint64_t last = static_cast<uint64_t>(len) << 56;
    for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(data[i]) << (8 * i);
    s.absorb(last);
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline bool same_key(const std::string& a, std::string_view b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), b.size()) == 0;
}

size_t slot_count_for(size_t entries) {
    size_t want = 2 * entries + 2;
    size_t slots = Json::Object::kMinSlots;
    while (slots < want) slots <<= 1;
    return slots;
}

}  // namespace

size_t Json::Object::hash_key(std::string_view key) noexcept {
    return static_cast<size_t>(
        siphash13(sip_key(), reinterpret_cast<const unsigned char*>(key.data()), key.size()));
}

void Json::Object::rebuild_index() {
    size_t slots = slot_count_for(entries.size());
    index.assign(slots, 0);
    size_t mask = slots - 1;
    for (size_t i = 0; i < entries.size(); ++i) {
        size_t s = hash_key(entries[i].first) & mask;
        while (index[s] != 0) s = (s + 1) & mask;
        index[s] = static_cast<uint32_t>(i + 1);
    }
}

void Json::Object::reindex() {
    if (entries.size() <= kIndexThreshold) {
        index.clear();
        index.shrink_to_fit();
    } else {
        rebuild_index();
    }
}

std::ptrdiff_t Json::Object::locate(std::string_view key, size_t* slot) const noexcept {
    if (index.empty()) {
        for (size_t i = 0; i < entries.size(); ++i)
            if (same_key(entries[i].first, key)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    }
    size_t mask = index.size() - 1;
    size_t s = hash_key(key) & mask;
    for (;;) {
        uint32_t v = index[s];
        if (v == 0) {
            if (slot) *slot = s;
            return -1;
        }
        if (same_key(entries[v - 1].first, key)) return static_cast<std::ptrdiff_t>(v - 1);
        s = (s + 1) & mask;
    }
}

Json& Json::Object::get_or_insert(std::string_view key, std::string* owned) {
    // Keep the load at most one half before probing, so the probe always ends on an empty slot.
    if (!index.empty() && 2 * entries.size() + 2 > index.size()) rebuild_index();
    size_t slot = 0;
    std::ptrdiff_t pos = locate(key, &slot);
    if (pos >= 0) return entries[static_cast<size_t>(pos)].second;
    if (owned) {
        entries.emplace_back(std::move(*owned), Json());
    } else {
        entries.emplace_back(std::string(key), Json());
    }
    if (!index.empty()) {
        index[slot] = static_cast<uint32_t>(entries.size());
    } else if (entries.size() > kIndexThreshold) {
        rebuild_index();
    }
    return entries.back().second;
}

Json& Json::Object::operator[](const std::string& key) {
    return get_or_insert(key, nullptr);
}

Json& Json::Object::operator[](std::string&& key) {
    return get_or_insert(key, &key);
}

const Json* Json::Object::find(std::string_view key) const {
    std::ptrdiff_t pos = locate(key, nullptr);
    return pos < 0 ? nullptr : &entries[static_cast<size_t>(pos)].second;
}

Json* Json::Object::find(std::string_view key) {
    std::ptrdiff_t pos = locate(key, nullptr);
    return pos < 0 ? nullptr : &entries[static_cast<size_t>(pos)].second;
}

bool Json::Object::erase(std::string_view key) {
    std::ptrdiff_t pos = locate(key, nullptr);
    if (pos < 0) return false;
    entries.erase(entries.begin() + pos);
    if (entries.size() > kIndexThreshold) {
        rebuild_index();
    } else {
        index.clear();
        index.shrink_to_fit();
    }
    return true;
}

bool Json::Object::operator==(const Object& other) const noexcept {
    if (entries.size() != other.entries.size()) return false;
    for (const Entry& e : entries) {
        const Json* theirs = other.find(e.first);
        if (!theirs || !(e.second == *theirs)) return false;
    }
    return true;
}

}  // namespace libvell
