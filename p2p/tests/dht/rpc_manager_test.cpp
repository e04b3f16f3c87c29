/*
 * Drives an RpcManager through replies, errors, timeouts and cancellation with no network and no
 * real clock. A Rig joins the manager to a FakeTransport that keeps what was sent, and the
 * Recorder passed with a query collects its outcome. Sending a query leaves its transaction id in
 * the observer's txn, and the tests build replies from that, so a reply can only be made after its
 * query. Time moves only through the instants handed to invoke, handle_response and tick.
 */
#include "p2p/dht/rpc_manager.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/tests/base/net_test_support.h"

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(5 * 3600);

struct Sent {
    Address to;
    std::vector<uint8_t> bytes;
};
struct FakeTransport : Transport {
    // Reports success every time, so a query's outcome depends on the replies and ticks alone.
    bool send(const Address& to, const std::vector<uint8_t>& bytes) override {
        sent.push_back({to, bytes});
        return true;
    }
    std::vector<Sent> sent;
};

struct Recorder : Observer {
    void on_response(const KrpcMessage&, uint16_t rtt_ms, Nanos) override {
        rtts.push_back(rtt_ms);
    }
    void on_failure(Nanos) override { ++failures; }
    // Counts the call but leaves flags untouched, so later ticks report the same query again.
    void on_short_timeout(Nanos) override { ++short_timeouts; }
    std::vector<uint16_t> rtts;
    int failures = 0;
    int short_timeouts = 0;
};

Address at(const char* ip, uint16_t port) {
    return Address(*IpAddress::parse(ip), port);
}

struct Rig {
    FakeTransport transport;
    RpcManager rpc{transport};
    std::shared_ptr<Recorder> query(const Address& to, Nanos now) {
        auto o = std::make_shared<Recorder>();
        o->address = to;
        // The id is left empty here because the manager puts its own into the outgoing message.
        KrpcMessage ping = KrpcProtocol::create_ping_query("", NodeId{});
        EXPECT_TRUE(rpc.invoke(ping, to, o, now));
        return o;
    }
    KrpcMessage reply_to(const Recorder& o) {
        // High byte first, as on the wire: txn 0x1234 becomes the two characters 0x12 0x34.
        return KrpcProtocol::create_ping_response(std::string{char(o.txn >> 8), char(o.txn & 0xFF)},
                                                  NodeId{});
    }
};

TEST(RpcManager, RepliesMustComeFromTheQueriedAddress) {
    testing::LogCapture log;
    Rig r;
    const Address to = at("192.0.2.1", 6881);
    auto o = r.query(to, kT0);
    ASSERT_EQ(r.transport.sent.size(), 1u);
    auto wire = KrpcProtocol::decode_message(r.transport.sent[0].bytes);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->transaction_id, (std::string{char(o->txn >> 8), char(o->txn & 0xFF)}));

    const KrpcMessage reply = r.reply_to(*o);
    // Only the port differs. The refusal must also leave the query pending, or the genuine reply
    // below would find nothing.
    EXPECT_FALSE(r.rpc.handle_response(reply, at("192.0.2.1", 6882), kT0));
    EXPECT_TRUE(log.has("dropped reply [txn " + std::to_string(o->txn) +
                        "]: from 192.0.2.1:6882 != queried 192.0.2.1:6881"));
    KrpcMessage short_txn = reply, long_txn = reply;
    short_txn.transaction_id.resize(1);
    long_txn.transaction_id += 'x';
    EXPECT_FALSE(r.rpc.handle_response(short_txn, to, kT0));
    EXPECT_FALSE(r.rpc.handle_response(long_txn, to, kT0));
    EXPECT_TRUE(r.rpc.handle_response(reply, to, kT0 + from_ms(37)));
    EXPECT_EQ(o->rtts, std::vector<uint16_t>{37});
    EXPECT_FALSE(r.rpc.handle_response(reply, to, kT0)) << "a late duplicate finds nothing";
}

TEST(RpcManager, RoundTripFloorAndCapAndErrors) {
    Rig r;
    const Address to = at("192.0.2.1", 1);
    auto early = r.query(to, kT0);
    EXPECT_TRUE(r.rpc.handle_response(r.reply_to(*early), to, kT0 - from_seconds(1)));
    auto slow = r.query(to, kT0);
    // 100 s is 100000 ms, too much for uint16_t: a bare cast would wrap to 34464, so the value is
    // capped at 65534.
    EXPECT_TRUE(r.rpc.handle_response(r.reply_to(*slow), to, kT0 + from_seconds(100)));
    EXPECT_EQ(early->rtts, std::vector<uint16_t>{0});
    EXPECT_EQ(slow->rtts, std::vector<uint16_t>{65534});

    auto refused = r.query(to, kT0);
    const std::string txn{char(refused->txn >> 8), char(refused->txn & 0xFF)};
    // An error still counts as a matched reply, hence true, but it ends the query through
    // on_failure and gives no rtt sample.
    EXPECT_TRUE(r.rpc.handle_response(
        KrpcProtocol::create_error(txn, KrpcErrorCode::GenericError, "no"), to, kT0));
    EXPECT_EQ(refused->failures, 1);
    EXPECT_TRUE(refused->rtts.empty());
    EXPECT_EQ(r.rpc.in_flight(), 0u);

    // A remote peer's error text reaches the debug line escaped and cut short.
    testing::LogCapture log;
    auto hostile = r.query(to, kT0);
    const std::string text = "bad\n[INFO ] forged\x1b[31m" + std::string(400, 'z');
    EXPECT_TRUE(r.rpc.handle_response(
        KrpcProtocol::create_error(std::string{char(hostile->txn >> 8), char(hostile->txn & 0xFF)},
                                   KrpcErrorCode::GenericError, text),
        to, kT0));
    // The cut is at 64 bytes counted before escaping: 23 come ahead of the z's, which leaves room
    // for 41 of them.
    EXPECT_TRUE(log.has("]: 201 bad\\x0a[INFO ] forged\\x1b[31m" + std::string(41, 'z') + "...\n"))
        << log.text();
    EXPECT_FALSE(log.has(std::string(42, 'z')));
    EXPECT_FALSE(log.has("\x1b"));
}

TEST(RpcManager, ShortAndHardTimeouts) {
    Rig r;
    auto quiet = r.query(at("192.0.2.1", 1), kT0);
    auto flagged = r.query(at("192.0.2.2", 1), kT0);
    r.rpc.tick(kT0 + from_ms(1999));
    EXPECT_EQ(quiet->short_timeouts, 0);
    r.rpc.tick(kT0 + from_seconds(2));
    EXPECT_EQ(quiet->short_timeouts, 1);
    flagged->flags |= Observer::ShortTimeout;  // as a lookup does when told
    r.rpc.tick(kT0 + from_seconds(3));
    r.rpc.tick(kT0 + from_seconds(14));
    // The three calls come from the ticks at 2, 3 and 14 s. The tick at 15 s reports the failure
    // instead, so the count stays at 3.
    EXPECT_EQ(quiet->short_timeouts, 3) << "told again on every tick while its flag is clear";
    EXPECT_EQ(flagged->short_timeouts, 1);
    EXPECT_EQ(quiet->failures, 0);
    r.rpc.tick(kT0 + from_seconds(15));
    EXPECT_EQ(quiet->failures, 1);
    EXPECT_EQ(flagged->failures, 1);
    EXPECT_EQ(quiet->short_timeouts, 3);
    EXPECT_EQ(r.rpc.in_flight(), 0u);
}

TEST(RpcManager, CancelLeavesAReusedIdAlone) {
    Rig r;
    auto a = r.query(at("192.0.2.1", 1), kT0);
    r.rpc.cancel(a.get());
    EXPECT_EQ(r.rpc.in_flight(), 0u);
    auto b = r.query(at("192.0.2.2", 1), kT0);
    // With equal ids, cancel has to compare the observer itself, or it would drop b's query.
    a->txn = b->txn;  // as if the id had gone to b's query
    r.rpc.cancel(a.get());
    r.rpc.cancel(nullptr);
    EXPECT_EQ(r.rpc.in_flight(), 1u);
    r.rpc.tick(kT0 + from_seconds(15));
    EXPECT_EQ(b->failures, 1);
    EXPECT_EQ(a->failures, 0);
}

TEST(RpcManager, IdsStayUniqueWhileFree) {
    Rig r;
    std::set<uint16_t> seen;
    // Nothing answers or ticks, so all 60000 of the 65536 possible ids stay taken, and ids drawn
    // without checking for use would almost surely repeat.
    for (int k = 0; k < 60000; ++k) {
        auto o = r.query(at("192.0.2.1", 1), kT0);
        ASSERT_TRUE(seen.insert(o->txn).second);
    }
    EXPECT_EQ(r.rpc.in_flight(), 60000u);
}

}  // namespace
}  // namespace libvell::dht
