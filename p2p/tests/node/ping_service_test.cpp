// vell-test-labels: unit threaded
#include "p2p/node/ping_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "p2p/node/node.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using testing::RecordingNetwork;

// Checks PingService by hand-made frames and a clock under the test's control, then with its own
// thread and between two real nodes. A frame is a kind byte, 0 for a ping and 1 for a pong,
// followed by an 8-byte stamp in nanoseconds. A pong returns the stamp of its ping, and the
// service takes the round trip from it only if the stamp belongs to one of its recent cycles. The
// size can be wrong on purpose but must be at least 1; the copy is shortened to fit.
std::vector<uint8_t> frame(uint8_t kind, int64_t stamp, size_t size = PingService::kFrameSize) {
    std::vector<uint8_t> f(size, 0);
    f[0] = kind;
    std::memcpy(f.data() + 1, &stamp, std::min<size_t>(8, size - 1));
    return f;
}

// A service on a recording network with one connected peer and a clock the test moves.
struct PingRig {
    // The network, bus and registry stand before the service, so they are destroyed after it.
    RecordingNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    PingService ping{10000};
    int64_t now = 5'000'000'000;
    PeerId peer = RecordingNetwork::peer(7);

    PingRig() {
        net.connected = {peer};
        NodeContext ctx{&net, &bus, &registry};
        ping.attach(ctx);
        // The clock reads now through this, so a rig must stay where it was built and not be
        // copied or moved.
        ping.set_clock_for_test([this] { return now; });
    }
    void inject(const std::vector<uint8_t>& f) { net.deliver(MessageType::Ping, peer, f); }
    // Runs a cycle at `now` and returns its stamp.
    int64_t cycle() {
        // Two cycles without moving now in between would carry the same stamp.
        ping.ping_all();
        return now;
    }
};

TEST(PingServiceTest, PingsAreAnsweredWithTheSameStampAndMalformedFramesIgnored) {
    PingRig rig;
    // All eight bytes differ, so a shortened or reordered stamp would be noticed in the answer.
    rig.inject(frame(0, 0x0102030405060708));
    std::vector<RecordingNetwork::Sent> sent = rig.net.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, rig.peer);
    EXPECT_EQ(sent[0].type, MessageType::Ping);
    EXPECT_EQ(sent[0].bytes, frame(1, 0x0102030405060708));

    // One byte short, one byte long, an unknown kind, and a pong that is too long. None may cause
    // an answer or count as a sign of life.
    for (const auto& f : {frame(0, 1, 8), frame(0, 1, 10), frame(2, 1), frame(1, 1, 10)})
        rig.inject(f);
    EXPECT_TRUE(rig.net.take().empty());
    EXPECT_EQ(rig.ping.alive_peer_count(), 0u);
}

TEST(PingServiceTest, OnlyPongsOfTheLastThreeCyclesCount) {
    PingRig rig;
    const int64_t first = rig.cycle();
    std::vector<RecordingNetwork::Sent> sent = rig.net.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, frame(0, first));

    rig.now += 2'900'000;  // 2.9 ms later: rounded toward zero
    rig.inject(frame(1, first));
    EXPECT_EQ(rig.ping.last_rtt(rig.peer), 2);

    // Three more cycles push the first one out.
    for (int i = 0; i < 3; ++i) {
        rig.now += 10'000'000'000;
        rig.cycle();
    }
    const int64_t latest = rig.now;
    struct Forged {
        const char* what;
        int64_t stamp;
    };
    // Each stamp would give a result other than 2 if accepted: the first cycle's, for example, is
    // now 30,002 ms old, and the one just below the latest would give 0.
    for (const Forged& f : {Forged{"from the future", rig.now + 1'000'000'000}, Forged{"zero", 0},
                            Forged{"an old cycle's", first}, Forged{"never sent", latest - 1}}) {
        rig.inject(frame(1, f.stamp));
        EXPECT_EQ(rig.ping.last_rtt(rig.peer), 2) << f.what;
    }
    // The latest stamp is still accepted after the forged ones: 1,000,000 ns later gives 1 ms.
    rig.now += 1'000'000;
    rig.inject(frame(1, latest));
    EXPECT_EQ(rig.ping.last_rtt(rig.peer), 1);
    // A peer that never answered has no value, which differs from a round trip of 0 ms.
    EXPECT_EQ(rig.ping.last_rtt(RecordingNetwork::peer(8)), std::nullopt);
}

TEST(PingServiceTest, StopInterruptsTheWaitAtOnce) {
    RecordingNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    PingService ping(60000);
    NodeContext ctx{&net, &bus, &registry};
    ping.attach(ctx);
    ping.start();
    // Gives the service's thread a chance to reach its wait, but does not ensure it; stop() must
    // return quickly in both cases.
    std::this_thread::yield();
    const auto begin = std::chrono::steady_clock::now();
    ping.stop();
    // Far below the minute-long wait, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_TRUE(net.take().empty());  // the first cycle is one interval away
}

TEST(PingServiceTest, TwoNodesMeasureEachOther) {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.enable_udp = false;
    c.preferred_transport = 0;
    Node a(c), b(c);
    // The node owns the service, so this pointer may be used only while the node exists.
    PingService* pa = a.add_subsystem(std::make_unique<PingService>(200));
    b.add_subsystem(std::make_unique<PingService>(200));
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // Nothing can be measured before the nodes are connected.
    EXPECT_EQ(pa->last_rtt(b.local_id()), std::nullopt);
    a.connect("127.0.0.1", b.listen_port());
    // Pings go out every 200 ms, so the limit leaves room for many cycles.
    ASSERT_TRUE(test_support::wait_until([&] { return pa->last_rtt(b.local_id()).has_value(); },
                                         std::chrono::seconds(10)));
    EXPECT_GE(*pa->last_rtt(b.local_id()), 0);
    EXPECT_LT(*pa->last_rtt(b.local_id()), 1000);
    b.stop();
    // Kept after the peer left.
    ASSERT_TRUE(test_support::wait_until([&] { return a.peer_count() == 0; }));
    EXPECT_TRUE(pa->last_rtt(b.local_id()).has_value());
    // The count comes from measured pongs and not from open connections, so the peer that just
    // left is still in it.
    EXPECT_EQ(pa->alive_peer_count(), 1u);
    a.stop();
}

}  // namespace
}  // namespace libvell
