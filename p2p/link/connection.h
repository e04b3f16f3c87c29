#pragma once

// One peer-to-peer channel on one reactor. It turns the link's byte stream into blocks, runs the
// secure handshake, opens every received block into a frame for the delegate, and seals and queues
// outgoing frames with back-pressure. Every operation runs on the owning reactor's thread; other
// threads reach a connection only by posting to its reactor.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"
#include "p2p/base/chained_send_buffer.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/base/receive_buffer.h"
#include "p2p/link/block_limits.h"
#include "p2p/link/conn_role.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/framer.h"
#include "p2p/link/link.h"
#include "p2p/link/noise.h"
#include "p2p/link/peer_id.h"
#include "p2p/link/security.h"

namespace libvell {

class BufferPool;
class Connection;
class Reactor;

// Implemented by the node. Every call is made on the reactor thread, synchronously from inside the
// connection's or the reactor's own operations, so a delegate may call send, close or broadcast.
class ConnectionDelegate {
  public:
    virtual ~ConnectionDelegate() = default;
    // Asked before an accepted TCP socket or inbound UDP stream becomes a connection.
    virtual bool admit_inbound() = 0;
    virtual void on_established(Connection& conn) = 0;
    // The payload view is valid during the call only.
    virtual void on_frame(Connection& conn, const Frame& frame) = 0;
    // Called exactly once for every connection the reactor removes, whatever its state.
    virtual void on_closed(Connection& conn, CloseReason reason) = 0;
    virtual void on_writable_changed(Connection& conn, bool writable) = 0;
    // A dial ended before any connection existed.
    virtual void on_dial_aborted(uint8_t reactor_index, uint64_t id, const std::string& host,
                                 uint16_t port) = 0;
};

class Connection {
  public:
    // Handshake blocks come from unauthenticated peers: anything larger is refused at once.
    static constexpr size_t kMaxHandshakeBlock = 65535;
    static constexpr uint64_t kDefaultHighWater = 8 * 1024 * 1024;
    static constexpr uint64_t kDefaultLowWater = 2 * 1024 * 1024;
    // What a block built elsewhere leaves behind its message for the seal (the Noise tag).
    static constexpr size_t kSealRoom = kNoiseTagSize;

    Connection(uint64_t id, std::unique_ptr<Link> link, ConnRole role, Reactor& reactor,
               ConnectionDelegate& delegate);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Frames, seals and queues one message. False when refused (not established, above the block
    // ceiling, slow consumer, seal failure) or when the connection is unwritable after queueing.
    bool send(const FrameHeader& header, ByteView payload);
    // The same for a block another thread built with framer::build_block (leaving kSealRoom),
    // sealed where it lies: the payload is not copied again. Whether queued or refused, the
    // buffer goes back to `home` (none: it is kept here or freed) once the connection is done
    // with it.
    bool send_block(ChunkBuffer block, BufferPool* home);
    IpAddress remote_ip() const;
    uint8_t reactor_index() const;
    // Send-queue memory plus the bytes waiting outside the connection; the water marks compare
    // against this.
    size_t footprint() const;

    // Driven by the reactor. A false result asks the reactor to remove the connection with
    // close_reason.
    void start_handshake();
    // `until_end` keeps reading past a short read: after a hang-up the end of stream has no edge
    // of its own, so it must be read now or never.
    bool on_readable(bool until_end = false);
    bool on_writable();
    bool on_error();
    bool flush_pending();
    void cancel_establish_timer();
    // Whether a block begun has stopped arriving: nothing more of it for stall_ms, or less of it
    // than min_rate on average over the last window of stall_ms (a window that passes starts
    // the next one).
    bool block_stalled(Nanos now, const BlockLimits& limits);
    // Bytes of an unfinished block held now (0: none), and what of them counts against the
    // node's budget.
    size_t unfinished_block() const { return block_pending_ ? block_held_ : 0; }
    // Reading stops after the frame being delivered, for the delegate (messages of this peer
    // wait for work elsewhere): the blocks behind it stay where they are, readiness is noted,
    // and a block begun is not judged stalled meanwhile. Resuming delivers what waits and
    // reads what came; false asks the reactor to remove the connection.
    // Maintenance: gives back a receive buffer that took nothing since the last call and holds
    // nothing (beyond a little), else lets it decay; the bytes given back.
    size_t trim_receive_buffer();
    void pause_reading();
    bool resume_reading();
    bool read_paused() const { return read_paused_; }
    size_t parked() const { return parked_; }

    const uint64_t id;
    std::unique_ptr<Link> link;
    const ConnRole role;
    ConnState state = ConnState::Connecting;
    CloseReason close_reason = CloseReason::PeerClosed;
    std::unique_ptr<Handshaker> handshaker;
    std::unique_ptr<Session> session;
    PeerId remote_id{};
    ReceiveBuffer receive_buffer{0};
    size_t expected = 0;
    ChainedSendBuffer send_queue;
    bool write_armed = false;
    bool dirty = false;
    bool unwritable = false;
    bool in_writable_callback = false;
    std::shared_ptr<std::atomic<size_t>> queued_counter;
    // When the peer last did something for the node (the node's table entry; none until it is
    // registered): the node sets it on messages, the reactor while a block arrives.
    std::shared_ptr<std::atomic<Nanos>> active;
    uint64_t high_water = kDefaultHighWater;
    uint64_t low_water = kDefaultLowWater;
    uint64_t establish_timer = 0;
    std::string dial_host;
    uint16_t dial_port = 0;

  private:
    void queue_block(std::vector<uint8_t> body);
    // Whether a message of this size may be queued now; logs and closes as send documents.
    bool admit_send(size_t payload_size);
    bool seal_and_queue(ChunkBuffer block, BufferPool* home);
    void give_back(ChunkBuffer&& block, BufferPool* home);
    bool flush();
    void begin_handshake();
    bool drive_handshake(ByteView message);
    void complete_established();
    bool process_blocks();
    // Reads a link that keeps its own bytes (Link::lends_buffer) without copying them.
    bool read_in_place();
    // Frames and delivers the whole blocks at the front of `unread`, adding what they took to
    // `used`; `expected` becomes the size of an incomplete block behind them (0: none).
    bool take_blocks(ByteSpan unread, size_t& used);
    // Opens the block where it lies in the receive buffer; the frame's payload points there.
    bool deliver_frame(ByteSpan body);
    // Notes what is held of an unfinished block after a read (`held` bytes, `fresh` when the
    // blocks before it were completed in this read) and counts it against the node's budget.
    bool note_unfinished(size_t held, bool fresh);
    void release_parked();
    size_t read_size() const;
    bool fail(CloseReason reason);
    bool owe_read(bool until_end);

    Reactor& reactor_;
    ConnectionDelegate& delegate_;
    // Reused for small blocks. A delegate may send from inside on_frame: the frame's payload
    // lies in the receive buffer meanwhile, which sending never touches.
    ChunkBuffer encoded_;
    // The unfinished block: when it last grew, since when and from what it is judged for its
    // rate, what is held of it, and what of that is counted in `parked_home_`.
    bool block_pending_ = false;
    Nanos block_moved_ = 0;
    Nanos window_began_ = 0;
    size_t window_held_ = 0;
    size_t block_held_ = 0;
    size_t parked_ = 0;
    std::shared_ptr<ParkedBlocks> parked_home_;
    bool received_ = false;  // bytes came in since the last trim_receive_buffer
    bool read_paused_ = false;
    bool read_owed_end_ = false;  // a hang-up came while paused
};

}  // namespace libvell
