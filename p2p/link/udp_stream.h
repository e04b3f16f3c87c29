#pragma once

// One reliable, ordered, flow-controlled byte stream between two UDP endpoints. Many streams share
// one socket through the multiplexer, which decodes datagrams, routes them here, drives the timers
// and carries the events to the owning connection. A stream never touches the socket: it sends
// through UdpStreamHost. Everything runs on the multiplexer's reactor thread; no locks.
//
// Times are steady-clock nanoseconds passed in by the caller, so the whole machine runs on a
// virtual clock in tests.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"
#include "p2p/base/chunk_memory.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/receive_buffer.h"
#include "p2p/base/ring_deque.h"
#include "p2p/link/conn_role.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/rudp_packet.h"

namespace libvell {

class BufferPool;
class UdpStream;

// Implemented by the multiplexer.
class UdpStreamHost {
  public:
    virtual ~UdpStreamHost() = default;
    // The stream ignores the result: loss is repaired by retransmission.
    virtual void send_datagram(const Address& to, const uint8_t* data, size_t len) = 0;
    // Event bits: 1 readable, 2 writable, 4 closed. Called once at the end of an entry point.
    virtual void stream_events(UdpStream& stream, uint32_t events) = 0;
    // One datagram in two parts: the header is copied during the call; the payload lies in a
    // buffer from take_buffer, and a host may keep pointing at it until that buffer is given back
    // (so a host that sends later holds given-back buffers until then). By default the parts are
    // joined and sent with send_datagram.
    virtual void send_packet(const Address& to, const uint8_t* header, size_t header_len,
                             const uint8_t* payload, size_t payload_len);
    // Buffers for outgoing datagrams, shared by the host's streams: a stream takes one for each
    // packet it builds and gives it back once the packet is acknowledged or dropped (never
    // frees one itself, nor changes the bytes of one it has sent). By default each is simply
    // made and freed.
    virtual std::vector<uint8_t> take_buffer() { return {}; }
    virtual void give_buffer(std::vector<uint8_t>&& buffer) { (void)buffer; }
    // A block packets were sent from (UdpStream::adopt) that nobody takes back: a host that
    // sends later keeps it until then, like a buffer given back. By default it is freed.
    virtual void retire_block(ChunkBuffer&& block) { (void)block; }
    // How many batches of waiting datagrams the host has sent so far (a host that sends at once
    // keeps 0): a block finished while this count was n is out of every waiting datagram once it
    // passes n, or once nothing waits.
    virtual uint64_t batches_sent() const { return 0; }
};

class UdpStream {
  public:
    enum class State : uint8_t { Dialling = 0, Open = 1, Dead = 2 };

    static constexpr uint32_t kEventReadable = 1;
    static constexpr uint32_t kEventWritable = 2;
    static constexpr uint32_t kEventClosed = 4;

    static constexpr uint64_t kMaxQueuedBytes = 2 * 1024 * 1024;
    static constexpr uint64_t kSendAhead = 256 * 1024;
    static constexpr uint32_t kMaxWindowPackets = 1024;
    static constexpr uint32_t kMaxCwnd = 1024 * 1200;
    static constexpr uint32_t kInitialCwnd = 4800;
    static constexpr uint32_t kMinSsthresh = 2400;
    static constexpr Nanos kInfinite = std::numeric_limits<Nanos>::max();

    UdpStream(UdpStreamHost& host, const Address& remote, uint32_t local_id, uint32_t remote_id,
              ConnRole role, Nanos now, DialProfile profile = {});
    ~UdpStream();
    UdpStream(const UdpStream&) = delete;
    UdpStream& operator=(const UdpStream&) = delete;

    // Accepts unacknowledged bytes up to the queue allowance, or up to what the congestion and
    // peer windows let out plus kSendAhead where that is more, never more than 2 MiB; returns how
    // many were taken (0 unless open and no FIN is queued). The writable event follows the same
    // limit.
    size_t write(const ByteView* views, size_t count, Nanos now);
    // Whether write or adopt would take bytes now.
    bool accepts_more() const;
    // A block handed over instead of copied, kept until its packets are acknowledged.
    struct LentBlock {
        ChunkBuffer bytes;
        BufferPool* home = nullptr;  // the owner's note of where it goes back; never used here
        uint32_t packets = 0;        // packets still sent from it
        uint64_t finished_in = 0;    // the host's batches_sent() when it finished
    };
    // Takes the bytes of `block` from `offset` on, like write but without copying them: whole
    // packets are sent from the block where it lies, and only what fills a packet at its edges
    // is copied, so that every packet stays full. Only when accepts_more(); the block is taken
    // whole even past the queue limit (the owner hands over blocks of bounded size). Once all
    // its packets are acknowledged or dropped, it waits for the owner in take_finished.
    void adopt(ChunkBuffer&& block, size_t offset, BufferPool* home, Nanos now);
    size_t finished_count() const { return finished_.size(); }
    // finished_in of the oldest finished block (call only when finished_count() > 0).
    uint64_t oldest_finished_in() const { return finished_.front().finished_in; }
    // The oldest finished block (call only when finished_count() > 0). The host may still be
    // sending from it (see UdpStreamHost::send_packet) until its waiting datagrams are sent.
    LentBlock take_finished();
    // The owner is gone: finished blocks, and every block that finishes from now on, go to the
    // host's retire_block.
    void disown_blocks();
    // Copies buffered bytes in order; works in every state.
    size_t read(uint8_t* out, size_t capacity);
    // Reading in place instead: the buffered bytes where they lie (until the next call that
    // receives or consumes), then consume(n) drops the first n. The reader has seen the rest and
    // waits for more behind them (a block it needs whole), so they no longer count against the
    // advertised window: a block larger than the window still arrives.
    ByteSpan unread() { return rx_.readable_span(); }
    void consume(size_t n);

    void begin_close(Nanos now);  // queue a FIN; the peer may keep sending
    void abort(Nanos now);        // RESET the peer and die with LocalClose, silently
    void die(CloseReason reason);

    // An acknowledgement of data in order is sent at once every 16 packets (every second one for
    // a while after a gap or a duplicate); otherwise it waits for a tick, with next_deadline
    // saying now. A host that hands datagrams over in runs ticks the streams that are due after
    // each run, so that a run is acknowledged once or twice rather than packet by packet.
    void on_packet(const rudp::Packet& packet, Nanos now);
    void tick(Nanos now);
    // Frees what an idle stream keeps from its busy time: the storage of empty send queues and
    // the finished blocks after a second without data sent, an empty reorder table, and receive
    // room beyond its recent use.
    // The owner calls it now and then (the multiplexer: every second).
    void release_idle_memory(Nanos now);
    std::optional<Nanos> next_deadline() const;

    State state() const { return state_; }
    CloseReason close_reason() const { return close_reason_; }
    bool rx_empty() const { return rx_.empty(); }
    bool fin_received() const { return fin_received_; }
    bool send_queues_empty() const { return pending_.empty() && unacked_.empty(); }
    uint32_t local_id() const { return local_id_; }
    uint32_t remote_id() const { return remote_id_; }
    const Address& remote() const { return remote_; }
    ConnRole role() const { return role_; }
    uint64_t conn_id() const { return conn_id_; }
    void set_conn_id(uint64_t id) { conn_id_ = id; }
    void set_want_writable(bool want) { want_writable_ = want; }
    // The most packets the peer may keep unacknowledged (1 to 1024; 1024 by default). The owner
    // lowers it when several streams share one socket's receive buffer, so that together they do
    // not invite more than the buffer holds. Raising it from a closed window tells the peer at
    // the next tick.
    void set_window_cap(uint16_t packets);
    uint16_t window_cap() const { return window_cap_; }
    // Bytes the stream queues even beyond its windows (2 MiB by default). The owner lowers it when
    // several streams send at once, so that they do not hold megabytes of packets that leave
    // long after they were copied.
    void set_queue_allowance(uint64_t bytes) { queue_allowance_ = bytes; }

    // Observers for tests and diagnostics.
    uint32_t cwnd() const { return cwnd_; }
    uint32_t ssthresh() const { return ssthresh_; }
    bool in_css() const { return css_; }
    bool in_recovery() const { return in_recovery_; }
    Nanos rto() const { return rto_; }
    Nanos srtt() const { return srtt_; }
    uint64_t bytes_in_flight() const { return bytes_in_flight_; }
    uint64_t bytes_queued() const { return bytes_queued_; }
    uint64_t pace_credit() const { return pace_credit_; }
    uint16_t advertised_window() const;
    size_t unacked_count() const { return unacked_.size(); }
    size_t reorder_count() const { return reorder_count_; }
    // One line of every queue, window, timer and flag, times relative to `now`; for diagnosing a
    // transfer that stopped moving.
    std::string debug_state(Nanos now) const;

  private:
    friend struct UdpStreamTestPeer;

    struct OutPacket {
        std::vector<uint8_t> buf;  // the payload; the header is built at each transmission
        // ... or, for a packet sent from an adopted block, its bytes there and the block's number
        const uint8_t* lent = nullptr;
        uint32_t lent_size = 0;
        uint64_t block = 0;
        uint32_t seq = 0;
        rudp::PacketType type = rudp::PacketType::Data;
        Nanos sent_at = 0;
        int transmissions = 0;
        bool sacked = false;
        bool in_flight = false;
        size_t payload() const { return lent != nullptr ? lent_size : buf.size(); }
        const uint8_t* data() const { return lent != nullptr ? lent : buf.data(); }
    };
    // A packet that arrived ahead of a gap, in the slot of its sequence number modulo the window
    // (the packets held are all within one window ahead, so they never share a slot).
    struct Held {
        std::vector<uint8_t> bytes;
        uint32_t seq = 0;
        bool present = false;
        bool fin = false;
    };

    OutPacket new_packet(rudp::PacketType type);
    void transmit(OutPacket& p, Nanos now);
    void recycle(OutPacket& p);
    void finish_blocks();
    // Copies bytes to the back of the pending queue, filling its last packet first.
    size_t append_copy(const uint8_t* data, size_t n);
    void recycle_queues();
    void fill_common(rudp::Packet& p);
    uint32_t sack_bitmap();
    Nanos loss_timeout() const;
    Nanos probe_timeout() const;
    void send_control(rudp::PacketType type, Nanos now);
    void pump(Nanos now);
    void flush_events();
    void handle_retry(const rudp::Packet& p, Nanos now);
    void handle_ack(const rudp::Packet& p, Nanos now);
    void handle_sequenced(const rudp::Packet& p);
    void sample_rtt(Nanos r);
    void repair_sacked_holes(Nanos now);
    void repair_sent_before(Nanos acked_send, Nanos now);
    bool retransmit_lost(Nanos now);
    void deliver(ByteView bytes, bool fin);
    void drain_reorder();
    bool holds(uint32_t seq) const;
    void hold(uint32_t seq, ByteView bytes, bool fin);
    void release_held(Held& held);
    void on_rto(Nanos now);
    void mark_sacked(OutPacket& p);
    size_t occupancy() const;
    void reopen_window();
    uint64_t queue_limit() const;
    Nanos probe_formula(uint32_t doublings) const;

    // Congestion control and pacing (udp_stream_congestion.cpp).
    bool cwnd_allows(uint64_t n) const;
    bool window_allows() const;
    bool pace_allows(uint64_t n) const;
    bool can_transmit() const;
    uint64_t pace_window() const;
    uint64_t pace_bytes_over(Nanos d) const;
    Nanos pace_wait(uint64_t n) const;
    void pace_accrue(Nanos now);
    void pace_spend(uint64_t n);
    void arm_pace_wake(Nanos now);
    void restart_after_idle(Nanos now);
    void grow_window(uint64_t acked);
    void hystart_on_ack(uint32_t ack);
    void hystart_sample(Nanos r);
    void hystart_reset();
    void enter_recovery();
    void on_timeout_loss();
    void on_loss(bool timeout);

    UdpStreamHost& host_;
    Address remote_;
    uint32_t local_id_;
    uint32_t remote_id_;
    ConnRole role_;
    uint64_t conn_id_ = 0;
    State state_;
    CloseReason close_reason_ = CloseReason::PeerClosed;
    bool fin_received_ = false;
    bool fin_queued_ = false;
    bool want_writable_ = false;
    bool retried_ = false;
    uint32_t pending_events_ = 0;

    RingDeque<OutPacket> pending_;
    RingDeque<OutPacket> unacked_;
    RingDeque<LentBlock> lent_;  // adopted blocks in order; the front one is number lent_base_
    uint64_t lent_base_ = 0;
    RingDeque<LentBlock> finished_;
    bool disowned_ = false;
    uint32_t next_seq_ = 1;
    uint64_t bytes_in_flight_ = 0;
    uint64_t bytes_queued_ = 0;
    uint16_t peer_window_ = 1024;
    uint32_t window_ack_ = 0;
    uint32_t last_ack_ = 0;
    uint32_t dup_acks_ = 0;
    uint32_t timeouts_ = 0;
    bool in_recovery_ = false;
    uint32_t recovery_end_ = 0;
    bool retransmit_pending_ = false;

    ReceiveBuffer rx_{0};
    size_t reader_waits_ = 0;    // unread bytes the in-place reader waits behind (see consume)
    std::vector<Held> reorder_;  // kMaxWindowPackets slots once a packet was held; else none
    size_t reorder_count_ = 0;
    uint32_t rcv_next_ = 1;
    uint16_t window_cap_ = kMaxWindowPackets;
    uint64_t queue_allowance_ = kMaxQueuedBytes;
    bool ack_pending_ = false;
    uint32_t unacked_rx_ = 0;
    uint32_t quick_acks_ = 0;  // in-order packets still acknowledged every second one
    uint32_t window_updates_ = 0;
    Nanos window_update_at_ = 0;
    uint32_t sack_cache_ = 0;
    bool sack_dirty_ = false;

    Nanos srtt_ = 0;
    Nanos rttvar_ = 0;
    bool have_rtt_ = false;
    Nanos rto_;
    uint32_t syn_attempts_ = 3;
    bool syn_backoff_ = true;
    Nanos last_recv_;
    Nanos last_send_;
    Nanos ack_due_ = 0;
    Nanos rto_due_ = 0;

    uint32_t cwnd_ = kInitialCwnd;
    uint32_t ssthresh_ = kMaxCwnd;
    bool css_ = false;
    uint32_t css_rounds_ = 0;
    Nanos css_baseline_ = kInfinite;
    Nanos round_min_ = kInfinite;
    Nanos last_round_min_ = kInfinite;
    uint32_t round_samples_ = 0;
    uint32_t round_end_ = 0;
    uint64_t pace_credit_ = 2400;
    Nanos pace_time_;
    Nanos pace_wake_ = 0;
    Nanos last_data_send_;
};

}  // namespace libvell
