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
// Blocks past one read and up to this size (with their length) are read into a buffer of their
// own; larger ones, rare, grow the receive buffer as their bytes arrive.
constexpr size_t kMaxOwnBlock = kMaxBlockRead + 4096;
// While handlers do not keep large blocks, a large block is offered again after this many reads
// that end inside one; the count doubles with every refusal in a row, up to the last.
constexpr uint32_t kFirstProbe = 16;
constexpr uint32_t kLastProbe = 1024;

}  // namespace

Connection::Connection(uint64_t id_, std::unique_ptr<Link> link_, ConnRole role_, Reactor& reactor,
                       ConnectionDelegate& delegate)
    : id(id_), link(std::move(link_)), role(role_), reactor_(reactor), delegate_(delegate) {}

bool Connection::fail(CloseReason reason) {
    state = ConnState::Closing;
    close_reason = reason;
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

// Three ways in. A block larger than one read goes whole into block_ (own_size_ set), where the
// handler may keep it; the read that brings its end brings up to one read more into ahead_, which
// then takes block_'s place. Between blocks, with nothing held back, the next bytes are read
// ahead into block_ as well. Small blocks read ahead are delivered where they lie, and a large
// block that starts there goes on in place, so its bytes are never copied. Anything else (the
// handshake, a small block cut off by the end of a read, a block past kMaxOwnBlock) goes through
// the receive buffer as before.
bool Connection::on_readable(bool until_end) {
    if (link->lends_buffer()) return read_in_place();
    enum class Into : uint8_t { Own, Ahead, Buffer };
    for (;;) {
        Into into;
        ByteSpan span, more;
        IoResult r;
        if (own_size_ != 0) {
            into = Into::Own;
            span = ByteSpan(block_.data() + own_start_ + own_filled_, own_size_ - own_filled_);
            if (ahead_.size() >= kReadChunk && link->reads_two())
                more = ByteSpan(ahead_.data(), kReadChunk);
            r = more.size != 0 ? link->read_two(span, more) : link->read(span);
        } else if (reads_ahead()) {
            into = Into::Ahead;
            span = ByteSpan(block_.data() + held_, std::min(kReadChunk, block_.size() - held_));
            r = link->read(span);
        } else {
            const size_t room = read_size();
            if (room == 0) return fail(CloseReason::ProtocolError);
            into = Into::Buffer;
            span = receive_buffer.prepare(room);
            // While handlers keep large blocks, no further than asked: a large block whose start
            // this read brings goes on in a buffer of its own.
            if (lending_) span.size = std::min(span.size, room);
            r = link->read(span);
        }
        switch (r.status) {
            case IoStatus::WouldBlock:
                return true;
            case IoStatus::Error:
                return fail(link->close_reason());
            case IoStatus::EndOfStream:
                // Deliver what the peer sent before it went away, then report the orderly end.
                // A block cut off is dropped.
                if (into != Into::Buffer || process_blocks()) fail(CloseReason::PeerClosed);
                return false;
            case IoStatus::Ok:
                break;
        }
        bool ok = true;
        switch (into) {
            case Into::Own:
                if (r.bytes < span.size) {
                    own_filled_ += r.bytes;
                } else {
                    ok = deliver_own_block(r.bytes - span.size);
                }
                break;
            case Into::Ahead:
                ok = take_read_ahead(std::exchange(held_, 0) + r.bytes);
                break;
            case Into::Buffer:
                receive_buffer.commit(r.bytes);
                ok = process_blocks();
                if (ok && state == ConnState::Established && own_sized(expected) &&
                    (lending_ || ++unlent_reads_ >= probe_after_)) {
                    // The receive buffer holds the start of a large block and nothing else.
                    const ByteView start = receive_buffer.readable();
                    start_own_block(start.data, start.size, expected);
                    receive_buffer.consume(start.size);
                }
                break;
        }
        if (!ok) return false;
        if (r.bytes < span.size + more.size && !until_end) return true;
    }
}

bool Connection::own_sized(size_t whole) {
    return whole > kReadChunk && whole <= kMaxOwnBlock;
}

bool Connection::reads_ahead() const {
    // Held bytes always fit their whole block: a small one is never larger than one read.
    return state == ConnState::Established && receive_buffer.empty() &&
           (held_ > 0 || (lending_ && block_.size() >= kReadChunk));
}

// Room in block_ for a block of `whole` bytes behind up to one read of other blocks. Buffers are
// sized for the largest block seen plus that read, whatever their capacity: the short last block
// of a run does not leave a buffer that the next full one must grow, and a handler can tell from
// a buffer's size which of its own buffers may take its place without growing. What a buffer
// held stays.
void Connection::ensure_block(size_t whole) {
    own_largest_ = std::max(own_largest_, whole);
    if (block_.size() < whole + kReadChunk) block_.resize(own_largest_ + kReadChunk);
}

// `have` bytes at `front` (outside block_) start a block of `whole` bytes.
void Connection::start_own_block(const uint8_t* front, size_t have, size_t whole) {
    ensure_block(whole);
    if (have > 0) std::memcpy(block_.data(), front, have);
    own_start_ = 0;
    own_filled_ = have;
    own_size_ = whole;
    own_used_ = true;
    expected = 0;
}

// `n` bytes were read ahead into the front of block_ (with what was held there).
bool Connection::take_read_ahead(size_t n) {
    size_t used = 0;
    if (!take_blocks(ByteSpan(block_.data(), n), used)) return false;
    const size_t rest = n - used;
    if (rest == 0) return true;
    if (own_sized(expected) && lending_) {
        // A large block starts behind the ones delivered: the rest of it is read in place.
        // block_ holds a read ahead plus the largest block, unless a handler gave a smaller one.
        const size_t whole = expected;
        if (used + whole > block_.size()) {
            std::memmove(block_.data(), block_.data() + used, rest);
            used = 0;
        }
        ensure_block(whole);
        own_start_ = used;
        own_filled_ = rest;
        own_size_ = whole;
        own_used_ = true;
        expected = 0;
        return true;
    }
    if (own_sized(expected) || expected > kMaxOwnBlock) {
        // Too large for block_, or a large block nobody keeps: the receive buffer takes it.
        ByteSpan span = receive_buffer.prepare(rest);
        std::memcpy(span.data, block_.data() + used, rest);
        receive_buffer.commit(rest);
        return true;
    }
    // A small block, or a length, cut off: it moves to the front, and the next read goes on
    // behind it.
    if (used > 0) std::memmove(block_.data(), block_.data() + used, rest);
    held_ = rest;
    return true;
}

// The block in block_ is whole, and `ahead` bytes after it were read into ahead_.
bool Connection::deliver_own_block(size_t ahead) {
    uint8_t* const front = block_.data() + own_start_;
    const size_t whole = own_size_;
    own_size_ = 0;
    own_filled_ = 0;
    own_start_ = 0;
    const framer::TakeResult taken = framer::try_take_block(front, whole);
    if (taken.status != framer::TakeStatus::Ok || taken.consumed != whole)
        return fail(CloseReason::ProtocolError);
    // ahead_ is made only once a large block has come whole, not on a length alone.
    const size_t want = own_largest_ + kReadChunk;
    if (ahead == 0 && ahead_.size() < want) ahead_.resize(want);
    // The handler may take block_ and leave another in its place; nothing else lies in it.
    const uint8_t* const lent = block_.data();
    if (!deliver_frame(ByteSpan(front + framer::kBlockHeaderSize, taken.body.size), &block_) ||
        state == ConnState::Closing || state == ConnState::Closed)
        return false;
    // A block its handler did not keep: large blocks go through the receive buffer again, in
    // reads as large as it offers, until a later one is offered and kept.
    lending_ = block_.data() != lent;
    unlent_reads_ = 0;
    probe_after_ = lending_ ? kFirstProbe : std::min(2 * probe_after_, kLastProbe);
    // What was read ahead is next; a buffer the handler left too small to read ahead into
    // trades places with ahead_ as well.
    if (ahead > 0 || block_.size() < ahead_.size()) block_.swap(ahead_);
    return ahead == 0 || take_read_ahead(ahead);
}

void Connection::decay() {
    receive_buffer.decay();
    if (!own_used_ && own_size_ == 0 && held_ == 0) {
        std::vector<uint8_t>().swap(block_);
        std::vector<uint8_t>().swap(ahead_);
        own_largest_ = 0;
    }
    own_used_ = false;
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
        if (!ok) return false;
    }
    switch (r.status) {
        case IoStatus::Ok:
        case IoStatus::WouldBlock:
            return true;
        case IoStatus::EndOfStream:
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
    return ok;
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
    }
}

bool Connection::deliver_frame(ByteSpan body, std::vector<uint8_t>* home) {
    if (!session) return fail(CloseReason::ProtocolError);
    size_t plain = 0;
    if (!session->open_in_place(body.data, body.size, plain))
        return fail(CloseReason::ProtocolError);
    std::optional<Frame> frame = framer::parse_message(ByteView(body.data, plain));
    if (!frame) return fail(CloseReason::ProtocolError);
    frame->block = home;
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
    std::vector<uint8_t> block =
        whole - 4 <= kSmallBody ? std::move(encoded_) : send_queue.take_block(whole);
    framer::build_block(block, header, payload, overhead);
    return seal_and_queue(std::move(block), nullptr);
}

bool Connection::send_block(std::vector<uint8_t> block, BufferPool* home) {
    const size_t front = framer::kBlockHeaderSize + framer::kMessageHeaderSize;
    if (block.size() < front || !admit_send(block.size() - front)) {
        give_back(std::move(block), home);
        return false;
    }
    return seal_and_queue(std::move(block), home);
}

void Connection::give_back(std::vector<uint8_t>&& block, BufferPool* home) {
    if (home == nullptr) {
        encoded_ = std::move(block);
    } else if (block.capacity() <= ChainedSendBuffer::kMaxPooledBlock) {
        block.clear();
        home->give(std::move(block));
    }
}

bool Connection::seal_and_queue(std::vector<uint8_t> block, BufferPool* home) {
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
    if (body.size() > kSmallBody)
        send_queue.append(std::move(body));  // large bodies become chunks without a copy
    else
        send_queue.append(ByteView(body));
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
