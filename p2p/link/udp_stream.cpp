#include "p2p/link/udp_stream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/link/conn_state.h"

namespace libvell {

namespace {

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSec = 1'000 * kMs;
constexpr Nanos kDefaultRto = 500 * kMs;
constexpr Nanos kMinRto = 100 * kMs;
constexpr Nanos kMaxRto = 6 * kSec;
constexpr Nanos kAckDelay = 20 * kMs;
// In-order packets acknowledged at once, and after a gap or a duplicate, how many packets are
// acknowledged every second one.
constexpr uint32_t kAckEvery = 16;
constexpr uint32_t kQuickAcks = 128;
constexpr Nanos kIdleLimit = 45 * kSec;
constexpr Nanos kKeepAlive = 10 * kSec;
constexpr int kMaxTransmissions = 12;
// A stream that sent no data for this long gives back the memory of its empty queues.
constexpr Nanos kIdleTrim = 1 * kSec;

// Serial-number order: a is before b when the signed difference is negative.
bool before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}
bool after(uint32_t a, uint32_t b) {
    return before(b, a);
}

Nanos clamp_rto(Nanos v) {
    return std::clamp(v, kMinRto, kMaxRto);
}

std::string stream_text(uint32_t id) {
    return "Stream " + std::to_string(id);
}

}  // namespace

void UdpStreamHost::send_packet(const Address& to, const uint8_t* header, size_t header_len,
                                const uint8_t* payload, size_t payload_len) {
    uint8_t datagram[rudp::kMaxDatagram];
    if (header_len + payload_len > sizeof datagram) return;
    std::memcpy(datagram, header, header_len);
    if (payload_len > 0) std::memcpy(datagram + header_len, payload, payload_len);
    send_datagram(to, datagram, header_len + payload_len);
}

UdpStream::UdpStream(UdpStreamHost& host, const Address& remote, uint32_t local_id,
                     uint32_t remote_id, ConnRole role, Nanos now, DialProfile profile)
    : host_(host),
      remote_(remote),
      local_id_(local_id),
      remote_id_(remote_id),
      role_(role),
      state_(role == ConnRole::Outbound ? State::Dialling : State::Open),
      rto_(kDefaultRto),
      last_recv_(now),
      last_send_(now),
      pace_time_(now),
      last_data_send_(now) {
    if (role != ConnRole::Outbound) return;
    syn_attempts_ = profile.syn_attempts < 2 ? 1 : profile.syn_attempts;
    rto_ = std::clamp<Nanos>(Nanos{profile.initial_rto_ms} * kMs, kMinRto, kMaxRto);
    syn_backoff_ = profile.syn_backoff;
    OutPacket syn = new_packet(rudp::PacketType::Syn);
    syn.seq = next_seq_++;
    unacked_.push_back(std::move(syn));
    transmit(unacked_.back(), now);
}

// ---- building and sending ----

UdpStream::OutPacket UdpStream::new_packet(rudp::PacketType type) {
    OutPacket p;
    p.buf = host_.take_buffer();
    p.buf.clear();
    if (p.buf.capacity() < rudp::kMaxDatagram) p.buf.reserve(rudp::kMaxDatagram);
    p.type = type;
    return p;
}

void UdpStream::recycle(OutPacket& p) {
    if (p.lent == nullptr) {
        host_.give_buffer(std::move(p.buf));
        return;
    }
    --lent_[p.block - lent_base_].packets;
    p.lent = nullptr;
}

// Blocks finish in the order they were adopted, as their packets are acknowledged in order.
void UdpStream::finish_blocks() {
    while (!lent_.empty() && lent_.front().packets == 0) {
        if (disowned_) {
            host_.retire_block(std::move(lent_.front().bytes));
        } else {
            lent_.front().finished_in = host_.batches_sent();
            finished_.push_back(std::move(lent_.front()));
        }
        lent_.pop_front();
        ++lent_base_;
    }
}

UdpStream::LentBlock UdpStream::take_finished() {
    LentBlock b = std::move(finished_.front());
    finished_.pop_front();
    return b;
}

void UdpStream::disown_blocks() {
    disowned_ = true;
    while (!finished_.empty()) host_.retire_block(take_finished().bytes);
}

// Every packet buffer goes back to the host, which may still be sending from it.
void UdpStream::recycle_queues() {
    for (OutPacket& p : pending_) recycle(p);
    for (OutPacket& p : unacked_) recycle(p);
    pending_.clear();
    unacked_.clear();
    finish_blocks();
}

UdpStream::~UdpStream() {
    disown_blocks();  // first, so that the blocks the queues still hold are retired as they finish
    recycle_queues();
    for (Held& held : reorder_)
        if (held.present) release_held(held);
}

void UdpStream::release_idle_memory(Nanos now) {
    rx_.decay();
    if (reorder_count_ == 0 && !reorder_.empty()) std::vector<Held>().swap(reorder_);
    if (!send_queues_empty() || now - last_data_send_ < kIdleTrim) return;
    pending_.release_storage();
    unacked_.release_storage();
    lent_.release_storage();
    // Finished blocks go back to the owner with its next write; an owner that stopped writing
    // does not get them back, they are freed.
    while (!finished_.empty()) host_.retire_block(take_finished().bytes);
    finished_.release_storage();
}

uint16_t UdpStream::advertised_window() const {
    size_t occ = occupancy();
    return occ >= window_cap_ ? 0 : static_cast<uint16_t>(window_cap_ - occ);
}

void UdpStream::set_window_cap(uint16_t packets) {
    packets = std::clamp<uint16_t>(packets, 1, kMaxWindowPackets);
    const bool was_closed = advertised_window() == 0;
    window_cap_ = packets;
    if (state_ != State::Dead && was_closed && advertised_window() > 0) reopen_window();
}

// The window reopened: tell the peer now, and repeat in case the update is lost.
void UdpStream::reopen_window() {
    ack_pending_ = true;
    window_updates_ = 4;
    window_update_at_ = 0;
}

size_t UdpStream::occupancy() const {
    const size_t unread = rx_.unread();
    return (unread - std::min(reader_waits_, unread)) / rudp::kMaxPayload + reorder_count_;
}

uint32_t UdpStream::sack_bitmap() {
    if (!sack_dirty_) return sack_cache_;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < 32; ++i)
        if (holds(rcv_next_ + 1 + i)) bits |= 1u << i;
    sack_cache_ = bits;
    sack_dirty_ = false;
    return bits;
}

void UdpStream::fill_common(rudp::Packet& p) {
    p.dest_id = remote_id_;
    p.window = advertised_window();
    p.ack = rcv_next_ - 1;
    p.flags = 0;
    p.sack = 0;
    if (reorder_count_ != 0) {
        uint32_t sack = sack_bitmap();
        if (sack != 0) {
            p.flags |= rudp::kFlagSack;
            p.sack = sack;
        }
    }
}

void UdpStream::transmit(OutPacket& p, Nanos now) {
    rudp::Packet h;
    fill_common(h);
    h.type = p.type;
    h.seq = p.seq;
    uint8_t header[rudp::kSackHeaderSize];
    const size_t hl = rudp::encode_header(h, header);
    // The payload leaves from its own buffer; the host sends it behind the header.
    const size_t payload = p.payload();
    host_.send_packet(remote_, header, hl, p.data(), payload);

    pace_spend(hl + payload);
    if (!p.in_flight) {
        p.in_flight = true;
        bytes_in_flight_ += payload;
    }
    if (rto_due_ == 0) rto_due_ = now + loss_timeout();
    ++p.transmissions;
    p.sent_at = now;
    last_send_ = now;
    last_data_send_ = now;
    // Every datagram carries the current acknowledgement.
    ack_pending_ = false;
    unacked_rx_ = 0;
    ack_due_ = 0;
}

void UdpStream::send_control(rudp::PacketType type, Nanos now) {
    rudp::Packet h;
    fill_common(h);
    h.type = type;
    h.seq = next_seq_;
    uint8_t header[rudp::kSackHeaderSize];
    const size_t hl = rudp::encode_header(h, header);
    host_.send_datagram(remote_, header, hl);
    last_send_ = now;
    ack_pending_ = false;
    unacked_rx_ = 0;
    ack_due_ = 0;
}

void UdpStream::flush_events() {
    if (pending_events_ == 0) return;
    const uint32_t bits = pending_events_;
    pending_events_ = 0;
    host_.stream_events(*this, bits);
}

// ---- writing, reading, closing ----

bool UdpStream::accepts_more() const {
    return state_ == State::Open && !fin_queued_ && bytes_queued_ < queue_limit();
}

size_t UdpStream::append_copy(const uint8_t* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (pending_.empty() || pending_.back().type != rudp::PacketType::Data ||
            pending_.back().lent != nullptr || pending_.back().payload() >= rudp::kMaxPayload)
            pending_.push_back(new_packet(rudp::PacketType::Data));
        OutPacket& p = pending_.back();
        const size_t k = std::min(rudp::kMaxPayload - p.payload(), n - done);
        p.buf.insert(p.buf.end(), data + done, data + done + k);
        done += k;
    }
    bytes_queued_ += n;
    return n;
}

size_t UdpStream::write(const ByteView* views, size_t count, Nanos now) {
    if (!accepts_more()) return 0;
    uint64_t budget = queue_limit() - bytes_queued_;
    size_t accepted = 0;
    for (size_t v = 0; v < count && budget > 0; ++v) {
        const size_t n = std::min<uint64_t>(views[v].size, budget);
        accepted += append_copy(views[v].data, n);
        budget -= n;
    }
    pump(now);
    return accepted;
}

void UdpStream::adopt(ChunkBuffer&& block, size_t offset, BufferPool* home, Nanos now) {
    if (!accepts_more() || offset >= block.size()) return;
    const uint8_t* const data = block.data();
    const size_t end = block.size();
    // Fill the last packet waiting, so that packets stay full (full packets leave in fewer
    // system calls); the block's last part, short of a packet, is copied to be filled likewise.
    const OutPacket* back = pending_.empty() ? nullptr : &pending_.back();
    if (back != nullptr && back->type == rudp::PacketType::Data && back->lent == nullptr &&
        back->payload() < rudp::kMaxPayload)
        offset +=
            append_copy(data + offset, std::min(rudp::kMaxPayload - back->payload(), end - offset));
    const uint64_t number = lent_base_ + lent_.size();
    uint32_t packets = 0;
    for (; end - offset >= rudp::kMaxPayload; offset += rudp::kMaxPayload) {
        OutPacket p;
        p.lent = data + offset;
        p.lent_size = rudp::kMaxPayload;
        p.block = number;
        pending_.push_back(std::move(p));
        bytes_queued_ += rudp::kMaxPayload;
        ++packets;
    }
    if (offset < end) append_copy(data + offset, end - offset);
    // The buffer's bytes stay where they are when it moves. A block that made no packet of its
    // own still waits for those before it: blocks come back in the order they came.
    lent_.push_back(LentBlock{std::move(block), home, packets});
    if (packets == 0) finish_blocks();
    pump(now);
}

// What may be queued: the allowance, but always as much as the windows let out and a little
// more, so that the pump never waits for the owner's next write; never more than 2 MiB.
uint64_t UdpStream::queue_limit() const {
    const uint64_t window = std::min<uint64_t>(cwnd_, uint64_t{peer_window_} * rudp::kMaxPayload);
    return std::min<uint64_t>(kMaxQueuedBytes, std::max(queue_allowance_, window + kSendAhead));
}

size_t UdpStream::read(uint8_t* out, size_t capacity) {
    const size_t occupancy_before = occupancy();
    const size_t n = std::min(capacity, rx_.unread());
    if (n == 0) return 0;
    std::memcpy(out, rx_.readable().data, n);
    // Emptied, the buffer keeps its storage: consume would fit it to the recent average, and a
    // stream read in bursts then frees and allocates it again and again. The idle trim gives it
    // back.
    reader_waits_ = 0;
    if (n == rx_.unread())
        rx_.clear();
    else
        rx_.consume(n);
    if (occupancy_before >= window_cap_ && occupancy() < window_cap_) reopen_window();
    return n;
}

void UdpStream::consume(size_t n) {
    const size_t occupancy_before = occupancy();
    n = std::min(n, rx_.unread());
    // Emptied, the buffer keeps its storage (as in read).
    if (n == rx_.unread())
        rx_.clear();
    else
        rx_.consume(n);
    reader_waits_ = rx_.unread();
    if (occupancy_before >= window_cap_ && occupancy() < window_cap_) reopen_window();
}

void UdpStream::begin_close(Nanos now) {
    if (state_ != State::Open || fin_queued_) return;
    fin_queued_ = true;
    pending_.push_back(new_packet(rudp::PacketType::Fin));
    pump(now);
}

void UdpStream::abort(Nanos now) {
    if (state_ == State::Dead) return;
    send_control(rudp::PacketType::Reset, now);
    die(CloseReason::LocalClose);
    pending_events_ = 0;  // the owner closed it and is not told
}

void UdpStream::die(CloseReason reason) {
    if (state_ == State::Dead) return;
    state_ = State::Dead;
    close_reason_ = reason;
    recycle_queues();
    for (Held& held : reorder_)
        if (held.present) release_held(held);
    sack_cache_ = 0;
    rto_due_ = 0;
    pace_wake_ = 0;
    pace_credit_ = 0;
    retransmit_pending_ = false;
    window_updates_ = 0;
    bytes_in_flight_ = 0;
    bytes_queued_ = 0;
    pending_events_ |= kEventClosed;
}

// ---- pumping ----

bool UdpStream::retransmit_lost(Nanos now) {
    for (OutPacket& p : unacked_) {
        if (p.sacked || p.in_flight || p.transmissions < 1) continue;
        if (bytes_in_flight_ != 0 && bytes_in_flight_ + p.payload() > cwnd_) return false;
        transmit(p, now);
    }
    retransmit_pending_ = false;
    return true;
}

void UdpStream::pump(Nanos now) {
    restart_after_idle(now);
    pace_accrue(now);
    if (retransmit_pending_) retransmit_lost(now);
    while (can_transmit()) {
        OutPacket p = std::move(pending_.front());
        pending_.pop_front();
        p.seq = next_seq_++;
        unacked_.push_back(std::move(p));
        transmit(unacked_.back(), now);
    }
    arm_pace_wake(now);
}

// ---- receiving ----

void UdpStream::on_packet(const rudp::Packet& packet, Nanos now) {
    if (state_ == State::Dead) return;
    last_recv_ = now;
    bool urgent = false;
    switch (packet.type) {
        case rudp::PacketType::Syn:
        case rudp::PacketType::Fin:
            urgent = true;
            break;
        case rudp::PacketType::Reset:
            VELL_LOG(DEBUG, "udp", stream_text(local_id_) + " reset by " + remote_.to_string());
            die(CloseReason::PeerReset);
            flush_events();
            return;
        case rudp::PacketType::Retry:
            handle_retry(packet, now);
            flush_events();
            return;
        case rudp::PacketType::Data:
        case rudp::PacketType::Ack:
            break;
    }

    handle_ack(packet, now);

    if (state_ == State::Dialling &&
        (unacked_.empty() || unacked_.front().type != rudp::PacketType::Syn)) {
        state_ = State::Open;
        pending_events_ |= kEventWritable;
        VELL_LOG(DEBUG, "udp", stream_text(local_id_) + " connected to " + remote_.to_string());
    }

    if (packet.type == rudp::PacketType::Syn || packet.type == rudp::PacketType::Data ||
        packet.type == rudp::PacketType::Fin) {
        window_updates_ = 0;
        const uint32_t before_next = rcv_next_;
        // A packet that fills part of a gap is acknowledged at once: the sender repairs the rest
        // of the gap as these acknowledgements come back.
        const bool gap = reorder_count_ != 0;
        handle_sequenced(packet);
        if (rcv_next_ == before_next || gap) urgent = true;
    }

    pump(now);

    if (want_writable_ && state_ == State::Open && bytes_queued_ < queue_limit())
        pending_events_ |= kEventWritable;

    if (ack_pending_) {
        // Data in order is acknowledged every 16 packets, and from the second packet on at the
        // host's next tick: a host that hands datagrams over in runs ticks after each run, so a
        // run is acknowledged once or twice (one acknowledgement per two packets cost the
        // receiver a fifth of its time). For a while after a gap or a duplicate, every second
        // packet is acknowledged at once again: on a lossy path a lost acknowledgement of a
        // whole run stalled the sender.
        if (urgent || unacked_rx_ >= (quick_acks_ > 0 ? 2 : kAckEvery))
            send_control(rudp::PacketType::Ack, now);
        else if (unacked_rx_ >= 2 && ack_due_ != 0)
            ack_due_ = std::min(ack_due_, now);
        else if (ack_due_ == 0)
            ack_due_ = now + kAckDelay;
    }
    flush_events();
}

void UdpStream::handle_sequenced(const rudp::Packet& p) {
    ack_pending_ = true;
    const int32_t d = static_cast<int32_t>(p.seq - rcv_next_);
    if (d != 0) quick_acks_ = kQuickAcks;
    if (d < 0) return;  // old duplicate; still acknowledged
    const bool is_data = p.type == rudp::PacketType::Data;
    const bool is_fin = p.type == rudp::PacketType::Fin;
    if (d == 0) {
        ++unacked_rx_;
        if (quick_acks_ > 0) --quick_acks_;
        deliver(is_data ? ByteView(p.payload, p.payload_len) : ByteView(), is_fin);
        ++rcv_next_;
        sack_dirty_ = true;
        drain_reorder();
    } else if (d < static_cast<int32_t>(kMaxWindowPackets)) {
        if (!holds(p.seq)) {
            hold(p.seq, is_data ? ByteView(p.payload, p.payload_len) : ByteView(), is_fin);
            sack_dirty_ = true;
        }
    }
    // 1024 or more ahead: dropped.
}

void UdpStream::deliver(ByteView bytes, bool fin) {
    if (fin_received_) return;
    if (!bytes.empty()) {
        ByteSpan room = rx_.prepare(bytes.size);
        std::memcpy(room.data, bytes.data, bytes.size);
        rx_.commit(bytes.size);
        pending_events_ |= kEventReadable;
    }
    if (fin) {
        fin_received_ = true;
        pending_events_ |= kEventReadable;
    }
}

void UdpStream::drain_reorder() {
    while (holds(rcv_next_)) {
        Held& held = reorder_[rcv_next_ % kMaxWindowPackets];
        deliver(ByteView(held.bytes), held.fin);
        release_held(held);
        ++rcv_next_;
        sack_dirty_ = true;
    }
}

bool UdpStream::holds(uint32_t seq) const {
    if (reorder_count_ == 0) return false;
    const Held& held = reorder_[seq % kMaxWindowPackets];
    return held.present && held.seq == seq;
}

void UdpStream::hold(uint32_t seq, ByteView bytes, bool fin) {
    if (reorder_.empty()) reorder_.resize(kMaxWindowPackets);
    Held& held = reorder_[seq % kMaxWindowPackets];
    held.bytes = host_.take_buffer();
    held.bytes.assign(bytes.begin(), bytes.end());
    held.seq = seq;
    held.present = true;
    held.fin = fin;
    ++reorder_count_;
}

void UdpStream::release_held(Held& held) {
    host_.give_buffer(std::move(held.bytes));
    held.bytes = {};
    held.present = false;
    --reorder_count_;
}

void UdpStream::mark_sacked(OutPacket& p) {
    if (p.sacked) return;
    p.sacked = true;
    bytes_queued_ -= p.payload();
    if (p.in_flight) {
        p.in_flight = false;
        bytes_in_flight_ -= p.payload();
    }
}

void UdpStream::handle_ack(const rudp::Packet& p, Nanos now) {
    const uint32_t a = p.ack;
    if (!before(a, next_seq_)) return;  // acknowledges something never sent
    if (!before(a, window_ack_)) {
        peer_window_ = p.window;
        window_ack_ = a;
    }

    bool popped = false;
    uint64_t newly_acked = 0;
    Nanos newest_acked_send = 0;
    while (!unacked_.empty() && !after(unacked_.front().seq, a)) {
        OutPacket& f = unacked_.front();
        newest_acked_send = std::max(newest_acked_send, f.sent_at);
        // Karn: only packets sent once give a sample.
        if (f.transmissions == 1 && !f.sacked && now - f.sent_at >= 0) {
            sample_rtt(now - f.sent_at);
            hystart_sample(now - f.sent_at);
        }
        if (f.in_flight) bytes_in_flight_ -= f.payload();
        if (!f.sacked) {
            bytes_queued_ -= f.payload();
            newly_acked += f.payload();
        }
        recycle(f);
        unacked_.pop_front();
        popped = true;
    }
    if (popped) finish_blocks();

    if (in_recovery_ && !before(a, recovery_end_)) in_recovery_ = false;

    if (p.flags & rudp::kFlagSack) {
        if (!unacked_.empty()) {
            const uint32_t front_seq = unacked_.front().seq;
            for (uint32_t i = 0; i < 32; ++i) {
                if ((p.sack & (1u << i)) == 0) continue;
                const uint32_t distance = (a + 2 + i) - front_seq;
                if (distance < unacked_.size()) mark_sacked(unacked_[distance]);
            }
        }
        repair_sacked_holes(now);
    }
    if (popped && in_recovery_) repair_sent_before(newest_acked_send, now);

    if (newly_acked > 0) {
        dup_acks_ = 0;
        timeouts_ = 0;
        last_ack_ = a;
        grow_window(newly_acked);
        hystart_on_ack(a);
        if (have_rtt_) rto_ = clamp_rto(srtt_ + 4 * rttvar_);
    } else if (p.type == rudp::PacketType::Ack && a != 0 && a == last_ack_ && !unacked_.empty()) {
        if (++dup_acks_ == 3) {
            enter_recovery();
            transmit(unacked_.front(), now);
        }
    }

    if (popped) rto_due_ = unacked_.empty() ? 0 : now + loss_timeout();
}

void UdpStream::sample_rtt(Nanos r) {
    if (!have_rtt_) {
        srtt_ = r;
        rttvar_ = r / 2;
        have_rtt_ = true;
    } else {
        const Nanos diff = srtt_ > r ? srtt_ - r : r - srtt_;
        rttvar_ = (diff + 3 * rttvar_) / 4;
        srtt_ = (7 * srtt_ + r) / 8;
    }
    rto_ = clamp_rto(srtt_ + 4 * rttvar_);
}

void UdpStream::handle_retry(const rudp::Packet& p, Nanos now) {
    if (state_ != State::Dialling || retried_ || p.payload_len != rudp::kCookieSize ||
        unacked_.empty() || unacked_.front().type != rudp::PacketType::Syn)
        return;
    retried_ = true;
    OutPacket& syn = unacked_.front();
    syn.buf.assign(p.payload, p.payload + rudp::kCookieSize);
    bytes_queued_ += rudp::kCookieSize;
    if (syn.in_flight) bytes_in_flight_ += rudp::kCookieSize;
    syn.transmissions = 0;
    rto_due_ = now + rto_;
    transmit(syn, now);
    VELL_LOG(DEBUG, "udp",
             stream_text(local_id_) + " re-dialing " + remote_.to_string() +
                 " with an address-validation cookie");
}

// ---- loss repair and timers ----

Nanos UdpStream::probe_formula(uint32_t doublings) const {
    if (!have_rtt_) return kDefaultRto;
    Nanos p = srtt_ + std::max<Nanos>(4 * rttvar_, 3'750'000) + kAckDelay;
    for (uint32_t i = 0; i < doublings && p < kMaxRto; ++i) p *= 2;
    return std::clamp<Nanos>(p, 30 * kMs, kMaxRto);
}

Nanos UdpStream::loss_timeout() const {
    if (state_ != State::Open || timeouts_ >= 2) return rto_;
    return std::min(probe_formula(timeouts_ == 1 ? 1 : 0), rto_);
}

Nanos UdpStream::probe_timeout() const {
    return probe_formula(timeouts_);
}

void UdpStream::repair_sacked_holes(Nanos now) {
    const size_t limit = std::min<size_t>(33, unacked_.size());
    size_t highest = 0;
    bool found = false;
    for (size_t i = 0; i < limit; ++i)
        if (unacked_[i].sacked) {
            highest = i;
            found = true;
        }
    if (!found || highest < 3) return;
    const Nanos threshold = std::max<Nanos>(srtt_, 10 * kMs);
    int repaired = 0;
    for (size_t i = 0; i + 3 <= highest && repaired < 8; ++i) {
        OutPacket& p = unacked_[i];
        if (p.sacked || now - p.sent_at < threshold) continue;
        transmit(p, now);
        ++repaired;
    }
    if (repaired > 0 && !in_recovery_) enter_recovery();
}

// The cumulative acknowledgement reached a packet that left at `acked_send`. A packet still
// unacknowledged that left before it was lost, unless the path reorders by more than a round
// trip. This repairs a burst loss wider than the SACK word round trip by round trip, instead of
// one packet per pair of probe timeouts. Packets that are not in flight belong to the
// retransmission walk after a timeout.
void UdpStream::repair_sent_before(Nanos acked_send, Nanos now) {
    constexpr size_t kScan = 64;
    constexpr int kMaxRepairs = 8;
    int repaired = 0;
    for (size_t i = 0; i < std::min(kScan, unacked_.size()) && repaired < kMaxRepairs; ++i) {
        OutPacket& p = unacked_[i];
        if (p.sacked || !p.in_flight || p.sent_at >= acked_send) continue;
        transmit(p, now);
        ++repaired;
    }
}

void UdpStream::on_rto(Nanos now) {
    auto first = std::find_if(unacked_.begin(), unacked_.end(),
                              [](const OutPacket& p) { return !p.sacked; });
    if (first == unacked_.end() || first->transmissions == 0) {
        rto_due_ = 0;
        return;
    }
    if (state_ == State::Open && first->transmissions >= kMaxTransmissions) {
        die(CloseReason::PeerReset);
        return;
    }
    if (state_ == State::Dialling && first->transmissions >= static_cast<int>(syn_attempts_)) {
        die(CloseReason::ConnectFailed);
        return;
    }
    if (state_ == State::Open && timeouts_ <= 1) {
        // Probe: resend the newest unacknowledged packet to draw an acknowledgement.
        ++timeouts_;
        auto last = std::find_if(unacked_.rbegin(), unacked_.rend(),
                                 [](const OutPacket& p) { return !p.sacked; });
        transmit(*last, now);
        rto_due_ = now + loss_timeout();
        return;
    }
    on_timeout_loss();
    bool any_in_flight = false;
    for (auto it = first; it != unacked_.end(); ++it) {
        if (!it->in_flight) continue;
        it->in_flight = false;
        bytes_in_flight_ -= it->payload();
        any_in_flight = true;
    }
    if (any_in_flight) retransmit_pending_ = true;
    if (state_ == State::Open || syn_backoff_)
        rto_ = rto_ < 50 * kMs ? 100 * kMs : std::min(2 * rto_, kMaxRto);
    rto_due_ = now + rto_;
    retransmit_lost(now);
}

void UdpStream::tick(Nanos now) {
    if (state_ == State::Dead) return;
    if (now - last_recv_ >= kIdleLimit) {
        VELL_LOG(DEBUG, "udp",
                 stream_text(local_id_) + " to " + remote_.to_string() + " idle for 45s; closing");
        die(CloseReason::IdleTimeout);
        flush_events();
        return;
    }
    if (rto_due_ != 0 && now >= rto_due_) {
        on_rto(now);
        if (state_ == State::Dead) {
            flush_events();
            return;
        }
    }
    if (window_updates_ > 0 && now >= window_update_at_) {
        ack_pending_ = true;
        ack_due_ = 0;
    }
    if (ack_pending_ && (ack_due_ == 0 || now >= ack_due_)) {
        send_control(rudp::PacketType::Ack, now);
        if (window_updates_ > 0) {
            --window_updates_;
            window_update_at_ = now + rto_;
        }
    } else if (state_ == State::Open && now - last_send_ >= kKeepAlive) {
        send_control(rudp::PacketType::Ack, now);
    }
    pump(now);
    flush_events();
}

std::optional<Nanos> UdpStream::next_deadline() const {
    if (state_ == State::Dead) return std::nullopt;
    Nanos d = last_recv_ + kIdleLimit;
    if (ack_pending_) d = std::min(d, ack_due_);  // 0: at once
    if (window_updates_ > 0) d = std::min(d, window_update_at_);
    if (rto_due_ != 0) d = std::min(d, rto_due_);
    if (pace_wake_ != 0) d = std::min(d, pace_wake_);
    if (state_ == State::Open) d = std::min(d, last_send_ + kKeepAlive);
    return d;
}

// ---- diagnostics ----

namespace {

// A deadline as milliseconds from now ("-" when none is set).
std::string due_text(Nanos at, Nanos now) {
    if (at == 0) return "-";
    return std::to_string((at - now) / kMs) + "ms";
}

}  // namespace

std::string UdpStream::debug_state(Nanos now) const {
    static const char* const kStates[] = {"dialling", "open", "dead"};
    std::string s = stream_text(local_id_) + " conn " + std::to_string(conn_id_) + " " +
                    kStates[static_cast<int>(state_)];
    auto add = [&s](const char* name, auto value) {
        s += std::string(" ") + name + "=" + std::to_string(value);
    };
    add("pending", pending_.size());
    add("unacked", unacked_.size());
    add("queued", bytes_queued_);
    add("in_flight", bytes_in_flight_);
    add("cwnd", cwnd_);
    add("ssthresh", ssthresh_);
    add("peer_window", peer_window_);
    add("window_ack", window_ack_);
    add("next_seq", next_seq_);
    add("last_ack", last_ack_);
    add("dup_acks", dup_acks_);
    add("timeouts", timeouts_);
    add("recovery", in_recovery_);
    add("retransmit_pending", retransmit_pending_);
    add("pace_credit", pace_credit_);
    add("recovery_end", recovery_end_);
    if (!unacked_.empty()) {
        const OutPacket& f = unacked_.front();
        add("front_seq", f.seq);
        add("front_sent", f.transmissions);
        add("front_sacked", f.sacked);
        s += " front_age=" + std::to_string((now - f.sent_at) / kMs) + "ms";
        add("back_seq", unacked_.back().seq);
        add("sacked", std::count_if(unacked_.begin(), unacked_.end(),
                                    [](const OutPacket& p) { return p.sacked; }));
    }
    add("rx_unread", rx_.unread());
    add("reader_waits", reader_waits_);
    add("reorder", reorder_count_);
    add("rcv_next", rcv_next_);
    if (reorder_count_ != 0) {
        uint32_t low = rcv_next_ + kMaxWindowPackets, high = rcv_next_;
        for (const auto& held : reorder_) {
            if (!held.present) continue;
            if (before(held.seq, low)) low = held.seq;
            if (after(held.seq, high)) high = held.seq;
        }
        add("reorder_low", low);
        add("reorder_high", high);
    }
    add("advertised", advertised_window());
    add("window_cap", window_cap_);
    add("queue_allowance", queue_allowance_);
    add("ack_pending", ack_pending_);
    add("unacked_rx", unacked_rx_);
    add("quick_acks", quick_acks_);
    add("window_updates", window_updates_);
    add("fin_queued", fin_queued_);
    add("fin_received", fin_received_);
    add("want_writable", want_writable_);
    add("rto_ms", rto_ / kMs);
    add("srtt_us", srtt_ / 1000);
    s += " rto_due=" + due_text(rto_due_, now) + " ack_due=" + due_text(ack_due_, now) +
         " window_update_at=" + due_text(window_updates_ > 0 ? window_update_at_ : 0, now) +
         " pace_wake=" + due_text(pace_wake_, now) +
         " last_recv=" + std::to_string((now - last_recv_) / kMs) + "ms ago" +
         " last_send=" + std::to_string((now - last_send_) / kMs) + "ms ago";
    const std::optional<Nanos> next = next_deadline();
    s += " next_deadline=" +
         (next ? std::to_string((*next - now) / kMs) + "ms" : std::string("none"));
    return s;
}

}  // namespace libvell
