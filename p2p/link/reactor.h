#pragma once

// One event-loop thread that owns a set of connections: it accepts inbound TCP connections, runs
// outbound dials, reads and writes every link, runs timers and reports everything to one
// ConnectionDelegate (the node). Reactor 0 of a node also holds the listening socket and the UDP
// socket with its multiplexer.
//
// Threads: post, execute, connect, adopt_link, wake, close, pause_reading, cancel_dial,
// broadcast, now and on_reactor_thread may be called from any thread; they reach the loop as
// posted tasks (execute runs inline when already on the loop thread). schedule, cancel, watch,
// unwatch, find, set_interest and mark_dirty are for the loop thread only. start and stop are
// for the owner's thread; stop never from the loop.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/base/inline_task.h"
#include "p2p/base/io_poller.h"
#include "p2p/base/name_resolver.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/link/block_limits.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/connection.h"
#include "p2p/link/udp_mux.h"

namespace libvell {

class Reactor : public UdpMuxDelegate {
  public:
    static constexpr uint64_t kEstablishTimeoutMs = 15000;
    static constexpr uint64_t kMaintenanceMs = 2000;
    // Receive buffers given back in one maintenance round past which the allocator is trimmed.
    static constexpr size_t kTrimAfterBytes = 4 * 1024 * 1024;
    static constexpr int kMaxWaitMs = 50;
    // Inbound connections still in their handshake (HandshakeLimits), so that an unauthenticated
    // peer cannot make the node hold descriptors and buffers until the establish timer.
    struct HandshakeLimits {
        // In all and from one address; past them the newest is refused at once. A LAN never
        // comes near these numbers.
        size_t max = 256;
        size_t per_address = 32;
        // From one address once half of `max` is taken: a few addresses cannot take them all.
        size_t busy_per_address = 8;
        // While a bound is reached, the establish timer is shortened for the connections it
        // counts: the oldest that has waited this long makes room for the newcomer, so
        // connections that never speak cannot keep a peer out by being re-opened as they go
        // (0: never shortened).
        uint64_t busy_ms = 2000;
    };
    // `clock` gives steady-clock nanoseconds for the timers (a virtual clock in tests).
    Reactor(uint8_t index, ConnectionDelegate& delegate, SecurityProvider& provider,
            Clock clock = {});
    ~Reactor() override;
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // Before start. The reactor never closes the listening socket; the multiplexer is made on
    // the UDP socket (which the caller also keeps).
    void listen(int fd);
    void listen_udp(int fd, AddressFamily family);
    // Before start.
    void set_handshake_limits(HandshakeLimits limits) { handshake_limits_ = limits; }
    // Before start: how long a block may take and the count of unfinished blocks' bytes, shared
    // with the node's other reactors (none given: a count of this reactor's own).
    void set_block_limits(BlockLimits limits, std::shared_ptr<ParkedBlocks> parked) {
        block_limits_ = limits;
        parked_ = std::move(parked);
    }
    const BlockLimits& block_limits() const { return block_limits_; }
    const std::shared_ptr<ParkedBlocks>& parked_blocks() const { return parked_; }
    // Before start; tests lengthen the loop's longest sleep, so that a lost wake-up shows.
    void set_max_wait_ms(int ms) { max_wait_ms_ = ms; }
    void start();
    void stop();

    // A task whose closure fits InlineTask is queued without a heap allocation.
    void post(InlineTask task);
    void execute(InlineTask task);
    // Starts an outbound dial to the host's addresses and returns its id (which becomes the
    // connection's id), or 0 when a UDP dial is asked of a reactor without a datagram transport.
    // The reactor never resolves names (a lookup would hold every connection on it): `host` only
    // labels the connection and the dial's outcome.
    uint64_t connect(const std::string& host, const HostAddresses& addresses, int port,
                     TransportKind kind, DialProfile profile = {});
    // The same for an IP literal; any other host text fails the dial (on_dial_aborted).
    uint64_t connect(const std::string& host, int port, TransportKind kind,
                     DialProfile profile = {});
    // A link built elsewhere (a relayed circuit); the id comes from next_id().
    void adopt_link(uint64_t id, std::unique_ptr<Link> link, ConnRole role, bool start);
    // Readiness for a link without a descriptor: bits 1 readable, 2 writable, 4 error, 8 hang-up.
    void wake(uint64_t id, unsigned events);
    void close(uint64_t id, CloseReason reason);
    // Stops or resumes reading the connection (Connection::pause_reading); inline on the loop.
    void pause_reading(uint64_t id, bool paused);
    // Like close, but leaves an established connection open.
    void cancel_dial(uint64_t id, CloseReason reason);
    void broadcast(FrameHeader header, std::shared_ptr<const std::vector<uint8_t>> payload);
    bool on_reactor_thread() const;
    uint64_t next_id() { return next_id_.fetch_add(1); }

    // The reactor's clock, which its timers run on.
    Nanos now() const { return clock_(); }

    // Loop thread only.
    uint64_t schedule(uint64_t delay_ms, std::function<void()> fn);
    void cancel(uint64_t timer_id);
    // A descriptor of a service (a DHT socket, a netlink socket) read on this loop: on_readable
    // runs on the loop each time the poller reports it readable (edge-triggered: read until the
    // call would block). The reactor never closes it; unwatch before closing it. Stopping the
    // reactor forgets every watched descriptor. False when the poller refuses it.
    bool watch(int fd, std::function<void()> on_readable);
    void unwatch(int fd);
    Connection* find(uint64_t id);
    void set_interest(int fd, unsigned interest);
    void mark_dirty(uint64_t id) { dirty_.push_back(id); }
    // The connection finished its handshake: it no longer counts against the inbound bounds.
    void handshake_settled(uint64_t id) { unauthenticated_.erase(id); }
    size_t unauthenticated_count() const { return unauthenticated_.size(); }
    // Every connection's send and receive state and the multiplexer's streams, one line each; for
    // diagnosing a transfer that stopped moving.
    std::string debug_state() const;

    uint64_t adopt_inbound_link(std::unique_ptr<Link>& link) override;
    void dispatch_link_events(uint64_t id, uint32_t events) override;

    uint8_t index() const { return index_; }
    SecurityProvider& provider() { return provider_; }
    bool running() const { return running_.load(); }
    // Observers for tests: live timers and what the timer heap holds.
    size_t live_timer_count() const { return timer_fns_.size(); }
    size_t timer_heap_size() const { return timers_.size(); }

  private:
    struct Timer {
        Nanos deadline;
        uint64_t id;
        bool operator>(const Timer& o) const {
            return deadline > o.deadline || (deadline == o.deadline && id > o.id);
        }
    };

    void run();
    void start_dial(uint64_t id, const std::string& host, const HostAddresses& addresses, int port,
                    TransportKind kind, DialProfile profile);
    void start_udp_dial(uint64_t id, const std::string& host, const HostAddresses& addresses,
                        int port, DialProfile profile);
    void abort_dial(uint64_t id, const std::string& host, int port);
    bool resolve_dial(uint64_t id);
    Connection* adopt(std::unique_ptr<Link> link, ConnRole role, uint64_t id);
    void do_accept();
    bool admit_unauthenticated(const std::optional<Address>& from);
    // Closes the oldest connection counted by a reached bound (all of them, or those from `only`)
    // when it has waited the shortened time; false when none has.
    bool make_room(const IpAddress* only);
    void log_refusal(const std::optional<Address>& from, const char* bound);
    void handle_event(const PollResult& event);
    void read_datagrams();
    void dispatch_events(uint64_t id, unsigned events);
    void mark_for_close(uint64_t id, CloseReason reason);
    void flush_dirty();
    void process_pending_close();
    void remove(uint64_t id, CloseReason reason);
    void shutdown_connections();
    void drain_wakeup();
    bool may_sleep();
    void drain_tasks();
    void schedule_maintenance();
    void schedule_block_watch();
    void close_conn(uint64_t id, CloseReason reason, bool cancel);
    uint64_t arm_timer(Nanos delay, std::function<void()> fn);
    void run_due_timers();
    void compact_timers();
    void signal_wake();
    int wait_bound() const;

    const uint8_t index_;
    ConnectionDelegate& delegate_;
    SecurityProvider& provider_;
    Clock clock_;
    std::unique_ptr<IOPoller> poller_;
    int wake_fd_ = -1;
    int max_wait_ms_ = kMaxWaitMs;

    std::mutex task_mutex_;
    std::vector<InlineTask> tasks_;
    // The loop found tasks_ empty and sleeps in the poller (or is about to) until drain_tasks;
    // no post has written the wake-up counter since. Under task_mutex_.
    bool sleeping_ = false;
    // The batch being run, loop thread only; swapped with tasks_ so both keep their capacity.
    std::vector<InlineTask> running_tasks_;

    uint64_t timer_counter_ = 0;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
    // Only timers that are armed and not yet run or cancelled have an entry, so cancelled ids never
    // pile up; their heap entries are dropped when they come due or by compact_timers.
    std::unordered_map<uint64_t, std::function<void()>> timer_fns_;

    std::unique_ptr<UdpMux> mux_;
    int udp_fd_ = -1;
    AddressFamily udp_family_ = AddressFamily::IPv4;
    std::atomic<bool> has_udp_{false};
    // The socket was reported readable, or the last read stopped at its budget with datagrams
    // possibly left behind.
    bool udp_backlog_ = false;

    std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<int, uint64_t> descriptors_;
    std::unordered_map<int, std::function<void()>> watched_;
    std::unordered_map<uint64_t, CloseReason> pending_close_;
    std::vector<uint64_t> dirty_;
    std::vector<uint64_t> flushing_;  // the dirty list being flushed, loop thread only
    std::unordered_set<uint64_t> cancelled_dials_;
    uint64_t highest_resolved_ = 0;
    // Inbound connections not yet established, with the address they came from and when.
    struct Unauthenticated {
        IpAddress source;
        Nanos since = 0;
    };
    std::unordered_map<uint64_t, Unauthenticated> unauthenticated_;
    HandshakeLimits handshake_limits_;
    BlockLimits block_limits_;
    std::shared_ptr<ParkedBlocks> parked_ = std::make_shared<ParkedBlocks>();
    Nanos last_refusal_log_ = 0;
    bool refusal_logged_ = false;
    size_t refused_unreported_ = 0;
    int listen_fd_ = -1;

    std::atomic<uint64_t> next_id_{1};
    std::atomic<bool> running_{false};
    std::atomic<std::thread::id> loop_thread_{};
    std::thread thread_;
};

}  // namespace libvell
