#pragma once

// Many reliable UDP streams over one UDP socket. The multiplexer owns the streams (keyed by their
// local connection id), receives datagrams in batches and routes them, admits inbound dials (with a
// stateless address-validation cookie once many streams exist, and a hard ceiling), answers
// datagrams for unknown ids with RESET under a reply budget, runs one timer heap for all streams
// and hands stream readiness to its delegate as connection events.
//
// Everything runs on the owning reactor's thread; no locks. The delegate is called synchronously:
// adopt_inbound_link from inside routing, dispatch_link_events after each receive batch and after
// timers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/datagram_pool.h"
#include "p2p/link/link.h"
#include "p2p/link/udp_stream.h"

namespace libvell {

struct UdpMuxLimits {
    uint64_t max_streams = 8192;       // the stream ceiling for inbound dials
    uint64_t cookie_threshold = 1024;  // from this many streams on, dials need a cookie
};

class UdpMuxDelegate {
  public:
    virtual ~UdpMuxDelegate() = default;
    // Takes the link (moving it out of `link`) and returns the new connection id, or returns 0 and
    // leaves the link with the caller.
    virtual uint64_t adopt_inbound_link(std::unique_ptr<Link>& link) = 0;
    // Bits: 1 readable, 2 writable, 4 closed.
    virtual void dispatch_link_events(uint64_t conn_id, uint32_t bits) = 0;
};

class UdpMux : public UdpStreamHost {
    friend class UdpStreamLink;

  public:
    using Cookie = std::array<uint8_t, 4>;
    using Secret = std::array<uint8_t, 32>;

    static constexpr size_t kBatch = 32;
    // Datagrams waiting for one batched send (flush_output sends them at once when this many
    // wait): a system call per 32 datagrams cost the sending thread a tenth of its time.
    static constexpr size_t kOutputBatch = kMaxUdpSendBatch;
    static constexpr size_t kReadBudget = 4096;
    static constexpr int kSocketBufferBytes = 4 * 1024 * 1024;

    // `clock` gives steady-clock nanoseconds (a virtual clock in tests).
    UdpMux(int fd, AddressFamily family, UdpMuxDelegate& delegate, UdpMuxLimits limits,
           Clock clock = {});
    ~UdpMux() override;
    UdpMux(const UdpMux&) = delete;
    UdpMux& operator=(const UdpMux&) = delete;

    // A new outbound stream (its SYN already sent), or null when no id could be allocated.
    std::unique_ptr<Link> connect(const Address& remote, DialProfile profile);
    // True when the per-call budget ran out and more datagrams may be waiting.
    bool on_readable();
    void tick();
    int next_timeout_ms(int cap) const;
    void flush_output();
    void shutdown();

    // Queues the datagram for the next flush_output (which runs at the end of every reactor turn,
    // after receiving, after timers, after a dial and after a release).
    void send_datagram(const Address& to, const uint8_t* data, size_t len) override;
    // Copies the header only: the payload leaves from the stream's buffer, which a stream gives
    // back (when acknowledged, dropped or the stream goes) rather than frees. A buffer given back
    // while datagrams wait is parked until they are sent, so no pooled buffer is taken and
    // overwritten, or freed, under a waiting datagram.
    void send_packet(const Address& to, const uint8_t* header, size_t header_len,
                     const uint8_t* payload, size_t payload_len) override;
    void stream_events(UdpStream& stream, uint32_t events) override;
    std::vector<uint8_t> take_buffer() override { return buffers_.take(); }
    void give_buffer(std::vector<uint8_t>&& buffer) override;
    // Freed at once, or after the waiting datagrams are sent.
    void retire_block(ChunkBuffer&& block) override;
    // Whether datagrams wait for the next flush_output (they may point into streams' blocks).
    bool output_waiting() const { return output_count_ > 0; }
    uint64_t batches_sent() const override { return batches_sent_; }

    // Used by UdpStreamLink. A link names its stream by id and pointer; after shutdown or removal
    // the lookup fails and the link behaves as dead.
    UdpStream* find(uint32_t local_id, const UdpStream* expected) const;
    void stream_touched(UdpStream& stream);
    void release(uint32_t local_id, const UdpStream* stream);
    Nanos now() const { return clock_(); }

    size_t stream_count() const { return streams_.size(); }
    // Each receiving stream's part of the socket's receive buffer, in packets: the window cap
    // every stream advertises within.
    uint16_t window_share() const { return window_share_; }
    // Each sending stream's part of the queue allowance (UdpStream::set_queue_allowance).
    uint64_t queue_share() const { return queue_share_; }
    // Every stream's state with its timer entry, then the heap, the output batch and the events
    // waiting for dispatch; one line each.
    std::string debug_state() const;
    int fd() const { return fd_; }

    // The address-validation cookie; public so tests can check the wire contract.
    static Cookie cookie_for(const Address& addr, uint32_t id, const Secret& secret);
    bool cookie_valid(const Address& addr, uint32_t id, const uint8_t* bytes, size_t len) const;
    const Secret& current_secret() const { return secret_; }
    void rotate_cookie_secret(Nanos now);

  private:
    struct Entry {
        std::unique_ptr<UdpStream> stream;
        Nanos linger_until = 0;
        Nanos due = 0;
        bool armed = false;
        uint32_t data_epoch = 0;   // the last share period in which data arrived (0: none yet)
        uint32_t write_epoch = 0;  // the last share period in which its owner wrote
    };
    struct Due {
        Nanos at;
        uint32_t id;
        bool operator>(const Due& o) const { return at > o.at || (at == o.at && id > o.id); }
    };
    struct PendingEvent {
        uint64_t conn_id;
        uint32_t bits;
    };

    void handle_datagram(const rudp::Packet& p, const Address& from, Nanos now);
    bool admit_syn(const rudp::Packet& p, const Address& from, Nanos now);
    void accept_inbound(const rudp::Packet& p, const Address& from, Nanos now);
    UdpStream* find_for_reset(uint32_t id, const Address& from);
    void send_reset(const Address& to, uint32_t id);
    void send_retry(const Address& to, uint32_t id, const Cookie& cookie);
    bool spend_reply_budget(Nanos now);
    bool allocate_ids(uint32_t& base);
    void arm(uint32_t id, Entry& entry);
    void compact_due();
    void dispatch_pending();
    void end_run(Nanos now);
    void run_due(Nanos now);
    void maybe_rotate(Nanos now);
    void maybe_trim(Nanos now);
    void note_data(Entry& entry);
    void note_write(UdpStream& stream);
    void maybe_new_share_period(Nanos now);
    void update_shares();
    void push_due(Due due);
    void pop_due();
    // Returns the receive buffer size the kernel granted.
    int report_socket_buffers();

    int fd_;
    AddressFamily family_;
    UdpMuxDelegate& delegate_;
    UdpMuxLimits limits_;
    Clock clock_;

    std::unordered_map<uint32_t, Entry> streams_;
    // A min-heap of deadlines (std::push_heap order with greater), rebuilt in place when stale
    // entries pile up, so the timers allocate nothing once the vector has grown.
    std::vector<Due> heap_;
    std::vector<PendingEvent> events_;
    std::vector<PendingEvent> dispatching_;  // the batch being dispatched, kept for its capacity
    bool writable_waiting_ = false;          // a writable event waits for dispatch
    DatagramPool buffers_;
    Nanos trimmed_at_ = 0;

    // The streams that receive share the socket's receive buffer: `receive_room_` datagrams
    // (never counted below one stream's full window), split evenly among the streams that got
    // data in this share period or the one before. Likewise the streams that send share one
    // stream's queue allowance.
    size_t receive_room_ = UdpStream::kMaxWindowPackets;
    uint32_t share_epoch_ = 1;
    Nanos share_epoch_start_ = 0;
    size_t receiving_now_ = 0;
    size_t receiving_before_ = 0;
    size_t sending_now_ = 0;
    size_t sending_before_ = 0;
    uint16_t window_share_ = UdpStream::kMaxWindowPackets;
    uint64_t queue_share_ = UdpStream::kMaxQueuedBytes;

    // With receive coalescing on, a slot takes a whole run of one sender's datagrams.
    bool coalescing_ = false;
    size_t receive_slot_size_ = rudp::kMaxDatagram;
    size_t receive_batch_ = kBatch;
    std::vector<uint8_t> receive_area_;
    std::array<UdpBatchSlot, kBatch> receive_slots_{};
    std::array<uint16_t, kBatch> segments_{};
    // Datagrams wait here until the end of the loop turn (or until 64 are waiting) and leave with
    // one batched send. A slot's area holds a whole datagram, or the header of one whose payload
    // stays in its stream's buffer.
    std::vector<std::array<uint8_t, rudp::kMaxDatagram>> output_area_;
    std::array<UdpBatchSlot, kOutputBatch> output_{};
    size_t output_count_ = 0;
    uint64_t batches_sent_ = 0;
    std::vector<std::vector<uint8_t>> parked_;  // given back while datagrams wait
    std::vector<ChunkBuffer> retired_;          // blocks retired while datagrams wait

    Secret secret_{};
    Secret previous_secret_{};
    Nanos rotated_at_ = 0;
    std::mt19937 id_rng_;
    Nanos reply_window_start_ = 0;
    uint32_t replies_in_window_ = 0;
    bool reply_window_started_ = false;
};

// One UDP stream seen as a Link. Releasing the link releases the stream (which may linger to
// deliver what is still unacknowledged).
class UdpStreamLink : public Link {
  public:
    UdpStreamLink(UdpMux& mux, UdpStream& stream)
        : mux_(mux), id_(stream.local_id()), stream_(&stream), remote_(stream.remote()) {}
    ~UdpStreamLink() override;

    TransportKind kind() const override { return TransportKind::Udp; }
    IoResult read(ByteSpan into) override;
    bool lends_buffer() const override { return true; }
    IoResult peek(ByteSpan& unread) override;
    void consume(size_t n) override;
    IoResult write(const ByteView* views, size_t count) override;
    // Chunks of a block or more are handed to the stream whole (UdpStream::adopt); smaller
    // ones are copied.
    bool takes_chunks() const override { return true; }
    IoResult write_from(ChainedSendBuffer& queue) override;
    bool connect_completed() override;
    void want_write(bool want) override;
    std::optional<Address> remote_endpoint() const override;
    int fd() const override { return -1; }
    void set_conn_id(uint64_t id) override;
    CloseReason close_reason() const override;
    void close(CloseReason reason) override;

  private:
    UdpStream* stream() const { return mux_.find(id_, stream_); }
    // Hands the stream's finished blocks back to the queue once no datagram points into them.
    void give_back_finished(UdpStream& s, ChainedSendBuffer& queue);

    UdpMux& mux_;
    uint32_t id_;
    const UdpStream* stream_;
    Address remote_;
};

}  // namespace libvell
