#include "p2p/link/udp_mux.h"

#include <sys/socket.h>
#include <algorithm>

#include <chrono>
#include <cstring>
#include <string>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/rudp_packet.h"
#include "vell/vell_crypto.h"

namespace libvell {

namespace {

constexpr Nanos kMs = 1'000'000;
constexpr Nanos kRotateEvery = 30'000 * kMs;
constexpr Nanos kReplyWindow = 20 * kMs;
constexpr uint32_t kRepliesPerWindow = 64;
constexpr Nanos kLinger = 5'000 * kMs;
constexpr size_t kEventLookBack = 32;
constexpr int kIdDraws = 32;
constexpr Nanos kTrimEvery = 1'000 * kMs;
// Datagrams handled between two dispatches of the streams' events.
constexpr size_t kDispatchEvery = 32;
// ... and once one of them raised a writable event.
constexpr size_t kWritableDispatchEvery = 8;
// What the kernel charges a full datagram against the socket's receive buffer (its bytes with
// the buffer's own overhead; measured on loopback: 8 MiB hold 3,640 datagrams of 1,220 bytes).
constexpr size_t kChargePerDatagram = 2304;
// A stream counts as receiving (sending) in the share period of its last data (write) and the
// next.
constexpr Nanos kSharePeriod = 100 * kMs;
constexpr size_t kMinWindowShare = 32;
// Spare datagram buffers held at most: those of 32 streams' whole send queues. Spares are only
// ever buffers that were in use, and those left unused for a trim period are freed.
constexpr size_t kKeptBuffers = 32 * (UdpStream::kMaxQueuedBytes / rudp::kMaxPayload + 1);
// A link hands the stream chunks of this size whole; smaller ones are copied (they would make
// short packets or few), and larger ones too (a stream may take a handed-over block past its
// queue limit, so it takes none beyond this).
constexpr size_t kAdoptFrom = 4 * rudp::kMaxPayload;
constexpr size_t kAdoptUpTo = 256 * 1024;

}  // namespace

UdpMux::UdpMux(int fd, AddressFamily family, UdpMuxDelegate& delegate, UdpMuxLimits limits,
               Clock clock)
    : fd_(fd),
      family_(family),
      delegate_(delegate),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock(monotonic_ns)),
      buffers_(rudp::kMaxDatagram, kKeptBuffers),
      output_area_(kOutputBatch) {
    coalescing_ = enable_udp_receive_coalescing(fd_);
    if (coalescing_) {
        receive_slot_size_ = 65535;
        receive_batch_ = 16;
    }
    receive_area_.resize(receive_slot_size_ * receive_batch_);
    set_socket_buffer_sizes(fd_, kSocketBufferBytes, kSocketBufferBytes);
    const int rcvbuf = report_socket_buffers();
    if (rcvbuf > 0)
        receive_room_ = std::max<size_t>(receive_room_, size_t(rcvbuf) / kChargePerDatagram);
    // A failed random source leaves the buffers wiped (zero): cookies then still bind the address,
    // port and id, they are just guessable, which only weakens the flood defence.
    (void)crypto::secure_random_bytes(secret_.data(), secret_.size());
    (void)crypto::secure_random_bytes(previous_secret_.data(), previous_secret_.size());
    uint32_t seed = 0;
    (void)crypto::secure_random_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    id_rng_.seed(seed);
    rotated_at_ = clock_();
    trimmed_at_ = rotated_at_;
    share_epoch_start_ = rotated_at_;
}

UdpMux::~UdpMux() {
    shutdown();
}

// ---- dialling ----

bool UdpMux::allocate_ids(uint32_t& base) {
    std::uniform_int_distribution<uint32_t> pick(1, 4294967294u);
    for (int i = 0; i < kIdDraws; ++i) {
        const uint32_t b = pick(id_rng_);
        if (streams_.count(b) == 0 && streams_.count(b + 1) == 0) {
            base = b;
            return true;
        }
    }
    return false;
}

std::unique_ptr<Link> UdpMux::connect(const Address& remote, DialProfile profile) {
    uint32_t b = 0;
    if (!allocate_ids(b)) {
        VELL_LOG(WARN, "udp", "Could not allocate a connection id for " + remote.to_string());
        return nullptr;
    }
    auto stream =
        std::make_unique<UdpStream>(*this, remote, b, b + 1, ConnRole::Outbound, clock_(), profile);
    UdpStream& ref = *stream;
    ref.set_window_cap(window_share_);
    ref.set_queue_allowance(queue_share_);
    Entry& entry = streams_[b];
    entry.stream = std::move(stream);
    arm(b, entry);
    flush_output();
    return std::make_unique<UdpStreamLink>(*this, ref);
}

// ---- receiving and routing ----

void UdpMux::maybe_rotate(Nanos now) {
    if (now - rotated_at_ >= kRotateEvery) rotate_cookie_secret(now);
}

void UdpMux::rotate_cookie_secret(Nanos now) {
    previous_secret_ = secret_;
    (void)crypto::secure_random_bytes(secret_.data(), secret_.size());
    rotated_at_ = now;
}

void UdpMux::maybe_trim(Nanos now) {
    if (now - trimmed_at_ < kTrimEvery) return;
    trimmed_at_ = now;
    for (auto& [id, entry] : streams_) entry.stream->release_idle_memory(now);
    buffers_.trim();
}

// ---- sharing the receive buffer ----

// Streams that each advertise a full window can together invite more datagrams than the socket
// holds: with several fast senders on one socket, whole runs of datagrams were dropped at a full
// receive queue and every stream went through loss recovery. Each receiving stream therefore
// advertises its share of the buffer (one stream alone keeps the full window).
void UdpMux::note_data(Entry& entry) {
    if (entry.data_epoch == share_epoch_) return;
    entry.data_epoch = share_epoch_;
    ++receiving_now_;
    if (receiving_now_ > receiving_before_) update_shares();  // a newcomer: share at once
}

// Streams that each queue 2 MiB hold megabytes of packets copied long before they leave, cold by
// then; sending streams share one stream's allowance (each still queues what its windows let out
// and a little more).
void UdpMux::note_write(UdpStream& stream) {
    auto it = streams_.find(stream.local_id());
    if (it == streams_.end() || it->second.write_epoch == share_epoch_) return;
    it->second.write_epoch = share_epoch_;
    ++sending_now_;
    if (sending_now_ > sending_before_) update_shares();
}

void UdpMux::maybe_new_share_period(Nanos now) {
    if (now - share_epoch_start_ < kSharePeriod) return;
    share_epoch_start_ = now;
    ++share_epoch_;
    receiving_before_ = receiving_now_;
    receiving_now_ = 0;
    sending_before_ = sending_now_;
    sending_now_ = 0;
    update_shares();
}

void UdpMux::update_shares() {
    const size_t receiving = std::max<size_t>({receiving_now_, receiving_before_, 1});
    const uint16_t window = static_cast<uint16_t>(std::clamp<size_t>(
        receive_room_ / receiving, kMinWindowShare, UdpStream::kMaxWindowPackets));
    const uint64_t queue =
        UdpStream::kMaxQueuedBytes / std::max<size_t>({sending_now_, sending_before_, 1});
    if (window == window_share_ && queue == queue_share_) return;
    window_share_ = window;
    queue_share_ = queue;
    for (auto& [id, entry] : streams_) {
        entry.stream->set_window_cap(window);
        entry.stream->set_queue_allowance(queue);
        arm(id, entry);  // a window that reopened is announced by the stream's next tick
    }
}

bool UdpMux::on_readable() {
    maybe_rotate(clock_());
    maybe_trim(clock_());
    maybe_new_share_period(clock_());
    size_t handled = 0;
    size_t since_dispatch = 0;
    bool budget_used = false;
    while (handled < kReadBudget) {
        const size_t want = std::min(receive_batch_, kReadBudget - handled);
        for (size_t i = 0; i < want; ++i) {
            receive_slots_[i].data = receive_area_.data() + i * receive_slot_size_;
            receive_slots_[i].len = receive_slot_size_;
        }
        const ssize_t got = coalescing_ ? recv_udp_batch_coalesced(fd_, receive_slots_.data(), want,
                                                                   segments_.data())
                                        : recv_udp_batch(fd_, receive_slots_.data(), want);
        if (got == -1) break;
        if (got < 0) {
            ++handled;  // an error counts against the budget; keep going
            continue;
        }
        const Nanos now = clock_();
        for (ssize_t i = 0; i < got; ++i) {
            const UdpBatchSlot& slot = receive_slots_[i];
            const size_t segment = coalescing_ && segments_[i] != 0 ? segments_[i] : slot.len;
            size_t offset = 0;
            do {
                const size_t len = std::min(segment, slot.len - offset);
                rudp::Packet p;
                if (rudp::decode(slot.data + offset, len, p)) handle_datagram(p, slot.addr, now);
                offset += len;
                ++handled;
                // A coalesced batch can hold a thousand datagrams; the connections hear of them
                // every few dozen, so a receiver reads bytes while they are still in the cache,
                // and every few once an acknowledgement lets a writer go on, so a sender refills
                // its streams by a few of the runs a receiver acknowledges at once (had it waited
                // for a few dozen of those, it took a megabyte at a time, ran dry in between,
                // and its connection's queue freed and allocated blocks by the dozen; after
                // every one, the many small writes cost more than the acknowledgements saved).
                if (++since_dispatch >= kDispatchEvery ||
                    (writable_waiting_ && since_dispatch >= kWritableDispatchEvery)) {
                    since_dispatch = 0;
                    end_run(now);
                }
            } while (offset < slot.len);
        }
        end_run(now);
        since_dispatch = 0;
    }
    budget_used = handled >= kReadBudget;
    dispatch_pending();
    flush_output();
    return budget_used;
}

// After a run of datagrams: the connections hear of their streams, then the streams whose
// acknowledgements (or other deadlines) are due send them, with the windows the reads left.
void UdpMux::end_run(Nanos now) {
    writable_waiting_ = false;
    dispatch_pending();
    if (!heap_.empty() && heap_.front().at <= now) run_due(now);
}

void UdpMux::handle_datagram(const rudp::Packet& p, const Address& from, Nanos now) {
    auto it = streams_.find(p.dest_id);
    if (it != streams_.end()) {
        UdpStream& stream = *it->second.stream;
        if (!(stream.remote() == from)) return;  // streams never change their peer address
        if (p.type == rudp::PacketType::Data) note_data(it->second);
        stream.on_packet(p, now);
        arm(p.dest_id, it->second);
        return;
    }
    switch (p.type) {
        case rudp::PacketType::Reset:
            if (UdpStream* s = find_for_reset(p.dest_id, from)) {
                s->on_packet(p, now);
                stream_touched(*s);
            }
            return;  // an unknown RESET is never answered
        case rudp::PacketType::Syn:
            if (admit_syn(p, from, now)) accept_inbound(p, from, now);
            return;
        default:
            if (spend_reply_budget(now)) send_reset(from, p.dest_id);
            return;
    }
}

UdpStream* UdpMux::find_for_reset(uint32_t id, const Address& from) {
    for (uint32_t candidate : {id - 1, id + 1}) {
        auto it = streams_.find(candidate);
        if (it == streams_.end()) continue;
        UdpStream& s = *it->second.stream;
        if (s.remote_id() == id && s.remote() == from) return &s;
    }
    return nullptr;
}

bool UdpMux::admit_syn(const rudp::Packet& p, const Address& from, Nanos now) {
    const uint32_t c = p.dest_id;
    const size_t n = streams_.size();
    if (n >= limits_.max_streams) {
        VELL_LOG(DEBUG, "udp",
                 "Refusing a dial from " + from.to_string() + ": at the stream ceiling (" +
                     std::to_string(limits_.max_streams) + ")");
        if (spend_reply_budget(now)) send_reset(from, c - 1);
        return false;
    }
    if (n < limits_.cookie_threshold) return true;
    if (cookie_valid(from, c, p.payload, p.payload_len)) return true;
    if (spend_reply_budget(now)) send_retry(from, c - 1, cookie_for(from, c, secret_));
    return false;
}

void UdpMux::accept_inbound(const rudp::Packet& p, const Address& from, Nanos now) {
    const uint32_t c = p.dest_id;
    auto stream = std::make_unique<UdpStream>(*this, from, c, c - 1, ConnRole::Inbound, now,
                                              DialProfile{3, 500, true});
    UdpStream* raw = stream.get();
    raw->set_window_cap(window_share_);
    raw->set_queue_allowance(queue_share_);
    streams_[c].stream = std::move(stream);
    std::unique_ptr<Link> link = std::make_unique<UdpStreamLink>(*this, *raw);
    if (delegate_.adopt_inbound_link(link) == 0) {
        link.reset();  // releases and removes the stream
        send_reset(from, c - 1);
        return;
    }
    VELL_LOG(DEBUG, "udp", "Accepted stream " + std::to_string(c) + " from " + from.to_string());
    if (find(c, raw) == nullptr) return;  // the new connection was already closed
    raw->on_packet(p, now);
    stream_touched(*raw);
}

// ---- replies ----

bool UdpMux::spend_reply_budget(Nanos now) {
    if (!reply_window_started_ || now - reply_window_start_ >= kReplyWindow) {
        reply_window_started_ = true;
        reply_window_start_ = now;
        replies_in_window_ = 0;
    }
    if (replies_in_window_ >= kRepliesPerWindow) return false;
    ++replies_in_window_;
    return true;
}

void UdpMux::send_reset(const Address& to, uint32_t id) {
    rudp::Packet p;
    p.type = rudp::PacketType::Reset;
    p.dest_id = id;
    uint8_t out[rudp::kMaxDatagram];
    send_datagram(to, out, rudp::encode(p, out));
}

void UdpMux::send_retry(const Address& to, uint32_t id, const Cookie& cookie) {
    rudp::Packet p;
    p.type = rudp::PacketType::Retry;
    p.dest_id = id;
    p.payload = cookie.data();
    p.payload_len = cookie.size();
    uint8_t out[rudp::kMaxDatagram];
    send_datagram(to, out, rudp::encode(p, out));
}

UdpMux::Cookie UdpMux::cookie_for(const Address& addr, uint32_t id, const Secret& secret) {
    vell_blake2s_ctx ctx;
    vell_blake2s_reset(&ctx);
    vell_blake2s_update(&ctx, secret.data(), secret.size());
    if (addr.ip.is_v4())
        vell_blake2s_update(&ctx, addr.ip.bytes.data(), 4);
    else if (addr.ip.is_v6())
        vell_blake2s_update(&ctx, addr.ip.bytes.data(), 16);
    uint8_t tail[6];
    write_u16_be(tail, addr.port);
    write_u32_be(tail + 2, id);
    vell_blake2s_update(&ctx, tail, sizeof tail);
    uint8_t digest[32];
    vell_blake2s_finish(&ctx, digest);
    return {digest[0], digest[1], digest[2], digest[3]};
}

bool UdpMux::cookie_valid(const Address& addr, uint32_t id, const uint8_t* bytes,
                          size_t len) const {
    if (len != 4) return false;
    const Cookie got = {bytes[0], bytes[1], bytes[2], bytes[3]};
    return got == cookie_for(addr, id, secret_) || got == cookie_for(addr, id, previous_secret_);
}

// ---- sending ----

void UdpMux::send_datagram(const Address& to, const uint8_t* data, size_t len) {
    send_packet(to, data, len, nullptr, 0);
}

void UdpMux::send_packet(const Address& to, const uint8_t* header, size_t header_len,
                         const uint8_t* payload, size_t payload_len) {
    const size_t len = header_len + payload_len;
    if (len < 1 || len > rudp::kMaxDatagram) return;
    uint8_t* area = output_area_[output_count_].data();
    std::memcpy(area, header, header_len);
    output_[output_count_] = {area, header_len, to, payload_len > 0 ? payload : nullptr,
                              payload_len};
    if (++output_count_ == kOutputBatch) flush_output();
}

void UdpMux::give_buffer(std::vector<uint8_t>&& buffer) {
    if (output_count_ > 0)
        parked_.push_back(std::move(buffer));
    else
        buffers_.give(std::move(buffer));
}

void UdpMux::retire_block(ChunkBuffer&& block) {
    if (output_count_ > 0) retired_.push_back(std::move(block));
}

int UdpMux::report_socket_buffers() {
    // Linux caps the sizes at net.core.rmem_max / wmem_max; a privileged process may go past it.
    int got_rcv = 0, got_snd = 0;
    socklen_t len = sizeof got_rcv;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got_rcv, &len);
    len = sizeof got_snd;
    ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &got_snd, &len);
    // The kernel reports twice the size asked for (it counts its own overhead).
    if (got_rcv < kSocketBufferBytes) {
        const int want = kSocketBufferBytes;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want);
    }
    if (got_snd < kSocketBufferBytes) {
        const int want = kSocketBufferBytes;
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want);
    }
    len = sizeof got_rcv;
    ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got_rcv, &len);
    len = sizeof got_snd;
    ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &got_snd, &len);
    VELL_LOG(DEBUG, "udp",
             "Datagram socket buffers: receive " + std::to_string(got_rcv) + " B, send " +
                 std::to_string(got_snd) + " B (asked " + std::to_string(kSocketBufferBytes) +
                 " B each)");
    return got_rcv;
}

void UdpMux::flush_output() {
    if (output_count_ == 0) return;
    const size_t waiting = output_count_;
    const size_t taken = send_udp_batch(fd_, output_.data(), waiting, family_);
    output_count_ = 0;
    ++batches_sent_;
    for (std::vector<uint8_t>& buffer : parked_) buffers_.give(std::move(buffer));
    parked_.clear();
    retired_.clear();
    if (taken < waiting)
        VELL_LOG(DEBUG, "udp",
                 "Socket took " + std::to_string(taken) + "/" + std::to_string(waiting) +
                     " datagrams; the rest are dropped (retransmission covers them)");
}

// ---- timers ----

void UdpMux::arm(uint32_t id, Entry& entry) {
    UdpStream& s = *entry.stream;
    const std::optional<Nanos> deadline = s.next_deadline();
    Nanos due;
    if (entry.linger_until != 0) {
        if (s.send_queues_empty() || s.state() == UdpStream::State::Dead)
            due = 0;
        else
            due = deadline ? std::min(entry.linger_until, *deadline) : entry.linger_until;
    } else {
        if (!deadline) return;
        due = *deadline;
    }
    if (entry.armed && entry.due <= due) return;
    entry.due = due;
    entry.armed = true;
    push_due({due, id});
}

void UdpMux::push_due(Due due) {
    heap_.push_back(due);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<Due>());
}

void UdpMux::pop_due() {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Due>());
    heap_.pop_back();
}

void UdpMux::stream_touched(UdpStream& stream) {
    auto it = streams_.find(stream.local_id());
    if (it != streams_.end() && it->second.stream.get() == &stream) arm(it->first, it->second);
}

void UdpMux::tick() {
    const Nanos now = clock_();
    maybe_trim(now);
    maybe_new_share_period(now);
    if (heap_.empty() || heap_.front().at > now) return;
    maybe_rotate(now);
    run_due(now);
    dispatch_pending();
    flush_output();
}

// Ticks every stream whose deadline has come. The receive loop runs it after each run of
// datagrams too, so acknowledgements that streams keep for the end of a run leave then.
void UdpMux::run_due(Nanos now) {
    while (!heap_.empty() && heap_.front().at <= now) {
        const Due top = heap_.front();
        pop_due();
        auto it = streams_.find(top.id);
        if (it == streams_.end()) continue;
        Entry& entry = it->second;
        if (!entry.armed || entry.due != top.at) continue;  // stale
        entry.armed = false;
        UdpStream& s = *entry.stream;
        s.tick(now);
        const bool lingering = entry.linger_until != 0;
        if (!lingering || (!s.send_queues_empty() && s.state() != UdpStream::State::Dead &&
                           now < entry.linger_until))
            arm(top.id, entry);
        else
            streams_.erase(it);
    }
    compact_due();
}

void UdpMux::compact_due() {
    if (heap_.size() <= 64 || heap_.size() <= 4 * streams_.size()) return;
    heap_.clear();
    for (const auto& [id, entry] : streams_)
        if (entry.armed) heap_.push_back({entry.due, id});
    std::make_heap(heap_.begin(), heap_.end(), std::greater<Due>());
}

int UdpMux::next_timeout_ms(int cap) const {
    if (heap_.empty()) return cap;
    const Nanos wait = heap_.front().at - clock_();
    if (wait <= 0) return 0;
    const Nanos ms = (wait + kMs - 1) / kMs;
    return ms >= cap ? cap : static_cast<int>(ms);
}

// ---- events and release ----

void UdpMux::stream_events(UdpStream& stream, uint32_t events) {
    const uint64_t conn = stream.conn_id();
    if (conn == 0) return;  // no connection yet: nobody to tell
    if (events & UdpStream::kEventWritable) writable_waiting_ = true;
    const size_t from = events_.size() > kEventLookBack ? events_.size() - kEventLookBack : 0;
    for (size_t i = events_.size(); i-- > from;) {
        if (events_[i].conn_id == conn) {
            events_[i].bits |= events;
            return;
        }
    }
    events_.push_back({conn, events});
}

void UdpMux::dispatch_pending() {
    if (events_.empty()) return;
    // Events raised while these are dispatched wait in events_ for the next round. The two
    // vectors trade places and keep their capacity; a dispatch nested in a dispatch (a delegate
    // driving the multiplexer) uses a vector of its own.
    std::vector<PendingEvent> nested;
    std::vector<PendingEvent>& batch = dispatching_.empty() ? dispatching_ : nested;
    batch.swap(events_);
    for (const PendingEvent& e : batch) delegate_.dispatch_link_events(e.conn_id, e.bits);
    batch.clear();
}

UdpStream* UdpMux::find(uint32_t local_id, const UdpStream* expected) const {
    auto it = streams_.find(local_id);
    if (it == streams_.end() || it->second.stream.get() != expected) return nullptr;
    return it->second.stream.get();
}

void UdpMux::release(uint32_t local_id, const UdpStream* stream) {
    auto it = streams_.find(local_id);
    if (it == streams_.end() || it->second.stream.get() != stream) return;
    Entry& entry = it->second;
    UdpStream& s = *entry.stream;
    s.set_conn_id(0);
    s.disown_blocks();  // the connection and its queue go: nobody takes blocks back
    const Nanos now = clock_();
    if (s.state() == UdpStream::State::Dialling) {
        s.abort(now);
        streams_.erase(it);
    } else if (s.state() == UdpStream::State::Open && !s.send_queues_empty()) {
        // Linger so the FIN and the last bytes still reach the peer.
        entry.linger_until = now + kLinger;
        arm(local_id, entry);
    } else {
        streams_.erase(it);
    }
    flush_output();
}

void UdpMux::shutdown() {
    const Nanos now = clock_();
    for (auto& [id, entry] : streams_) entry.stream->abort(now);
    flush_output();
    streams_.clear();
    heap_.clear();
    events_.clear();
}

// ---- diagnostics ----

std::string UdpMux::debug_state() const {
    const Nanos now = clock_();
    std::string s;
    for (const auto& [id, entry] : streams_) {
        s += entry.stream->debug_state(now);
        s += entry.armed ? " | timer in " + std::to_string((entry.due - now) / kMs) + "ms"
                         : std::string(" | timer not armed");
        if (entry.linger_until != 0)
            s += ", lingering " + std::to_string((entry.linger_until - now) / kMs) + "ms more";
        s += "\n";
    }
    s += "multiplexer: " + std::to_string(streams_.size()) + " streams (" +
         std::to_string(std::max(receiving_now_, receiving_before_)) + " receiving, window share " +
         std::to_string(window_share_) + " of " + std::to_string(receive_room_) + "; " +
         std::to_string(std::max(sending_now_, sending_before_)) + " sending, queue share " +
         std::to_string(queue_share_) + " B), heap " + std::to_string(heap_.size()) + " (top " +
         (heap_.empty() ? std::string("none")
                        : "in " + std::to_string((heap_.front().at - now) / kMs) + "ms") +
         "), output waiting " + std::to_string(output_count_) + ", events waiting " +
         std::to_string(events_.size()) + "\n";
    return s;
}

// ---- the link ----

UdpStreamLink::~UdpStreamLink() {
    mux_.release(id_, stream_);
}

IoResult UdpStreamLink::read(ByteSpan into) {
    UdpStream* s = stream();
    if (s == nullptr) return {0, IoStatus::Error};
    const size_t n = s->read(into.data, into.size);
    if (n > 0) {
        mux_.stream_touched(*s);
        return {n, IoStatus::Ok};
    }
    if (s->fin_received() && s->rx_empty()) return {0, IoStatus::EndOfStream};
    if (s->state() == UdpStream::State::Dead) return {0, IoStatus::Error};
    return {0, IoStatus::WouldBlock};
}

IoResult UdpStreamLink::peek(ByteSpan& unread) {
    UdpStream* s = stream();
    if (s == nullptr) {
        unread = ByteSpan();
        return {0, IoStatus::Error};
    }
    unread = s->unread();
    if (s->fin_received()) return {unread.size, IoStatus::EndOfStream};
    if (s->state() == UdpStream::State::Dead) return {unread.size, IoStatus::Error};
    return {unread.size, unread.size > 0 ? IoStatus::Ok : IoStatus::WouldBlock};
}

void UdpStreamLink::consume(size_t n) {
    UdpStream* s = stream();
    if (s == nullptr) return;
    s->consume(n);
    mux_.stream_touched(*s);  // a window that reopened is announced at the next tick
}

IoResult UdpStreamLink::write(const ByteView* views, size_t count) {
    UdpStream* s = stream();
    if (s == nullptr || s->state() == UdpStream::State::Dead) return {0, IoStatus::Error};
    const size_t n = s->write(views, count, mux_.now());
    if (n == 0) return {0, IoStatus::WouldBlock};
    mux_.note_write(*s);
    mux_.stream_touched(*s);
    return {n, IoStatus::Ok};
}

void UdpStreamLink::give_back_finished(UdpStream& s, ChainedSendBuffer& queue) {
    // Waiting datagrams may point into a block that finished since the last batch left (a packet
    // resent just before its acknowledgement came): such a block waits for the next call. (Sending
    // the batch early instead made smaller offload messages.)
    while (s.finished_count() > 0 &&
           (!mux_.output_waiting() || s.oldest_finished_in() < mux_.batches_sent())) {
        UdpStream::LentBlock b = s.take_finished();
        queue.give_back(std::move(b.bytes), b.home);
    }
}

IoResult UdpStreamLink::write_from(ChainedSendBuffer& queue) {
    UdpStream* s = stream();
    if (s == nullptr) return {0, IoStatus::Error};
    give_back_finished(*s, queue);
    if (s->state() == UdpStream::State::Dead) return {0, IoStatus::Error};
    const Nanos now = mux_.now();
    size_t moved = 0;
    while (!queue.empty() && s->accepts_more()) {
        const ByteView front = queue.front();
        if (front.size >= kAdoptFrom && front.size <= kAdoptUpTo) {
            ChainedSendBuffer::Chunk chunk = queue.take_front();
            s->adopt(std::move(chunk.bytes), chunk.consumed, chunk.home, now);
            moved += front.size;
            continue;
        }
        const size_t n = s->write(&front, 1, now);
        queue.pop_front(n);
        moved += n;
        if (n < front.size) break;
    }
    if (moved == 0) return {0, IoStatus::WouldBlock};
    mux_.note_write(*s);
    mux_.stream_touched(*s);
    return {moved, IoStatus::Ok};
}

bool UdpStreamLink::connect_completed() {
    UdpStream* s = stream();
    return s != nullptr && s->state() != UdpStream::State::Dead;
}

void UdpStreamLink::want_write(bool want) {
    if (UdpStream* s = stream()) s->set_want_writable(want);
}

std::optional<Address> UdpStreamLink::remote_endpoint() const {
    return remote_;
}

void UdpStreamLink::set_conn_id(uint64_t id) {
    if (UdpStream* s = stream()) s->set_conn_id(id);
}

CloseReason UdpStreamLink::close_reason() const {
    UdpStream* s = stream();
    return s ? s->close_reason() : CloseReason::ReactorShutdown;
}

void UdpStreamLink::close(CloseReason reason) {
    UdpStream* s = stream();
    if (s == nullptr) return;
    if (reason == CloseReason::LocalClose || reason == CloseReason::PeerClosed)
        s->begin_close(mux_.now());
    else
        s->abort(mux_.now());
    mux_.stream_touched(*s);
}

}  // namespace libvell
