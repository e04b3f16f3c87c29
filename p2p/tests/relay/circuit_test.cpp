// vell-test-labels: unit
// A circuit end on a carrier that records what it is handed: window, overrun, credit grants,
// gathering, blocking and both kinds of close; then two ends joined in memory under random reads
// and delays, where order must hold and no direction may ever exceed its window.
#include "p2p/relay/circuit.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>

#include "p2p/tests/support/log_capture.h"

namespace libvell {
namespace {

using testing::LogCapture;

struct RecordingCarrier : CircuitCarrier {
    std::vector<std::vector<uint8_t>> sends;
    std::vector<size_t> views_per_send;
    std::vector<uint32_t> grants;
    std::vector<CloseReason> closes;
    int releases = 0;
    bool accept_more = true;

    bool send(uint32_t, const ByteView* views, size_t count) override {
        std::vector<uint8_t> all;
        for (size_t i = 0; i < count; ++i) all.insert(all.end(), views[i].begin(), views[i].end());
        sends.push_back(std::move(all));
        views_per_send.push_back(count);
        return accept_more;
    }
    void grant_credit(uint32_t, uint32_t bytes) override { grants.push_back(bytes); }
    void close(uint32_t, CloseReason reason) override { closes.push_back(reason); }
    void release(uint32_t) override { ++releases; }
};

IoResult read_all(Circuit& c, size_t n) {
    std::vector<uint8_t> buf(n);
    return c.read(ByteSpan(buf.data(), buf.size()));
}

TEST(Circuit, WindowOverrunAndCreditGrantAtHalf) {
    auto carrier = std::make_shared<RecordingCarrier>();
    EXPECT_EQ(Circuit::opening(2, carrier, 0)->window(), 262144u);
    EXPECT_EQ(Circuit::opening(2, carrier, 65536)->window(), 65536u);

    auto c = Circuit::accepted(2, carrier, 1000, 0);
    std::vector<uint8_t> block(262144, 7);
    EXPECT_EQ(c->on_data(ByteView(block)), Circuit::kReadable);
    // Reading up to one byte short of half grants nothing; the next byte grants the half at once.
    EXPECT_EQ(read_all(*c, 131071).bytes, 131071u);
    EXPECT_TRUE(carrier->grants.empty());
    EXPECT_EQ(read_all(*c, 1).bytes, 1u);
    EXPECT_EQ(carrier->grants, std::vector<uint32_t>{131072});

    // 131072 unread + 131072 free: exactly the window fits, one more byte fails the circuit.
    std::vector<uint8_t> half(131072, 1);
    EXPECT_EQ(c->on_data(ByteView(half)), Circuit::kReadable);
    LogCapture log;
    const uint8_t one = 1;
    EXPECT_EQ(c->on_data(ByteView(&one, 1)), Circuit::kError);
    EXPECT_NE(log.text().find("Circuit 2 overran its receive window (1 B with 0 B granted); "
                              "failing it"),
              std::string::npos);
    EXPECT_EQ(c->close_reason(), CloseReason::ProtocolError);
    EXPECT_EQ(c->state(), CircuitState::Closed);
    // What was buffered still reads, then the failure shows.
    EXPECT_EQ(read_all(*c, 262144).bytes, 262144u);
    EXPECT_EQ(read_all(*c, 10).status, IoStatus::Error);
}

TEST(Circuit, WriteGathersAtMostSixteenViewsAndOneFrameBody) {
    auto carrier = std::make_shared<RecordingCarrier>();
    auto c = Circuit::accepted(3, carrier, 1 << 20, 0);
    std::vector<uint8_t> kib(1024, 5);
    std::vector<ByteView> views;
    for (int i = 0; i < 20; ++i) {
        views.emplace_back(kib);
        if (i % 4 == 0) views.emplace_back();  // empty views do not count
    }
    IoResult r = c->write(views.data(), views.size());
    EXPECT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.bytes, 16384u);
    EXPECT_EQ(carrier->views_per_send.back(), 16u);

    // 64 KiB offered in one view: one frame body at most.
    std::vector<uint8_t> big(65536, 9);
    ByteView one(big);
    EXPECT_EQ(c->write(&one, 1).bytes, 16384u);
}

TEST(Circuit, CreditAndCarrierBlockingRaiseWritableOnlyForAWaitingWriter) {
    auto carrier = std::make_shared<RecordingCarrier>();
    auto c = Circuit::opening(4, carrier, 0);
    std::vector<uint8_t> data(8000, 1);
    ByteView v(data);
    EXPECT_EQ(c->write(&v, 1).status, IoStatus::WouldBlock);  // not accepted yet
    EXPECT_EQ(c->on_accept(5000), Circuit::kWritable);
    EXPECT_EQ(c->on_accept(99999), 0u);  // a second acceptance changes nothing
    c->set_want_write(true);

    EXPECT_EQ(c->write(&v, 1).bytes, 5000u);
    IoResult r = c->write(&v, 1);
    EXPECT_EQ(r.status, IoStatus::WouldBlock);
    EXPECT_TRUE(c->blocked_on_credit());
    EXPECT_EQ(c->on_credit(100), Circuit::kWritable);
    EXPECT_EQ(c->on_credit(100), 0u);  // nobody was waiting any more
    EXPECT_EQ(c->on_credit(0xFFFFFFFFu), 0u);
    EXPECT_EQ(c->send_credit(), 0xFFFFFFFFu);  // saturates

    carrier->accept_more = false;
    EXPECT_EQ(c->write(&v, 1).status, IoStatus::Ok);  // taken, but the carrier asks for a pause
    EXPECT_EQ(c->write(&v, 1).status, IoStatus::WouldBlock);
    c->set_want_write(false);
    EXPECT_EQ(c->on_carrier_writable(), 0u);  // relieved, but no writer waits
    carrier->accept_more = true;
    EXPECT_EQ(c->write(&v, 1).status, IoStatus::Ok);
}

TEST(Circuit, GracefulAndAbortiveCloses) {
    struct Case {
        bool graceful;
        IoStatus after_drain;
        uint32_t event;
    } cases[] = {{true, IoStatus::EndOfStream, Circuit::kReadable},
                 {false, IoStatus::Error, Circuit::kError}};
    for (const Case& k : cases) {
        auto carrier = std::make_shared<RecordingCarrier>();
        auto c = Circuit::opening(6, carrier, 0);
        const uint8_t early[3] = {1, 2, 3};
        EXPECT_EQ(c->on_data(ByteView(early, 3)), Circuit::kReadable);  // before acceptance
        EXPECT_EQ(
            c->on_closed(k.graceful ? CloseReason::PeerClosed : CloseReason::PeerReset, k.graceful),
            k.event);
        EXPECT_EQ(c->on_closed(CloseReason::PeerReset, false), 0u);
        EXPECT_EQ(c->on_data(ByteView(early, 3)), 0u);  // after the close: ignored
        EXPECT_EQ(read_all(*c, 10).bytes, 3u);
        EXPECT_EQ(read_all(*c, 10).status, k.after_drain);
        ByteView v(early, 3);
        EXPECT_EQ(c->write(&v, 1).status, IoStatus::Error);
        // This side still tells the carrier once, even after the far side closed.
        c->shutdown(CloseReason::LocalClose);
        c->shutdown(CloseReason::LocalClose);
        c->release();
        c->release();
        EXPECT_EQ(carrier->closes.size(), 1u);
        EXPECT_EQ(carrier->releases, 1);
    }
}

// Two ends joined through in-memory queues that deliver late and in random slices; the readers
// read random amounts. Every byte arrives once and in order, and no direction ever has more than
// its window in flight and buffered together.
TEST(Circuit, JoinedPairKeepsOrderAndStaysWithinTheWindow) {
    constexpr uint32_t kWindow = 8192;
    struct Pipe : CircuitCarrier {
        std::deque<std::pair<int, std::vector<uint8_t>>> frames;  // 0 data, 1 credit
        uint64_t in_flight = 0;
        bool send(uint32_t, const ByteView* views, size_t count) override {
            std::vector<uint8_t> all;
            for (size_t i = 0; i < count; ++i)
                all.insert(all.end(), views[i].begin(), views[i].end());
            in_flight += all.size();
            frames.emplace_back(0, std::move(all));
            return true;
        }
        void grant_credit(uint32_t, uint32_t bytes) override {
            frames.emplace_back(1, std::vector<uint8_t>{uint8_t(bytes >> 24), uint8_t(bytes >> 16),
                                                        uint8_t(bytes >> 8), uint8_t(bytes)});
        }
        void close(uint32_t, CloseReason) override {}
        void release(uint32_t) override {}
    };
    auto ab = std::make_shared<Pipe>();  // what A sends, towards B
    auto ba = std::make_shared<Pipe>();
    auto a = Circuit::opening(2, ab, kWindow);
    auto b = Circuit::accepted(3, ba, kWindow, kWindow);
    a->on_accept(kWindow);
    a->set_want_write(true);
    b->set_want_write(true);

    std::mt19937 rng(12345);
    const size_t kTotal = 400000;
    std::vector<uint8_t> source(kTotal);
    for (size_t i = 0; i < kTotal; ++i) source[i] = uint8_t(rng());
    size_t sent[2] = {0, 0};
    std::vector<uint8_t> got[2];
    Circuit* ends[2] = {a.get(), b.get()};
    Pipe* out[2] = {ab.get(), ba.get()};

    for (int step = 0; step < 200000 && (got[0].size() < kTotal || got[1].size() < kTotal);
         ++step) {
        const int side = int(rng() % 2);
        Circuit& me = *ends[side];
        Circuit& peer = *ends[1 - side];
        switch (rng() % 3) {
            case 0: {  // write a random slice
                if (sent[side] == kTotal) break;
                const size_t n = std::min<size_t>(1 + rng() % 20000, kTotal - sent[side]);
                ByteView v(source.data() + sent[side], n);
                IoResult r = me.write(&v, 1);
                if (r.status == IoStatus::Ok) sent[side] += r.bytes;
                break;
            }
            case 1: {  // deliver some of what is on the way to the peer
                Pipe& p = *out[side];
                for (int k = int(rng() % 3); k >= 0 && !p.frames.empty(); --k) {
                    auto [kind, bytes] = std::move(p.frames.front());
                    p.frames.pop_front();
                    if (kind == 0) {
                        p.in_flight -= bytes.size();
                        ASSERT_NE(peer.on_data(ByteView(bytes)), Circuit::kError);
                    } else {
                        peer.on_credit((uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) |
                                       (uint32_t(bytes[2]) << 8) | bytes[3]);
                    }
                }
                break;
            }
            default: {  // the reader on this side reads a random amount
                std::vector<uint8_t> buf(1 + rng() % 6000);
                IoResult r = me.read(ByteSpan(buf.data(), buf.size()));
                got[1 - side].insert(got[1 - side].end(), buf.begin(), buf.begin() + r.bytes);
                break;
            }
        }
        for (int s = 0; s < 2; ++s) ASSERT_LE(out[s]->in_flight + ends[1 - s]->buffered(), kWindow);
    }
    // got[i] holds what side i wrote, as the other side read it.
    ASSERT_EQ(got[0].size(), kTotal);
    ASSERT_EQ(got[1].size(), kTotal);
    EXPECT_TRUE(got[0] == source);
    EXPECT_TRUE(got[1] == source);
}

}  // namespace
}  // namespace libvell
