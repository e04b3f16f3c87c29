#pragma once

// The persisted address book of peers this node has met: one entry per IP address and port, with
// the peer's id when known, when it was first and last seen, when it last connected, how often it
// connected and how many dials in a row failed. It lives in one JSON file ("peers.json"), ranks
// its entries to pick the addresses most worth dialling and forgets entries by age and capacity.
// The book reads no clock: callers pass `now` in a unit of their own (the reconnection service
// uses Unix seconds).
//
// Ranking: entries that ever connected first, then the most recent last connection, the most
// connections, the fewest failures in a row, the most recent sighting.
//
// File: a JSON array of objects with the keys "ip", "port", "id" (only when known),
// "first_seen", "last_seen", "last_connected", "connect_count", "fail_streak", written with
// two-space indentation to a temporary file (mode 0600) that replaces the book only once it is
// complete on disk; saves run one at a time, so the file always holds the newest complete book.
// On load, objects with an ip that is no address, a port outside 1..65535 or a number key that
// holds no number are skipped one by one; a later object for the same address wins.
//
// Threads: every operation from any thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/link/peer_id.h"

namespace libvell {

class PeerBook {
  public:
    struct Entry {
        Address address;
        PeerId id;  // all zero: unknown
        uint64_t first_seen = 0;
        uint64_t last_seen = 0;
        uint64_t last_connected = 0;
        uint32_t connect_count = 0;
        uint32_t fail_streak = 0;
    };

    explicit PeerBook(std::string path);

    // Merges the file's entries into the book; a missing, empty or broken file adds nothing.
    void load();
    // False when the file could not be written (logged); the book in memory is unaffected.
    bool save() const;

    void note_connected(const Address& address, const PeerId& id, uint64_t now);
    // Counts a failure of a known address; an unknown address is ignored.
    void note_failure(const Address& address, uint64_t now);
    void note_seen(const Address& address, uint64_t now);
    bool remove(const Address& address);

    // Up to `count` addresses in ranking order; with a non-zero `max_age`, entries last seen more
    // than that long before `now` are left out (never-seen entries and future sightings stay).
    std::vector<Address> best(size_t count, uint64_t now, uint64_t max_age) const;
    // Erases too-old entries, then all but the `capacity` best (0: no limit); returns how many.
    size_t prune(uint64_t now, uint64_t max_age, size_t capacity);

    std::vector<Address> all() const;
    std::vector<Entry> records() const;
    size_t size() const;
    const std::string& path() const { return path_; }

    // The file's text for a set of entries, and the entries a text holds (empty when it is not
    // a JSON array).
    static std::string encode(const std::vector<Entry>& entries);
    static std::vector<Entry> decode(std::string_view text);
    // True when u ranks before v.
    static bool ranks_before(const Entry& u, const Entry& v);

  private:
    struct AddressHash {
        size_t operator()(const Address& a) const { return static_cast<size_t>(a.hash()); }
    };
    static bool too_old(const Entry& e, uint64_t now, uint64_t max_age);
    std::vector<Entry> ranked_locked() const;

    const std::string path_;
    mutable std::mutex mutex_;
    // Held across building and writing the file, so saves finish in the order they started.
    mutable std::mutex save_mutex_;
    std::unordered_map<Address, Entry, AddressHash> entries_;
};

}  // namespace libvell
