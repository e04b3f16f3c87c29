#include "p2p/link/connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "p2p/base/buffer_pool.h"
#include "p2p/base/logger.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/reactor.h"

namespace libvell {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxBlockRead = 1048576;
constexpr size_t kFlushNowBytes = 65536;
constexpr size_t kMaxGatherViews = 256;
constexpr size_t kMaxGatherBytes = 1048576;
constexpr size_t kSmallBody = 1024;
// Storage a connection keeps once its receive buffer runs empty. A buffer grown past it for one
// large block is given back at once: waiting for maintenance to decay it would let every peer
// that sent one such block keep its size held.
constexpr size_t kKeptReceiveCapacity = 4 * kMaxBlockRead;
// What a receive buffer that took nothing for a maintenance period may keep.
constexpr size_t kKeptIdleCapacity = 4 * kReadChunk;

}  // namespace

Connection::Connection(uint64_t id_, std::unique_ptr<Link> link_, ConnRole role_, Reactor& reactor,
                       ConnectionDelegate& delegate)
    : id(id_), link(std::move(link_)), role(role_), reactor_(reactor), delegate_(delegate) {}

Connection::~Connection() {
    release_parked();
}

bool Connection::fail(CloseReason reason) {
    state = ConnState::Closing;
    close_reason = reason;
    // A closing connection reads no more: its share is free for the others now, not only once
    // the reactor removes it at the end of its turn (or every connection that read in this turn
    // would find the budget full).
    release_parked();
    return false;
}

IpAddress Connection::remote_ip() const {
    std::optional<Address> endpoint = link->remote_endpoint();
    return endpoint ? endpoint->ip : IpAddress{};
}

uint8_t Connection::reactor_index() const {
    return reactor_.index();
}

size_t Connection::footprint() const {
    size_t total = send_queue.memory_used();
    if (queued_counter) total += queued_counter->load(std::memory_order_relaxed);
    return total;
}

void Connection::cancel_establish_timer() {
    if (establish_timer == 0) return;
    reactor_.cancel(establish_timer);
    establish_timer = 0;
}

// ---- receiving ----

size_t Connection::read_size() const {
    const size_t unread = receive_buffer.unread();
    if (state == ConnState::Established && expected > unread)
        return std::min(expected - unread, kMaxBlockRead);
    // Before establishment nothing beyond one handshake block is held.
    if (state != ConnState::Established) {
        const size_t limit = 4 + kMaxHandshakeBlock;
        return unread < limit ? std::min(kReadChunk, limit - unread) : 0;
    }
    return kReadChunk;
}

bool Connection::on_readable(bool until_end) {
    if (read_paused_) return owe_read(until_end);
    if (link->lends_buffer()) return read_in_place();
    for (;;) {
        if (read_paused_) return owe_read(until_end);  // by a frame just delivered
        const size_t room = read_size();
        if (room == 0) return fail(CloseReason::ProtocolError);
        // A block larger than the buffer gets its whole room at once (untouched pages cost
        // nothing until its bytes arrive): grown a read at a time it would be copied over and
        // over, and the smaller steps' storage left behind in the allocator.
        if (state == ConnState::Established && expected > receive_buffer.capacity())
            receive_buffer.make_room(expected - receive_buffer.unread());
        ByteSpan span = receive_buffer.prepare(room);
        const IoResult r = link->read(span);
        switch (r.status) {
            case IoStatus::WouldBlock:
                return true;
            case IoStatus::Error:
                return fail(link->close_reason());
            case IoStatus::EndOfStream:
                // Deliver what the peer sent before it went away, then report the orderly end
                // (once a pause is over: the end is read again then).
                if (!process_blocks()) return false;
                if (read_paused_) return owe_read(true);
                return fail(CloseReason::PeerClosed);
            case IoStatus::Ok:
                receive_buffer.commit(r.bytes);
                received_ = true;
                if (!process_blocks()) return false;
                if (r.bytes < span.size && !until_end) return true;
                break;
        }
    }
}

size_t Connection::trim_receive_buffer() {
    const size_t held = receive_buffer.capacity();
    if (!std::exchange(received_, false) && receive_buffer.empty() && held > kKeptIdleCapacity) {
        receive_buffer.reset();
        return held;
    }
    receive_buffer.decay();
    return held - receive_buffer.capacity();
}

bool Connection::owe_read(bool until_end) {
    read_owed_end_ = read_owed_end_ || until_end;
    return true;
}

void Connection::pause_reading() {
    read_paused_ = true;
}

bool Connection::resume_reading() {
    if (!read_paused_) return true;
    read_paused_ = false;
    const bool until_end = read_owed_end_;
    read_owed_end_ = false;
    if (block_pending_) {
        // The wait was ours: the block is judged afresh from here.
        block_moved_ = reactor_.now();
        window_began_ = block_moved_;
        window_held_ = block_held_;
    }
    if (state != ConnState::Established) return true;
    // Whole blocks left behind when the pause came, then what arrived meanwhile (its edge
    // was seen and not acted on).
    if (!link->lends_buffer() && !receive_buffer.empty() && !process_blocks()) return false;
    return on_readable(until_end);
}

// The link keeps the bytes: blocks are framed and opened in its buffer, and what it said
// follows them is reported once they are delivered.
bool Connection::read_in_place() {
    ByteSpan unread;
    const IoResult r = link->peek(unread);
    if (unread.size > 0) {
        size_t used = 0;
        const bool ok = take_blocks(unread, used);
        link->consume(used);
        if (!ok || !note_unfinished(unread.size - used, used > 0)) return false;
    }
    switch (r.status) {
        case IoStatus::Ok:
        case IoStatus::WouldBlock:
            return true;
        case IoStatus::EndOfStream:
            if (read_paused_) return owe_read(true);
            return fail(CloseReason::PeerClosed);
        case IoStatus::Error:
            break;
    }
    return fail(link->close_reason());
}

bool Connection::process_blocks() {
    size_t used = 0;
    const bool ok = take_blocks(receive_buffer.readable_span(), used);
    receive_buffer.consume(used);
    if (receive_buffer.empty() && receive_buffer.capacity() > kKeptReceiveCapacity)
        receive_buffer.reset();
    return ok && note_unfinished(receive_buffer.unread(), used > 0);
}

bool Connection::note_unfinished(size_t held, bool fresh) {
    if (state != ConnState::Established || expected == 0 || held == 0) {
        block_pending_ = false;
        release_parked();
        return true;
    }
    const Nanos now = reactor_.now();
    if (!block_pending_ || fresh) {
        block_pending_ = true;
        block_moved_ = now;
        window_began_ = now;
        window_held_ = 0;
    } else if (held != block_held_) {
        block_moved_ = now;
    }
    block_held_ = held;
    const size_t counted = expected > BlockLimits::kUncounted ? held : 0;
    if (counted < parked_) {
        parked_home_->give(parked_ - counted);
    } else if (counted > parked_) {
        if (!parked_home_) parked_home_ = reactor_.parked_blocks();
        if (!parked_home_->take(counted - parked_, counted)) {
            VELL_LOG(WARN, "connection",
                     "Peer " + remote_id.short_hex() + " sent part of a " +
                         std::to_string(expected - framer::kBlockHeaderSize) +
                         " B block while unfinished blocks already hold " +
                         std::to_string(parked_home_->used()) + " B of the node's " +
                         std::to_string(parked_home_->budget()) + " B; closing");
            return fail(CloseReason::PeerLimit);
        }
    }
    parked_ = counted;
    return true;
}

void Connection::release_parked() {
    if (parked_ == 0) return;
    parked_home_->give(parked_);
    parked_ = 0;
}

bool Connection::block_stalled(Nanos now, const BlockLimits& limits) {
    if (!block_pending_ || read_paused_ || limits.stall_ms == 0) return false;
    const Nanos stall = from_ms(static_cast<int64_t>(limits.stall_ms));
    if (now - block_moved_ >= stall) return true;
    const Nanos age = now - window_began_;
    if (age < stall || limits.min_rate == 0) return false;
    // Bytes a second over the window, without overflow for any block size and any age.
    const size_t moved = block_held_ > window_held_ ? block_held_ - window_held_ : 0;
    if (static_cast<double>(moved) * 1e9 < static_cast<double>(limits.min_rate) * age) return true;
    window_began_ = now;  // the next window starts here
    window_held_ = block_held_;
    return false;
}

bool Connection::take_blocks(ByteSpan unread, size_t& used) {
    for (;;) {
        expected = 0;
        if (used == unread.size) return true;
        uint8_t* const front = unread.data + used;
        const framer::TakeResult taken = framer::try_take_block(front, unread.size - used);
        if (taken.status == framer::TakeStatus::TooLarge) return fail(CloseReason::ProtocolError);
        if (state != ConnState::Established && taken.needed > 4 + kMaxHandshakeBlock)
            return fail(CloseReason::ProtocolError);
        if (taken.status == framer::TakeStatus::NeedMore) {
            expected = taken.needed;
            return true;
        }
        // The body lies in a buffer this connection reads from and nobody else writes to while
        // it is delivered: it is opened there.
        uint8_t* const body = front + (taken.body.data - front);
        const bool ok = state == ConnState::Handshaking
                            ? drive_handshake(taken.body)
                            : deliver_frame(ByteSpan(body, taken.body.size));
        used += taken.consumed;
        if (!ok || state == ConnState::Closing || state == ConnState::Closed) return false;
        if (read_paused_) return true;  // the blocks behind wait in the buffer
    }
}

bool Connection::deliver_frame(ByteSpan body) {
    if (!session) return fail(CloseReason::ProtocolError);
    size_t plain = 0;
    if (!session->open_in_place(body.data, body.size, plain))
        return fail(CloseReason::ProtocolError);
    std::optional<Frame> frame = framer::parse_message(ByteView(body.data, plain));
    if (!frame) return fail(CloseReason::ProtocolError);
    delegate_.on_frame(*this, *frame);
    return true;
}

// ---- handshake ----

void Connection::start_handshake() {
    if (state == ConnState::Connecting) begin_handshake();
}

void Connection::begin_handshake() {
    state = ConnState::Handshaking;
    write_armed = false;
    link->want_write(false);
    handshaker = reactor_.provider().create(role);
    std::vector<uint8_t> out;
    if (!handshaker || !handshaker->start(out)) {
        fail(CloseReason::HandshakeFailed);
        reactor_.close(id, CloseReason::HandshakeFailed);
        return;
    }
    if (out.empty()) return;
    queue_block(std::move(out));
    if (!flush()) reactor_.close(id, close_reason);
}

bool Connection::drive_handshake(ByteView message) {
    std::vector<uint8_t> out;
    HandshakeResult result = handshaker->step(message, out);
    if (result.status == HandshakeStatus::Failed) return fail(CloseReason::HandshakeFailed);
    if (!out.empty()) {
        queue_block(std::move(out));
        if (!flush()) return false;
    }
    if (result.status == HandshakeStatus::Done) {
        session = std::move(result.session);
        remote_id = result.remote_id;
        handshaker.reset();
        complete_established();
    }
    return true;
}

void Connection::complete_established() {
    state = ConnState::Established;
    cancel_establish_timer();
    reactor_.handshake_settled(id);
    VELL_LOG(DEBUG, "connection",
             "Peer " + remote_id.short_hex() + " established (" +
                 (role == ConnRole::Inbound ? "inbound" : "outbound") +
                 (session && session->encrypted() ? ", encrypted)" : ", plaintext)"));
    delegate_.on_established(*this);
}

// ---- sending ----

bool Connection::admit_send(size_t payload_size) {
    if (state != ConnState::Established) return false;
    const size_t overhead = session ? session->overhead() : 0;
    if (4 + payload_size + overhead > framer::kMaxBlockBody) {
        VELL_LOG(WARN, "connection",
                 "Peer " + remote_id.short_hex() + " refused a " + std::to_string(payload_size) +
                     " B message: past the " + std::to_string(framer::kMaxBlockBody) +
                     " B block ceiling; split it");
        return false;
    }
    const size_t queued = footprint();
    if (queued > high_water) {
        VELL_LOG(WARN, "connection",
                 "Peer " + remote_id.short_hex() + " offered more with " + std::to_string(queued) +
                     " B still queued past the high-water mark (" + std::to_string(high_water) +
                     " B); closing as slow consumer");
        fail(CloseReason::SlowConsumer);
        reactor_.close(id, CloseReason::SlowConsumer);
        return false;
    }
    return true;
}

bool Connection::send(const FrameHeader& header, ByteView payload) {
    if (!admit_send(payload.size)) return false;
    // The block is built whole in one buffer: its length, the frame, then sealed where it lies.
    // A large one is adopted by the queue and comes back to its pool once sent; a small one is
    // built in a reused buffer and copied into the queue's tail.
    const size_t overhead = session ? session->overhead() : 0;
    const size_t whole = 4 + framer::kMessageHeaderSize + payload.size + overhead;
    ChunkBuffer block =
        whole - 4 <= kSmallBody ? std::move(encoded_) : send_queue.take_block(whole);
    framer::build_block(block, header, payload, overhead);
    return seal_and_queue(std::move(block), nullptr);
}

bool Connection::send_block(ChunkBuffer block, BufferPool* home) {
    const size_t front = framer::kBlockHeaderSize + framer::kMessageHeaderSize;
    if (block.size() < front || !admit_send(block.size() - front)) {
        give_back(std::move(block), home);
        return false;
    }
    return seal_and_queue(std::move(block), home);
}

void Connection::give_back(ChunkBuffer&& block, BufferPool* home) {
    if (home == nullptr) {
        encoded_ = std::move(block);
    } else if (block.capacity() <= ChainedSendBuffer::kMaxPooledBlock) {
        block.clear();
        home->give(std::move(block));
    }
}

bool Connection::seal_and_queue(ChunkBuffer block, BufferPool* home) {
    if (!session || !session->seal_in_place(block, 4)) {
        VELL_LOG(ERROR, "connection", "Peer " + remote_id.short_hex() + " encrypt failed");
        give_back(std::move(block), home);
        reactor_.close(id, CloseReason::ProtocolError);
        return false;
    }
    framer::encode_block_header(block.data(), static_cast<uint32_t>(block.size() - 4));
    if (block.size() - 4 <= kSmallBody) {
        send_queue.append(ByteView(block));
        give_back(std::move(block), home);
    } else {
        send_queue.append(std::move(block), home);
    }
    if (!unwritable && footprint() > low_water) {
        unwritable = true;
        delegate_.on_writable_changed(*this, false);
    }
    if (send_queue.unsent() >= kFlushNowBytes) {
        if (!flush()) reactor_.close(id, close_reason);
    } else if (!dirty) {
        dirty = true;
        reactor_.mark_dirty(id);
    }
    return !unwritable;
}

void Connection::queue_block(std::vector<uint8_t> body) {
    uint8_t length[4];
    framer::encode_block_header(length, static_cast<uint32_t>(body.size()));
    send_queue.append(ByteView(length, sizeof length));
    send_queue.append(ByteView(body));  // handshake messages: small
}

bool Connection::flush() {
    const bool hand_over = link->takes_chunks();
    while (!send_queue.empty()) {
        IoResult r;
        if (hand_over) {
            r = link->write_from(send_queue);  // takes what it moves from the queue itself
        } else {
            ByteView views[kMaxGatherViews];
            const size_t n = send_queue.gather(views, kMaxGatherViews, kMaxGatherBytes);
            r = link->write(views, n);
            if (r.status == IoStatus::Ok) send_queue.pop_front(r.bytes);
        }
        if (r.status == IoStatus::Ok) continue;
        if (r.status == IoStatus::WouldBlock) {
            if (!write_armed) {
                write_armed = true;
                link->want_write(true);
            }
            break;
        }
        return fail(link->close_reason());
    }
    if (send_queue.empty() && write_armed) {
        write_armed = false;
        link->want_write(false);
    }
    if (unwritable && !in_writable_callback && footprint() <= low_water) {
        unwritable = false;
        in_writable_callback = true;
        delegate_.on_writable_changed(*this, true);
        in_writable_callback = false;
        // Sends made inside the callback may have gone unwritable and drained again while the
        // guard kept their flush quiet: announce once more at the end of the turn, or the
        // delegate would wait for a writability that never comes.
        if (unwritable && footprint() <= low_water && !dirty) {
            dirty = true;
            reactor_.mark_dirty(id);
        }
    }
    return true;
}

bool Connection::flush_pending() {
    dirty = false;
    return flush();
}

bool Connection::on_writable() {
    if (state == ConnState::Connecting) {
        if (!link->connect_completed()) {
            VELL_LOG(DEBUG, "connection", "Peer " + std::to_string(id) + " connect failed");
            return fail(CloseReason::ConnectFailed);
        }
        begin_handshake();
        if (state == ConnState::Closing) return false;
    }
    return flush();
}

bool Connection::on_error() {
    return fail(link->close_reason());
}

}  // namespace libvell
