#pragma once

// reconnect/ keeps a node connected to the peers it knows.
//
// Keeps a node connected to a set of known peer addresses. A thread of its own checks the
// redial targets once per tick against the connected peers and dials every target that is not
// connected and is due, spacing the dials of one target by an exponential back-off (1 s doubling
// to 60 s by default). Peers that connect are adopted as targets, so a lost connection is
// redialled. With a file path it keeps the address book (peer_book.h): targets are seeded from
// its best records at start, and connections, new targets, removals and give-ups are recorded.
//
// Only addresses this node vouches for are adopted and recorded: the address it dialled and the
// peer's observed IP with its announced listen port. What a peer advertises about itself never
// becomes a target or a book record, so a peer cannot steer redials. A target counts as connected
// when it is one of those addresses, or one the peer advertises at an IP this node reached it at
// or saw it come from (so a target the application added for a peer's other port is not redialled
// for ever), never at another IP, so a peer cannot hide another target's loss.
//
// Threads: add, remove and the queries from any thread; peer events arrive on reactor threads;
// the passes run on the node's ticker, once at start and then every tick. The book is written
// outside the targets lock. Its saves go to the node's blocking pool, coalesced, so neither a
// reactor nor a caller of add or remove (a callback, perhaps) waits for the disk; stop saves last,
// on its own thread, after a save under way. Without a node's pool the caller saves.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/save_queue.h"
#include "p2p/node/peer_book.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/periodic_tick.h"

namespace libvell {

class ReconnectionService : public Subsystem {
  public:
    struct Config {
        std::string peer_store_path;  // empty: no book
        bool track_connected_peers = true;
        uint64_t max_targets = 1024;
        uint64_t max_attempts = 0;  // 0: never give up
        uint64_t seed_count = 32;
        uint64_t store_capacity = 4096;
        uint64_t max_record_age_s = 2592000;
        uint64_t base_backoff_ms = 1000;
        uint64_t max_backoff_ms = 60000;
        uint64_t tick_ms = 1000;
        uint64_t dial_deadline_ms = 15000;
    };

    ReconnectionService();
    explicit ReconnectionService(Config config);
    ~ReconnectionService() override;
    ReconnectionService(const ReconnectionService&) = delete;
    ReconnectionService& operator=(const ReconnectionService&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

    void add(const Address& address);
    void remove(const Address& address);
    size_t target_count() const;
    std::vector<Address> known_peers(size_t count) const;
    uint64_t backoff_for(int attempts) const;

    void on_connected(const Peer& peer);
    void on_disconnected(const PeerId& id);
    void on_dial_failed(const Address& address);

    // Entry points of the loop thread and the peer events; public so tests can drive them in
    // virtual time on a network of their own.
    void adopt(const PeerInfo& info);
    void run_pass();
    void set_clock_for_test(Clock clock) { clock_ = std::move(clock); }
    PeerBook* book() const { return book_.get(); }

  private:
    struct Target {
        Address address;
        bool dialing = false;
        int attempts = 0;
        Nanos next_attempt = 0;
        Nanos dial_deadline = 0;
    };
    struct AddressHash {
        size_t operator()(const Address& a) const { return static_cast<size_t>(a.hash()); }
    };

    Nanos now() const { return clock_ ? clock_() : tick_->now(); }
    static uint64_t unix_seconds();
    // Adopts and resets the vouched-for addresses under the targets lock; returns those the book
    // should record as connected.
    std::vector<Address> adopt_locked(const PeerInfo& info, Nanos now);
    // Waits for a save on the pool, then saves here: for callers that may wait.
    void save_book();

    const Config config_;
    std::atomic<PeerNetwork*> network_{nullptr};
    // Shared with the save jobs on the blocking pool, which may outlive a stop.
    std::shared_ptr<PeerBook> book_;
    std::unique_ptr<SaveQueue> saves_;  // with the book
    std::atomic<bool> running_{false};
    std::unique_ptr<PeriodicTick> tick_ = std::make_unique<PeriodicTick>();

    mutable std::mutex targets_mutex_;
    std::unordered_map<Address, Target, AddressHash> targets_;
    // Peers whose observed listen endpoint was already taken in; cleared when they leave.
    std::unordered_set<PeerId, PeerId::Hash> endpoint_seen_;
    Clock clock_;
};

}  // namespace libvell
