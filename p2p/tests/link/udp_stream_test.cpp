// vell-test-labels: unit
#include "p2p/link/udp_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "p2p/link/conn_state.h"
#include "p2p/link/rudp_packet.h"

namespace libvell {

using rudp::Packet;
using rudp::PacketType;

constexpr Nanos kMs = 1'000'000;

// Reaches the congestion state directly, for the window arithmetic tables.
struct UdpStreamTestPeer {
    UdpStream& s;
    void set_cwnd(uint32_t v) { s.cwnd_ = v; }
    void set_ssthresh(uint32_t v) { s.ssthresh_ = v; }
    void set_css(bool v) { s.css_ = v; }
    void set_in_flight(uint64_t v) { s.bytes_in_flight_ = v; }
    void set_rto(Nanos v) { s.rto_ = v; }
    void set_rtt(Nanos srtt) {
        s.srtt_ = srtt;
        s.have_rtt_ = true;
    }
    void set_last_data_send(Nanos t) { s.last_data_send_ = t; }
    void set_rounds(Nanos last_min, Nanos min, uint32_t samples) {
        s.last_round_min_ = last_min;
        s.round_min_ = min;
        s.round_samples_ = samples;
        s.round_end_ = 1000;  // keep the round open
    }
    void grow(uint64_t acked) { s.grow_window(acked); }
    void hystart(uint32_t ack) { s.hystart_on_ack(ack); }
    void recovery() { s.enter_recovery(); }
    void timeout_loss() { s.on_timeout_loss(); }
    void restart(Nanos now) { s.restart_after_idle(now); }
    void accrue(Nanos now) { s.pace_accrue(now); }
    void spend(uint64_t n) { s.pace_spend(n); }
    uint64_t pace_window() const { return s.pace_window(); }
    size_t queue_slots() const { return s.pending_.capacity() + s.unacked_.capacity(); }
    size_t reorder_slots() const { return s.reorder_.size(); }
};

namespace {

const Address kA("10.0.0.1", 4000);
const Address kB("10.0.0.2", 5000);

struct Sent {
    Nanos at;
    std::vector<uint8_t> bytes;
    Packet packet() const {
        Packet p;
        EXPECT_TRUE(rudp::decode(bytes.data(), bytes.size(), p));
        return p;
    }
    PacketType type() const { return packet().type; }
};

class RecordingHost : public UdpStreamHost {
  public:
    Nanos now = 0;
    std::vector<Sent> sent;
    uint32_t events = 0;
    void send_datagram(const Address&, const uint8_t* data, size_t len) override {
        sent.push_back({now, std::vector<uint8_t>(data, data + len)});
    }
    void stream_events(UdpStream&, uint32_t bits) override { events |= bits; }
    size_t count(PacketType t, std::optional<uint32_t> seq = std::nullopt) const {
        size_t n = 0;
        for (const auto& s : sent)
            if (s.type() == t && (!seq || s.packet().seq == *seq)) ++n;
        return n;
    }
};

Packet make(PacketType type, uint32_t seq, uint32_t ack,
            const std::vector<uint8_t>* payload = nullptr, uint16_t window = 1024) {
    Packet p;
    p.type = type;
    p.seq = seq;
    p.ack = ack;
    p.window = window;
    if (payload) {
        p.payload = payload->data();
        p.payload_len = payload->size();
    }
    return p;
}

// Feeds a packet at a time.
void feed(UdpStream& s, RecordingHost& h, Nanos at, const Packet& p) {
    h.now = at;
    s.on_packet(p, at);
}

// An outbound stream whose SYN was acknowledged `rtt` after it left.
std::unique_ptr<UdpStream> open_outbound(RecordingHost& h, Nanos rtt = 10 * kMs) {
    auto s = std::make_unique<UdpStream>(h, kB, 1, 2, ConnRole::Outbound, 0);
    feed(*s, h, rtt, make(PacketType::Ack, 1, 1));
    EXPECT_EQ(s->state(), UdpStream::State::Open);
    return s;
}

TEST(RudpCodec, RejectsMalformedDatagrams) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool ok;
    };
    auto header = [](uint8_t b0, uint8_t flags, size_t payload) {
        std::vector<uint8_t> v(16 + payload, 0);
        v[0] = b0;
        v[1] = flags;
        return v;
    };
    std::vector<uint8_t> short15(15, 0);
    short15[0] = 0x11;
    const Case cases[] = {
        {"15 bytes", short15, false},
        {"version 2", header(0x21, 0, 0), false},
        {"type 6", header(0x16, 0, 0), false},
        {"sack flag with 19 bytes", header(0x12, 1, 3), false},
        {"syn with 2-byte payload", header(0x10, 0, 2), false},
        {"syn with cookie", header(0x10, 0, 4), true},
        {"data of 1201 bytes", header(0x11, 0, 1201), false},
        {"data of 1200 bytes", header(0x11, 0, 1200), true},
        {"empty data", header(0x11, 0, 0), true},
        {"ack with payload", header(0x12, 0, 1), false},
        {"ack with sack word", header(0x12, 1, 4), true},
        {"retry with 3 bytes", header(0x15, 0, 3), false},
    };
    for (const auto& c : cases) {
        Packet p;
        EXPECT_EQ(rudp::decode(c.bytes.data(), c.bytes.size(), p), c.ok) << c.name;
    }
}

TEST(RudpCodec, RoundTripsEveryField) {
    std::vector<uint8_t> payload = {1, 2, 3};
    Packet p = make(PacketType::Data, 0xA1B2C3D4, 0x01020304, &payload, 0xBEEF);
    p.dest_id = 0xCAFEF00D;
    p.flags = rudp::kFlagSack | 0x80;
    p.sack = 0x80000001;
    uint8_t out[rudp::kMaxDatagram];
    const size_t n = rudp::encode(p, out);
    ASSERT_EQ(n, 23u);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[2], 0xBE);
    EXPECT_EQ(out[4], 0xCA);
    Packet q;
    ASSERT_TRUE(rudp::decode(out, n, q));
    EXPECT_EQ(q.type, PacketType::Data);
    EXPECT_EQ(q.flags, p.flags);
    EXPECT_EQ(q.window, 0xBEEF);
    EXPECT_EQ(q.dest_id, 0xCAFEF00Du);
    EXPECT_EQ(q.seq, 0xA1B2C3D4u);
    EXPECT_EQ(q.ack, 0x01020304u);
    EXPECT_EQ(q.sack, 0x80000001u);
    EXPECT_EQ(std::vector<uint8_t>(q.payload, q.payload + q.payload_len), payload);
    EXPECT_STREQ(rudp::to_string(static_cast<PacketType>(9)), "?");
    EXPECT_STREQ(rudp::to_string(PacketType::Retry), "RETRY");
}

TEST(UdpStream, InboundAnswersEverySynAtOnce) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);
    EXPECT_TRUE(h.sent.empty());
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    feed(b, h, 5 * kMs, make(PacketType::Syn, 1, 0));
    ASSERT_EQ(h.sent.size(), 2u);
    for (const auto& s : h.sent) {
        EXPECT_EQ(s.type(), PacketType::Ack);
        EXPECT_EQ(s.packet().ack, 1u);
        EXPECT_EQ(s.packet().dest_id, 1u);
    }
}

TEST(UdpStream, AcknowledgementTiming) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    std::vector<uint8_t> data(100, 7);

    // One in-order packet: acknowledged 20 ms later.
    feed(b, h, 1 * kMs, make(PacketType::Data, 2, 0, &data));
    EXPECT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(b.next_deadline(), 21 * kMs);
    h.now = 21 * kMs;
    b.tick(21 * kMs);
    ASSERT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.sent.back().packet().ack, 2u);

    // Two in-order packets: due at once, at the host's next tick, which a host that receives
    // in runs makes after the run; so a run is acknowledged once.
    feed(b, h, 30 * kMs, make(PacketType::Data, 3, 0, &data));
    feed(b, h, 31 * kMs, make(PacketType::Data, 4, 0, &data));
    feed(b, h, 31 * kMs, make(PacketType::Data, 5, 0, &data));
    EXPECT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(b.next_deadline(), 31 * kMs);
    h.now = 31 * kMs;
    b.tick(31 * kMs);
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent.back().packet().ack, 5u);

    // Out of order: at once, with the SACK bit of its position.
    feed(b, h, 40 * kMs, make(PacketType::Data, 8, 0, &data));
    ASSERT_EQ(h.sent.size(), 4u);
    Packet ack = h.sent.back().packet();
    EXPECT_EQ(ack.ack, 5u);
    EXPECT_TRUE(ack.flags & rudp::kFlagSack);
    EXPECT_EQ(ack.sack, 1u << 1);  // 8 = ack + 2 + 1

    // Up to 1023 ahead is held; 1024 ahead is dropped.
    feed(b, h, 41 * kMs, make(PacketType::Data, 6 + 1023, 0, &data));
    EXPECT_EQ(b.reorder_count(), 2u);
    feed(b, h, 42 * kMs, make(PacketType::Data, 6 + 1024, 0, &data));
    EXPECT_EQ(b.reorder_count(), 2u);
}

TEST(UdpStream, DialTimingFollowsTheProfile) {
    struct Case {
        DialProfile profile;
        std::vector<Nanos> syn_times;
        Nanos fails_at;
    };
    const Case cases[] = {
        {{3, 500, true}, {0, 500 * kMs, 1500 * kMs}, 3500 * kMs},
        {{8, 200, false},
         {0, 200 * kMs, 400 * kMs, 600 * kMs, 800 * kMs, 1000 * kMs, 1200 * kMs, 1400 * kMs},
         1600 * kMs},
        {{1, 50, true}, {0}, 100 * kMs},
    };
    for (const auto& c : cases) {
        RecordingHost h;
        UdpStream a(h, kB, 1, 2, ConnRole::Outbound, 0, c.profile);
        Nanos died = -1;
        for (int i = 0; i < 100 && a.state() != UdpStream::State::Dead; ++i) {
            h.now = *a.next_deadline();
            a.tick(h.now);
            if (a.state() == UdpStream::State::Dead) died = h.now;
        }
        std::vector<Nanos> times;
        for (const auto& s : h.sent) times.push_back(s.at);
        EXPECT_EQ(times, c.syn_times) << c.profile.syn_attempts;
        EXPECT_EQ(died, c.fails_at);
        EXPECT_EQ(a.close_reason(), CloseReason::ConnectFailed);
        EXPECT_TRUE(h.events & UdpStream::kEventClosed);
    }
}

TEST(UdpStream, NoDatagramFor45SecondsEndsEvenADial) {
    RecordingHost h;
    UdpStream a(h, kB, 1, 2, ConnRole::Outbound, 0, {1000, 6000, false});
    while (a.state() != UdpStream::State::Dead) {
        h.now = *a.next_deadline();
        a.tick(h.now);
    }
    EXPECT_EQ(h.now, 45000 * kMs);
    EXPECT_EQ(a.close_reason(), CloseReason::IdleTimeout);
}

TEST(UdpStream, ThirdDuplicateAckRetransmitsTheFrontOnce) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);  // no RTT sample: no pacing
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    std::vector<uint8_t> big(6000, 1);
    ByteView v(big);
    EXPECT_EQ(b.write(&v, 1, 0), 6000u);
    EXPECT_EQ(h.count(PacketType::Data), 4u);           // the initial window: four full packets
    feed(b, h, 10 * kMs, make(PacketType::Ack, 2, 1));  // acknowledges data packet 1
    const size_t before = h.count(PacketType::Data, 2);
    for (int dup = 1; dup <= 5; ++dup) {
        feed(b, h, (10 + dup) * kMs, make(PacketType::Ack, 2, 1));
        EXPECT_EQ(h.count(PacketType::Data, 2), before + (dup >= 3 ? 1 : 0)) << dup;
    }
    EXPECT_TRUE(b.in_recovery());
}

TEST(UdpStream, WriteRefusals) {
    RecordingHost h;
    std::vector<uint8_t> bytes(3 * 1024 * 1024, 9);
    ByteView v(bytes);
    UdpStream dialling(h, kB, 1, 2, ConnRole::Outbound, 0);
    EXPECT_EQ(dialling.write(&v, 1, 0), 0u);

    auto closing = open_outbound(h);
    closing->begin_close(20 * kMs);
    EXPECT_EQ(closing->write(&v, 1, 20 * kMs), 0u);

    // An open stream queues its allowance (2 MiB unless lowered), but at least what its windows
    // let out and kSendAhead more; the writable event comes back once acknowledgements make room
    // under that limit.
    constexpr uint64_t kAhead = UdpStream::kSendAhead;
    constexpr uint64_t k2MiB = UdpStream::kMaxQueuedBytes;
    struct Case {
        uint64_t allowance;
        uint32_t cwnd;
        uint16_t peer_window;
        uint64_t queued;
    };
    const Case cases[] = {
        {k2MiB, UdpStream::kInitialCwnd, 1024, k2MiB},
        {k2MiB / 8, UdpStream::kInitialCwnd, 1024, UdpStream::kInitialCwnd + kAhead},
        {k2MiB / 8, UdpStream::kMaxCwnd, 1024, UdpStream::kMaxCwnd + kAhead},
        {k2MiB / 8, UdpStream::kMaxCwnd, 100, 100 * 1200 + kAhead},
        {k2MiB / 8, UdpStream::kMaxCwnd, 0, kAhead},
        {k2MiB / 2, UdpStream::kMaxCwnd, 0, k2MiB / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "allowance " << c.allowance << ", cwnd " << c.cwnd
                                        << ", peer window " << c.peer_window);
        RecordingHost hc;
        auto open = open_outbound(hc);
        open->set_queue_allowance(c.allowance);
        feed(*open, hc, 20 * kMs, make(PacketType::Ack, 1, 1, nullptr, c.peer_window));
        UdpStreamTestPeer{*open}.set_cwnd(c.cwnd);
        open->set_want_writable(true);
        EXPECT_EQ(open->write(&v, 1, 20 * kMs), c.queued);
        EXPECT_EQ(open->write(&v, 1, 20 * kMs), 0u);
        if (c.peer_window == 0) continue;
        hc.events = 0;
        feed(*open, hc, 30 * kMs, make(PacketType::Ack, 1, 2, nullptr, c.peer_window));
        EXPECT_TRUE(hc.events & UdpStream::kEventWritable);
        EXPECT_GE(open->write(&v, 1, 30 * kMs), 1200u);
    }
}

// Streams that share one socket each advertise a part of its receive buffer. A closed window
// that a larger part reopens is announced at once, like one a reader reopens.
TEST(UdpStream, WindowCapBoundsTheAdvertisedWindow) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);
    b.set_window_cap(100);
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    EXPECT_EQ(h.sent.back().packet().window, 100);
    std::vector<uint8_t> full(1200, 3);
    for (uint32_t i = 0; i < 100; ++i) feed(b, h, 1, make(PacketType::Data, 2 + i, 0, &full));
    b.tick(1);
    EXPECT_EQ(h.sent.back().packet().window, 0);

    b.set_window_cap(300);
    ASSERT_EQ(b.next_deadline(), 0);
    const size_t before = h.sent.size();
    h.now = 2;
    b.tick(2);
    ASSERT_EQ(h.sent.size(), before + 1);
    EXPECT_EQ(h.sent.back().packet().window, 200);

    std::vector<uint8_t> sink(1200 * 100);
    EXPECT_EQ(b.read(sink.data(), sink.size()), sink.size());
    EXPECT_EQ(b.advertised_window(), 300);
    b.set_window_cap(5000);  // at most the full window
    EXPECT_EQ(b.advertised_window(), 1024);
}

// A reader that frames blocks where they lie waits for a whole block: the part it has seen no
// longer counts against the window, so a block larger than the window still arrives, and what it
// consumes frees room as read does.
TEST(UdpStream, InPlaceReaderWaitingForABlockKeepsTheWindowOpen) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);
    b.set_window_cap(100);
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    std::vector<uint8_t> full(1200, 3);
    uint32_t seq = 2;
    auto arrive = [&](uint32_t packets) {
        for (uint32_t i = 0; i < packets; ++i)
            feed(b, h, 1, make(PacketType::Data, seq++, 0, &full));
    };
    arrive(100);
    EXPECT_EQ(b.advertised_window(), 0);

    // The reader needs 250 packets' worth for its block: it consumes nothing and waits.
    EXPECT_EQ(b.unread().size, 100u * 1200);
    b.consume(0);
    EXPECT_EQ(b.advertised_window(), 100);
    EXPECT_EQ(b.next_deadline(), 0);  // the reopened window is announced at once
    arrive(100);
    b.consume(0);
    arrive(50);
    EXPECT_EQ(b.advertised_window(), 50);
    ByteSpan block = b.unread();
    ASSERT_EQ(block.size, 250u * 1200);
    EXPECT_EQ(block.data[block.size - 1], 3);

    // Taking part of it: the rest is what the reader waits behind.
    b.consume(200 * 1200);
    EXPECT_EQ(b.unread().size, 50u * 1200);
    EXPECT_EQ(b.advertised_window(), 100);
    arrive(30);
    EXPECT_EQ(b.advertised_window(), 70);
    b.consume(80 * 1200);
    EXPECT_TRUE(b.rx_empty());
    EXPECT_EQ(b.advertised_window(), 100);
}

// A stream that streamed and went quiet gives back its queue slots and its reorder table, and
// keeps working afterwards; a busy one keeps them.
TEST(UdpStream, IdleStreamGivesBackItsQueuesAndReorderTable) {
    RecordingHost h;
    auto s = open_outbound(h);
    UdpStreamTestPeer peer{*s};
    const std::vector<uint8_t> bytes(40 * 1000, 5), one(1, 6);
    ByteView v(bytes);
    ASSERT_EQ(s->write(&v, 1, 20 * kMs), bytes.size());
    const std::vector<uint8_t> late(10, 1), early(10, 2);
    feed(*s, h, 20 * kMs, make(PacketType::Data, 2, 1, &early));  // held ahead of a gap
    feed(*s, h, 20 * kMs, make(PacketType::Data, 1, 1, &late));
    EXPECT_EQ(s->reorder_count(), 0u);
    s->release_idle_memory(3000 * kMs);
    EXPECT_GT(peer.queue_slots(), 0u);  // still sending
    EXPECT_EQ(peer.reorder_slots(), 0u);

    Nanos t = 20 * kMs;
    for (int round = 0; round < 200 && !s->send_queues_empty(); ++round) {
        t += 10 * kMs;
        uint32_t highest = 1;
        for (const Sent& d : h.sent)
            if (d.type() == PacketType::Data) highest = std::max(highest, d.packet().seq);
        feed(*s, h, t, make(PacketType::Ack, 3, highest));
    }
    ASSERT_TRUE(s->send_queues_empty());
    s->release_idle_memory(t + 500 * kMs);
    EXPECT_GT(peer.queue_slots(), 0u);  // sent data half a second ago
    s->release_idle_memory(t + 1500 * kMs);
    EXPECT_EQ(peer.queue_slots(), 0u);

    const size_t before = h.count(PacketType::Data);
    v = ByteView(one);
    EXPECT_EQ(s->write(&v, 1, t + 1600 * kMs), 1u);
    EXPECT_EQ(h.count(PacketType::Data), before + 1);
}

// A block handed over is the owner's: it comes back through take_finished while the owner is
// there, and goes to the host's retire_block once nobody will take it (never both, never lost).
TEST(UdpStream, HandedOverBlocksGoBackOrAreRetiredWhateverEndsTheStream) {
    struct RetiringHost : RecordingHost {
        std::vector<const uint8_t*> retired;
        void retire_block(ChunkBuffer&& block) override { retired.push_back(block.data()); }
    };
    enum class End { PeerReset, IdleAfterReset, DisownedThenAborted, Destroyed };
    for (End end :
         {End::PeerReset, End::IdleAfterReset, End::DisownedThenAborted, End::Destroyed}) {
        SCOPED_TRACE(static_cast<int>(end));
        RetiringHost h;
        auto s = open_outbound(h);
        std::vector<const uint8_t*> adopted;
        for (size_t size : {64 * 1024 + 7, 5000, 100}) {  // the last makes no packet of its own
            ChunkBuffer block(size, 9);
            adopted.push_back(block.data());
            ASSERT_TRUE(s->accepts_more());
            s->adopt(std::move(block), 0, nullptr, 20 * kMs);
        }
        EXPECT_GT(h.count(PacketType::Data), 0u);
        std::vector<const uint8_t*> back;
        auto take_back = [&] {
            while (s->finished_count() > 0) back.push_back(s->take_finished().bytes.data());
        };
        switch (end) {
            case End::PeerReset:
            case End::IdleAfterReset:
                feed(*s, h, 30 * kMs, make(PacketType::Reset, 0, 0));
                if (end == End::IdleAfterReset) s->release_idle_memory(3000 * kMs);
                take_back();
                break;
            case End::DisownedThenAborted:
                s->disown_blocks();
                s->abort(30 * kMs);
                take_back();
                break;
            case End::Destroyed:
                s.reset();
                break;
        }
        std::vector<const uint8_t*> all = back;
        all.insert(all.end(), h.retired.begin(), h.retired.end());
        std::sort(all.begin(), all.end());
        std::sort(adopted.begin(), adopted.end());
        EXPECT_EQ(all, adopted);
        EXPECT_EQ(back.size(), end == End::PeerReset ? 3u : 0u);
    }
}

TEST(UdpStream, RetryCookieIsHonouredOnce) {
    RecordingHost h;
    UdpStream a(h, kB, 1, 2, ConnRole::Outbound, 0);
    std::vector<uint8_t> three = {1, 2, 3}, cookie = {4, 5, 6, 7}, other = {8, 8, 8, 8};
    feed(a, h, 1 * kMs, make(PacketType::Retry, 0, 0, &three));
    EXPECT_EQ(h.sent.size(), 1u);
    feed(a, h, 2 * kMs, make(PacketType::Retry, 0, 0, &cookie));
    ASSERT_EQ(h.sent.size(), 2u);
    Packet syn = h.sent.back().packet();
    EXPECT_EQ(syn.type, PacketType::Syn);
    EXPECT_EQ(syn.seq, 1u);
    EXPECT_EQ(std::vector<uint8_t>(syn.payload, syn.payload + syn.payload_len), cookie);
    feed(a, h, 3 * kMs, make(PacketType::Retry, 0, 0, &other));
    EXPECT_EQ(h.sent.size(), 2u);
    // A retransmitted SYN still carries the cookie.
    h.now = *a.next_deadline();
    a.tick(h.now);
    ASSERT_EQ(h.sent.size(), 3u);
    EXPECT_EQ(h.sent.back().packet().payload_len, 4u);
}

TEST(UdpStream, NothingIsDeliveredAfterFin) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);
    std::vector<uint8_t> ab = {'a', 'b'}, cd = {'c', 'd'};
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    feed(b, h, 1, make(PacketType::Data, 2, 0, &ab));
    feed(b, h, 2, make(PacketType::Fin, 3, 0));
    feed(b, h, 3, make(PacketType::Data, 4, 0, &cd));
    uint8_t out[8];
    EXPECT_EQ(b.read(out, sizeof out), 2u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(b.read(out, sizeof out), 0u);
    EXPECT_TRUE(b.fin_received());
    EXPECT_TRUE(b.rx_empty());
}

TEST(UdpStream, StalledReaderClosesTheWindowAndReopensIt) {
    RecordingHost h;
    UdpStream b(h, kA, 2, 1, ConnRole::Inbound, 0);
    feed(b, h, 0, make(PacketType::Syn, 1, 0));
    std::vector<uint8_t> full(1200, 3);
    for (uint32_t i = 0; i < 1024; ++i) feed(b, h, 1, make(PacketType::Data, 2 + i, 0, &full));
    b.tick(1);
    EXPECT_EQ(b.advertised_window(), 0);
    EXPECT_EQ(h.sent.back().packet().window, 0);

    std::vector<uint8_t> sink(1200 * 1024);
    EXPECT_EQ(b.read(sink.data(), sink.size()), sink.size());
    EXPECT_EQ(b.next_deadline(), 0);  // at once
    const size_t before = h.sent.size();
    std::vector<Nanos> updates;
    for (int i = 0; i < 6; ++i) {
        Nanos at = std::max<Nanos>(*b.next_deadline(), h.now);
        if (at > 9 * 1000 * kMs) break;  // stop before keep-alives
        h.now = at;
        b.tick(at);
        if (h.sent.size() > before + updates.size()) updates.push_back(at);
    }
    ASSERT_EQ(updates.size(), 4u);
    EXPECT_EQ(h.sent[before].packet().window, 1024);
    EXPECT_EQ(updates[1] - updates[0], b.rto());
    EXPECT_EQ(updates[3] - updates[2], b.rto());

    // The sender side: a zero window stops new packets.
    RecordingHost ha;
    auto a = open_outbound(ha);
    feed(*a, ha, 20 * kMs, make(PacketType::Ack, 1, 1, nullptr, 0));
    ByteView v(full);
    EXPECT_EQ(a->write(&v, 1, 20 * kMs), 1200u);
    EXPECT_EQ(ha.count(PacketType::Data), 0u);
}

TEST(UdpStreamCongestion, WindowGrowth) {
    struct Case {
        uint32_t cwnd, ssthresh;
        bool css;
        uint64_t acked;
        uint32_t expected;
    } cases[] = {
        {4800, 1228800, false, 5000, 9800},       // slow start: what was acknowledged
        {4800, 1228800, false, 60000, 43200},     // at most 32 packets' worth per datagram
        {4800, 1228800, true, 5000, 6050},        // conservative: a quarter of that
        {120000, 100000, false, 1200, 120012},    // avoidance
        {120000, 100000, false, 50, 120001},      // at least one byte
        {1228000, 1000, false, 1200000, 1228800}  // capped
    };
    RecordingHost h;
    UdpStream s(h, kA, 2, 1, ConnRole::Inbound, 0);
    UdpStreamTestPeer peer{s};
    for (const auto& c : cases) {
        peer.set_cwnd(c.cwnd);
        peer.set_ssthresh(c.ssthresh);
        peer.set_css(c.css);
        peer.grow(c.acked);
        EXPECT_EQ(s.cwnd(), c.expected) << c.cwnd << " " << c.acked;
    }
}

// Slow start doubles the window every round trip however many packets each acknowledgement
// covers: a receiver acknowledges a run of datagrams at once (at most every 32 in the
// multiplexer). With growth capped at two packets per acknowledgement, acknowledging every 8 or 32
// packets held the window near its start.
TEST(UdpStreamCongestion, SlowStartDoublesWhateverTheAcknowledgementSpacing) {
    constexpr Nanos kRtt = 10 * kMs;
    for (uint32_t every : {1u, 2u, 8u, 32u}) {
        RecordingHost h;
        auto a = open_outbound(h, kRtt);
        std::vector<uint8_t> data(1 << 20, 1);
        ByteView v(data);
        // Acknowledgements in flight: when they arrive and what they acknowledge.
        std::multimap<Nanos, uint32_t> acks;
        size_t seen = h.sent.size();
        // The packets sent at one instant arrive as one run: acknowledged every `every` packets
        // and at the end of the run, one round trip after they left.
        auto acknowledge_new = [&] {
            uint32_t in_group = 0, last = 0;
            for (; seen < h.sent.size(); ++seen) {
                if (h.sent[seen].type() != PacketType::Data) continue;
                last = h.sent[seen].packet().seq;
                if (++in_group == every) {
                    acks.emplace(h.now + kRtt, last);
                    in_group = 0;
                }
            }
            if (in_group != 0) acks.emplace(h.now + kRtt, last);
        };
        h.now = kRtt;
        size_t written = a->write(&v, 1, h.now);
        acknowledge_new();
        const Nanos end = kRtt + 6 * kRtt;
        while (h.now < end) {
            Nanos next = std::min(acks.empty() ? end : acks.begin()->first,
                                  a->next_deadline().value_or(end));
            h.now = std::max(next, h.now);
            if (h.now >= end) break;
            while (!acks.empty() && acks.begin()->first <= h.now) {
                a->on_packet(make(PacketType::Ack, 1, acks.begin()->second), h.now);
                acks.erase(acks.begin());
            }
            a->tick(h.now);
            if (written < data.size()) {
                ByteView rest(data.data() + written, data.size() - written);
                written += a->write(&rest, 1, h.now);
            }
            acknowledge_new();
        }
        // Six round trips from four packets: 2^6 times the start, less the round in flight.
        EXPECT_GE(a->cwnd(), 32u * UdpStream::kInitialCwnd) << "acknowledging every " << every;
        EXPECT_LT(a->cwnd(), 200u * UdpStream::kInitialCwnd) << "acknowledging every " << every;
    }
}

TEST(UdpStreamCongestion, LossReactions) {
    RecordingHost h;
    struct Case {
        uint32_t cwnd;
        uint64_t in_flight;
        bool timeout;
        uint32_t cwnd_after, ssthresh_after;
    } cases[] = {
        {4000, 0, false, 2400, 2400},
        {10000, 0, false, 5000, 5000},
        {50000, 6000, true, 1200, 3000},
        {50000, 3000, true, 1200, 2400},
    };
    for (const auto& c : cases) {
        UdpStream s(h, kA, 2, 1, ConnRole::Inbound, 0);
        UdpStreamTestPeer peer{s};
        peer.set_cwnd(c.cwnd);
        peer.set_in_flight(c.in_flight);
        if (c.timeout)
            peer.timeout_loss();
        else
            peer.recovery();
        EXPECT_EQ(s.cwnd(), c.cwnd_after);
        EXPECT_EQ(s.ssthresh(), c.ssthresh_after);
        EXPECT_TRUE(s.in_recovery());
        peer.recovery();  // a second signal before recovery ends changes nothing
        EXPECT_EQ(s.cwnd(), c.cwnd_after);
    }
}

TEST(UdpStreamCongestion, HyStartExitThreshold) {
    struct Case {
        Nanos last_min, min;
        bool enters;
    } cases[] = {
        {20 * kMs, 24 * kMs, true},   {20 * kMs, 24 * kMs - 1, false},
        {80 * kMs, 90 * kMs, true},   {80 * kMs, 90 * kMs - 1, false},
        {200 * kMs, 216 * kMs, true}, {200 * kMs, 216 * kMs - 1, false},
    };
    RecordingHost h;
    for (const auto& c : cases) {
        UdpStream s(h, kA, 2, 1, ConnRole::Inbound, 0);
        UdpStreamTestPeer peer{s};
        peer.set_rounds(c.last_min, c.min, 8);
        peer.hystart(1);
        EXPECT_EQ(s.in_css(), c.enters) << c.last_min << " " << c.min;
    }
}

TEST(UdpStreamCongestion, RestartAfterIdleAndPacingCap) {
    RecordingHost h;
    struct Case {
        Nanos idle;
        uint32_t expected;
    } cases[] = {{300 * kMs, 10000}, {500 * kMs, 4800}, {99 * kMs, 80000}};
    for (const auto& c : cases) {
        UdpStream s(h, kA, 2, 1, ConnRole::Inbound, 0);
        UdpStreamTestPeer peer{s};
        peer.set_rto(100 * kMs);
        peer.set_cwnd(80000);
        peer.set_last_data_send(0);
        peer.restart(c.idle);
        EXPECT_EQ(s.cwnd(), c.expected) << c.idle;
    }

    UdpStream s(h, kA, 2, 1, ConnRole::Inbound, 0);
    UdpStreamTestPeer peer{s};
    peer.set_rtt(10 * kMs);
    peer.set_cwnd(120000);
    peer.set_ssthresh(100000);
    EXPECT_EQ(peer.pace_window(), 150000u);
    peer.accrue(1000 * kMs);
    EXPECT_EQ(s.pace_credit(), 15000u);

    // 15 bytes per microsecond, pumped every 50 ns: each step is worth less than a byte, and
    // 200 us of steps still add up to 3000 bytes.
    UdpStream t(h, kA, 2, 1, ConnRole::Inbound, 0);
    UdpStreamTestPeer tp{t};
    tp.set_rtt(10 * kMs);
    tp.set_cwnd(120000);
    tp.set_ssthresh(100000);
    tp.spend(t.pace_credit());
    for (Nanos at = 50; at <= 200'000; at += 50) tp.accrue(at);
    EXPECT_NEAR(static_cast<double>(t.pace_credit()), 3000.0, 30.0);
}

TEST(UdpStreamCongestion, ARepeatedSynStartsWithOnePacket) {
    for (bool retransmitted : {false, true}) {
        RecordingHost h;
        UdpStream a(h, kB, 1, 2, ConnRole::Outbound, 0);
        Nanos t = 10 * kMs;
        if (retransmitted) {
            h.now = t = *a.next_deadline();
            a.tick(t);
            t += 10 * kMs;
        }
        feed(a, h, t, make(PacketType::Ack, 1, 1));
        EXPECT_EQ(a.cwnd(), retransmitted ? 1200u : 4800u);
    }
}

// ---- a lossy datagram link on a virtual clock ----

struct LinkModel {
    double loss = 0, duplicate = 0;
    Nanos delay = 10 * kMs, jitter = 0;  // jitter reorders
    uint32_t seed = 1;
    // The first transmission of each DATA packet in [burst_from, burst_from + burst_length) from
    // a to b is lost: a receive queue that overflowed.
    uint32_t burst_from = 0, burst_length = 0;
};

class SimulatedPath {
  public:
    explicit SimulatedPath(LinkModel m) : model_(m), rng_(m.seed) {}

    struct Endpoint : UdpStreamHost {
        SimulatedPath* path = nullptr;
        bool to_b = true;
        void send_datagram(const Address&, const uint8_t* d, size_t n) override {
            path->carry(to_b, std::vector<uint8_t>(d, d + n));
        }
        void stream_events(UdpStream&, uint32_t) override {}
    };

    void carry(bool to_b, std::vector<uint8_t> bytes) {
        std::uniform_real_distribution<double> u(0, 1);
        if (u(rng_) < model_.loss) return;
        if (to_b && in_burst(bytes)) return;
        int copies = u(rng_) < model_.duplicate ? 2 : 1;
        for (int i = 0; i < copies; ++i) {
            Nanos jitter = model_.jitter ? static_cast<Nanos>(rng_() % model_.jitter) : 0;
            in_flight_.emplace(std::make_pair(now + model_.delay + jitter, seq_++),
                               std::make_pair(to_b, bytes));
        }
    }

    // Runs until `done` or the virtual deadline; returns false on the deadline.
    template <class Done, class Step>
    bool run(UdpStream& a, std::unique_ptr<UdpStream>& b, Endpoint& eb, Nanos limit, Done done,
             Step step) {
        while (!done()) {
            Nanos next = limit;
            if (!in_flight_.empty()) next = std::min(next, in_flight_.begin()->first.first);
            if (auto d = a.next_deadline()) next = std::min(next, std::max(*d, now));
            if (b)
                if (auto d = b->next_deadline()) next = std::min(next, std::max(*d, now));
            if (next >= limit) return false;
            now = next;
            if (!in_flight_.empty() && in_flight_.begin()->first.first <= now) {
                auto [to_b, bytes] = in_flight_.begin()->second;
                in_flight_.erase(in_flight_.begin());
                Packet p;
                if (!rudp::decode(bytes.data(), bytes.size(), p)) continue;
                if (to_b) {
                    if (!b) b = std::make_unique<UdpStream>(eb, kA, 2, 1, ConnRole::Inbound, now);
                    b->on_packet(p, now);
                } else {
                    a.on_packet(p, now);
                }
            } else {
                a.tick(now);
                if (b) b->tick(now);
            }
            step();
        }
        return true;
    }

    Nanos now = 0;
    Nanos burst_started_at() const { return burst_started_at_; }

  private:
    bool in_burst(const std::vector<uint8_t>& bytes) {
        Packet p;
        if (!rudp::decode(bytes.data(), bytes.size(), p) || p.type != PacketType::Data)
            return false;
        if (p.seq - model_.burst_from >= model_.burst_length) return false;
        if (!burst_dropped_.insert(p.seq).second) return false;
        if (burst_started_at_ == 0) burst_started_at_ = now;
        return true;
    }

    LinkModel model_;
    std::set<uint32_t> burst_dropped_;
    Nanos burst_started_at_ = 0;
    std::mt19937 rng_;
    uint64_t seq_ = 0;
    std::map<std::pair<Nanos, uint64_t>, std::pair<bool, std::vector<uint8_t>>> in_flight_;
};

// Has `a` take as much of `sent` from `offset` as it will, and drains `b`'s reader (when `b` is
// there yet); returns the bytes read.
size_t pump(UdpStream& a, UdpStream* b, const std::vector<uint8_t>& sent, size_t& offset,
            Nanos now) {
    if (a.state() == UdpStream::State::Open && offset < sent.size()) {
        ByteView v(sent.data() + offset, sent.size() - offset);
        offset += a.write(&v, 1, now);
    }
    size_t got = 0;
    if (b != nullptr) {
        uint8_t buf[65536];
        for (size_t n; (n = b->read(buf, sizeof buf)) > 0;) got += n;
    }
    return got;
}

TEST(UdpStreamSimulation, BytesArriveInOrderThroughLossDuplicationAndReordering) {
    const LinkModel models[] = {
        {0.0, 0.0, 10 * kMs, 0, 1},
        {0.02, 0.01, 20 * kMs, 5 * kMs, 2},
        {0.10, 0.05, 5 * kMs, 8 * kMs, 3},
        {0.30, 0.02, 10 * kMs, 4 * kMs, 4},
    };
    for (const auto& model : models) {
        SimulatedPath path(model);
        SimulatedPath::Endpoint ea, eb;
        ea.path = eb.path = &path;
        ea.to_b = true;
        eb.to_b = false;
        UdpStream a(ea, kB, 1, 2, ConnRole::Outbound, 0, {8, 200, true});
        std::unique_ptr<UdpStream> b;

        std::vector<uint8_t> sent(300 * 1024);
        std::mt19937 fill(model.seed);
        for (auto& x : sent) x = static_cast<uint8_t>(fill());
        std::vector<uint8_t> received;
        size_t offset = 0;
        bool closed = false;
        auto step = [&] {
            if (a.state() == UdpStream::State::Open && offset < sent.size()) {
                ByteView v(sent.data() + offset, std::min<size_t>(sent.size() - offset, 64 * 1024));
                offset += a.write(&v, 1, path.now);
            }
            if (offset == sent.size() && !closed && a.state() == UdpStream::State::Open) {
                a.begin_close(path.now);
                closed = true;
            }
            if (b) {
                uint8_t buf[8192];
                size_t n;
                while ((n = b->read(buf, sizeof buf)) > 0)
                    received.insert(received.end(), buf, buf + n);
            }
        };
        auto done = [&] {
            return (b && b->fin_received() && b->rx_empty()) || a.state() == UdpStream::State::Dead;
        };
        ASSERT_TRUE(path.run(a, b, eb, 3600LL * 1000 * kMs, done, step)) << "loss " << model.loss;
        EXPECT_NE(a.state(), UdpStream::State::Dead) << to_string(a.close_reason());
        EXPECT_EQ(received.size(), sent.size()) << "loss " << model.loss;
        EXPECT_TRUE(received == sent) << "loss " << model.loss;
    }
}

// A receive queue that overflows drops whole runs of datagrams, far more than the 32 packets the
// SACK word can describe. Once the first of them is repaired, each acknowledgement shows the rest
// were sent before a packet that arrived: they are repaired without waiting for timeouts.
TEST(UdpStreamSimulation, ABurstLossWiderThanTheSackWordIsRepairedWithinAFewRoundTrips) {
    for (uint32_t burst : {40u, 300u}) {
        LinkModel model;
        model.delay = kMs / 2;
        model.burst_from = 2000;  // the window is wide open by then
        model.burst_length = burst;
        SimulatedPath path(model);
        SimulatedPath::Endpoint ea, eb;
        ea.path = eb.path = &path;
        eb.to_b = false;
        UdpStream a(ea, kB, 1, 2, ConnRole::Outbound, 0);
        std::unique_ptr<UdpStream> b;
        const std::vector<uint8_t> sent(3000 * rudp::kMaxPayload, 0x5a);
        size_t offset = 0, received = 0;
        Nanos repaired_at = 0;
        auto step = [&] {
            received += pump(a, b.get(), sent, offset, path.now);
            if (repaired_at == 0 && received >= (2000 + burst) * rudp::kMaxPayload)
                repaired_at = path.now;
        };
        ASSERT_TRUE(path.run(
            a, b, eb, 600'000 * kMs, [&] { return received == sent.size(); }, step))
            << "burst " << burst;
        ASSERT_GT(path.burst_started_at(), 0) << "burst " << burst;
        // Round trips of 1 ms, as on loopback: waiting for any timer would take far longer.
        EXPECT_LT(repaired_at - path.burst_started_at(), 20 * kMs) << "burst " << burst;
    }
}

// Blocks handed over whole (adopt) mix with copied writes in one byte stream: whatever the path
// does, the bytes arrive in order, each block comes back untouched and only once the peer holds
// all of it, and the queue stays bounded.
TEST(UdpStreamSimulation, HandedOverBlocksArriveIntactAndComeBackOnceAcknowledged) {
    const LinkModel models[] = {
        {0.0, 0.0, kMs, 0, 1},
        {0.02, 0.01, 5 * kMs, 3 * kMs, 2},
        {0.15, 0.05, 2 * kMs, 4 * kMs, 3},
    };
    for (const auto& model : models) {
        SCOPED_TRACE(model.loss);
        SimulatedPath path(model);
        SimulatedPath::Endpoint ea, eb;
        ea.path = eb.path = &path;
        eb.to_b = false;
        UdpStream a(ea, kB, 1, 2, ConnRole::Outbound, 0, {8, 200, true});
        std::unique_ptr<UdpStream> b;

        std::vector<uint8_t> sent(3 * 1024 * 1024);
        std::mt19937 fill(model.seed);
        for (auto& x : sent) x = static_cast<uint8_t>(fill());
        struct Lent {
            const uint8_t* data;
            ChunkBuffer copy;  // what the block held when handed over
            size_t end;        // where its bytes end in the stream
        };
        std::deque<Lent> out;
        // Handed over (with a head the stream is told to skip) or copied, in turn: whole packets,
        // blocks too small for a packet, and copies that leave packets part-filled.
        const struct {
            size_t size, skip;
            bool copy;
        } ops[] = {{65536 + 40, 0, false}, {700, 0, true},      {4800, 0, false},
                   {1199, 0, false},       {20000, 333, false}, {3000, 0, true}};
        size_t offset = 0, op = 0;
        std::vector<uint8_t> received;
        bool closed = false;
        auto step = [&] {
            while (a.accepts_more() && offset < sent.size()) {
                const auto& o = ops[op++ % std::size(ops)];
                const size_t n = std::min(o.size, sent.size() - offset);
                if (o.copy) {
                    ByteView v(sent.data() + offset, n);
                    offset += a.write(&v, 1, path.now);
                    continue;
                }
                ChunkBuffer block(o.skip, 0xee);
                block.insert(block.end(), sent.begin() + offset, sent.begin() + offset + n);
                offset += n;
                out.push_back({block.data(), block, offset});
                a.adopt(std::move(block), o.skip, nullptr, path.now);
            }
            if (offset == sent.size() && !closed && a.state() == UdpStream::State::Open) {
                a.begin_close(path.now);
                closed = true;
            }
            EXPECT_LE(a.bytes_queued(), UdpStream::kMaxQueuedBytes + 65536 + 40);
            if (b) {
                uint8_t buf[16384];
                for (size_t n; (n = b->read(buf, sizeof buf)) > 0;)
                    received.insert(received.end(), buf, buf + n);
            }
            while (a.finished_count() > 0) {
                UdpStream::LentBlock back = a.take_finished();
                ASSERT_FALSE(out.empty());
                EXPECT_EQ(back.bytes.data(), out.front().data);  // the very block, in order
                EXPECT_TRUE(back.bytes == out.front().copy);
                // Packets are sent from the block up to its last part short of a packet, which
                // is copied (as a block shorter than two packets may be whole).
                if (out.front().copy.size() >= 2 * rudp::kMaxPayload) {
                    EXPECT_GT(received.size() + (b ? b->unread().size : 0) + rudp::kMaxPayload,
                              out.front().end);
                }
                out.pop_front();
            }
        };
        auto done = [&] {
            return (closed && a.send_queues_empty() && b && b->fin_received() && b->rx_empty()) ||
                   a.state() == UdpStream::State::Dead;
        };
        ASSERT_TRUE(path.run(a, b, eb, 3600LL * 1000 * kMs, done, step));
        EXPECT_NE(a.state(), UdpStream::State::Dead) << to_string(a.close_reason());
        EXPECT_TRUE(received == sent);
        EXPECT_TRUE(out.empty()) << out.size() << " blocks never came back";
    }
}

// A clean path is acknowledged every 16 packets and at the end of each run that arrives; after a
// gap or a duplicate the receiver acknowledges every second packet for a while. With one
// acknowledgement per run and nothing more, a lost acknowledgement stalled a sender whose whole
// window was that run, and 2 % loss at a short round trip took twice as long.
TEST(UdpStreamSimulation, AcknowledgementsThinOutOnACleanPathOnly) {
    struct Case {
        double loss;
        Nanos delay;
        double max_acks_per_packet;
        Nanos max_time;  // for 10,000 packets, averaged over the seeds
    } cases[] = {
        {0.0, kMs / 20, 0.07, 2 * kMs},
        {0.0, 10 * kMs, 0.7, 400 * kMs},
        {0.02, kMs / 20, 1.2, 450 * kMs},
        {0.02, kMs / 2, 1.2, 1600 * kMs},
    };
    constexpr size_t kPackets = 10000;
    constexpr uint32_t kSeeds = 3;
    for (const Case& c : cases) {
        Nanos total = 0;
        uint64_t acks = 0;
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            LinkModel model;
            model.loss = c.loss;
            model.delay = c.delay;
            model.seed = seed;
            SimulatedPath path(model);
            struct Counting : SimulatedPath::Endpoint {
                uint64_t* sent = nullptr;
                void send_datagram(const Address& to, const uint8_t* d, size_t n) override {
                    ++*sent;
                    SimulatedPath::Endpoint::send_datagram(to, d, n);
                }
            };
            SimulatedPath::Endpoint ea;
            Counting eb;
            eb.sent = &acks;
            ea.path = eb.path = &path;
            eb.to_b = false;
            UdpStream a(ea, kB, 1, 2, ConnRole::Outbound, 0);
            std::unique_ptr<UdpStream> b;
            const std::vector<uint8_t> sent(kPackets * rudp::kMaxPayload, 0x5a);
            size_t offset = 0, received = 0;
            auto step = [&] { received += pump(a, b.get(), sent, offset, path.now); };
            ASSERT_TRUE(path.run(
                a, b, eb, 600'000 * kMs, [&] { return received == sent.size(); }, step));
            total += path.now;
        }
        const double per_packet = double(acks) / kSeeds / kPackets;
        EXPECT_LE(per_packet, c.max_acks_per_packet) << "loss " << c.loss << " delay " << c.delay;
        EXPECT_LE(total / kSeeds, c.max_time) << "loss " << c.loss << " delay " << c.delay;
    }
}

}  // namespace
}  // namespace libvell
