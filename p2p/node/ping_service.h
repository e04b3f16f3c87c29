#pragma once

// Round-trip times to the connected peers. Once per interval (a tick of the node's service
// ticker) the service sends every
// connected peer a ping (message type 5, 9 bytes: kind 0, then this node's steady-clock time in
// nanoseconds, native byte order); a peer answers with a pong (kind 1) echoing the 8 bytes, and
// the time since that stamp becomes the peer's latest round-trip time. The first cycle starts one
// interval after start. A node answers pings only while it runs this service.
//
// A pong counts only when it echoes a stamp this service sent in one of its last three cycles;
// any other (forged, stray or stale) is dropped, so a peer cannot plant a negative or huge time.
//
// Threads: last_rtt and alive_peer_count from any thread; frames arrive on reactor threads, ticks
// on the ticker's reactor; stop from any thread but that one while it ticks. No lock is held while
// sending. Without a ticker in the registry (tests that drive ping_all) no cycle runs by itself.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "p2p/base/byte_view.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/periodic_tick.h"

namespace libvell {

class PingService : public Subsystem {
  public:
    static constexpr size_t kFrameSize = 9;
    static constexpr size_t kCyclesRemembered = 3;

    explicit PingService(int64_t interval_ms);
    ~PingService() override;
    PingService(const PingService&) = delete;
    PingService& operator=(const PingService&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

    // Milliseconds, rounded toward zero; empty when no pong was accepted from that peer. Values
    // stay after the peer disconnects.
    std::optional<int64_t> last_rtt(const PeerId& peer) const;
    // Peers with a stored round-trip time, disconnected ones included.
    size_t alive_peer_count() const;

    // Entry points of the ticker and the reactors; public so tests can drive them.
    void ping_all();
    void handle(const PeerId& peer, ByteView bytes);

    // Test seam: the steady clock in nanoseconds.
    void set_clock_for_test(Clock clock) { clock_ = std::move(clock); }

  private:
    // Set once by attach; read by the ticks.
    std::atomic<PeerNetwork*> network_{nullptr};
    PeriodicTick tick_;
    const int64_t interval_ms_;
    std::atomic<bool> running_{false};

    mutable std::mutex rtt_mutex_;
    std::unordered_map<PeerId, int64_t, PeerId::Hash> rtt_;
    std::deque<int64_t> stamps_;  // of the last cycles, newest last
    Clock clock_;
};

}  // namespace libvell
