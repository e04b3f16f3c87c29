// vell-test-labels: unit threaded
#include "p2p/node/dialer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "p2p/base/socket_helpers.h"
#include "p2p/link/conn_state.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/slow_system_calls.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using std::chrono::milliseconds;
using test_support::wait_until;
constexpr auto Tcp = TransportKind::Tcp;
constexpr auto Udp = TransportKind::Udp;

TEST(DialerTest, TransportOrderTable) {
    struct Case {
        TransportKind preferred;
        bool tcp, udp;
        int delay;
        uint8_t remembered;
        std::vector<TransportKind> order;
    };
    const Case cases[] = {
        {Tcp, true, true, 1200, 0, {Tcp, Udp}}, {Tcp, true, true, 1200, 1, {Tcp, Udp}},
        {Tcp, true, true, 1200, 3, {Tcp, Udp}}, {Tcp, true, true, 1200, 2, {Udp, Tcp}},
        {Udp, true, true, 1200, 1, {Tcp, Udp}}, {Tcp, true, true, 0, 2, {Tcp}},
        {Tcp, true, false, 1200, 2, {Tcp}},     {Tcp, false, true, 0, 0, {Udp}},
        {Udp, true, false, 1200, 0, {Tcp}},     {Udp, false, false, 1200, 0, {}},
    };
    int i = 0;
    for (const Case& c : cases) {
        ReactorPool pool;
        Dialer d(pool, c.preferred, c.tcp, c.udp, c.delay, {});
        d.remember("10.0.0.1", 80, c.remembered);
        EXPECT_EQ(d.planned_order("10.0.0.1", 80), c.order) << "case " << i++;
    }
}

TEST(DialerTest, MemoryExpiresAfterSixHundredSecondsAndEvictsTheOldest) {
    int64_t now = 1'000'000'000'000;
    ReactorPool pool;
    Dialer d(pool, Tcp, true, true, 1200, {}, [&] { return now; });
    d.remember("h", 1, 2);
    d.remember("h", 0, 2);  // ignored
    d.remember("", 1, 2);   // ignored
    d.remember("h", 2, 0);  // ignored
    EXPECT_EQ(d.memory_size(), 1u);
    now += Dialer::kMemoryTtlNs;
    EXPECT_EQ(d.known_transports("h", 1), 2);
    now += 1'000'000'000;
    EXPECT_EQ(d.known_transports("h", 1), 0);

    for (int i = 0; i < 1023; ++i) {
        now += 1;
        d.remember("n" + std::to_string(i), 1, 1);
    }
    EXPECT_EQ(d.memory_size(), 1024u);
    now += 1;
    d.remember("new", 1, 1);  // drops the expired "h:1" first
    EXPECT_EQ(d.memory_size(), 1024u);
    EXPECT_EQ(d.known_transports("n0", 1), 1);
    d.remember("newer", 1, 1);  // nothing expired: the oldest, n0, goes
    EXPECT_EQ(d.memory_size(), 1024u);
    EXPECT_EQ(d.known_transports("n0", 1), 0);
    EXPECT_EQ(d.known_transports("n1", 1), 1);
}

NodeConfig loopback(bool tcp, bool udp) {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.enable_tcp = tcp;
    c.enable_udp = udp;
    c.preferred_transport = 0;
    return c;
}

struct Connected {
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point at;
    void watch(Node& n) {
        n.on_peer_connected([this](const Peer&) {
            at = std::chrono::steady_clock::now();
            done = true;
        });
    }
};

// The UDP side of a target whose TCP port swallows SYNs (a listener with a full accept queue)
// or refuses them (nothing listening).
class FallbackRace : public ::testing::Test {
  protected:
    void SetUp() override {
        port = test_support::free_tcp_port();
        NodeConfig c = loopback(false, true);
        c.listen_port = port;
        target = std::make_unique<Node>(c);
        ASSERT_TRUE(target->start());
        ASSERT_EQ(target->listen_port(), port);
        dialler = std::make_unique<Node>(loopback(true, true));
        watcher.watch(*dialler);
        ASSERT_TRUE(dialler->start());
    }
    void TearDown() override {
        for (int fd : fillers) close_socket(fd);
        close_socket(blocker);
    }
    // Accept queue of length 0 holding one connection: further SYNs are dropped.
    void drop_tcp() {
        blocker = create_tcp_server(port, 0, "127.0.0.1", AddressFamily::IPv4);
        ASSERT_GE(blocker, 0);
        for (int i = 0; i < 2; ++i) {
            int fd = tcp_connect_start("127.0.0.1", port);
            if (fd >= 0) fillers.push_back(fd);
        }
        // The first filler's connection completes into the queue; from then on SYNs are dropped.
        ASSERT_FALSE(fillers.empty());
        ASSERT_TRUE(wait_until([&] {
            pollfd p{fillers[0], POLLOUT, 0};
            return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
        }));
    }
    int64_t dial_ms() {
        const auto start = std::chrono::steady_clock::now();
        dialler->connect("127.0.0.1", port);
        EXPECT_TRUE(wait_until([&] { return watcher.done.load(); }, milliseconds(6000)));
        return std::chrono::duration_cast<milliseconds>(watcher.at - start).count();
    }

    uint16_t port = 0;
    int blocker = -1;
    std::vector<int> fillers;
    std::unique_ptr<Node> target, dialler;
    Connected watcher;
};

TEST_F(FallbackRace, DroppedTcpLetsUdpWinAfterTheDelay) {
    drop_tcp();
    const int64_t ms = dial_ms();
    EXPECT_GE(ms, 1150);
    EXPECT_LT(ms, 2500);
    EXPECT_EQ(dialler->peer_table().info(target->local_id())->transport, Udp);
    // The TCP attempt lost the race and was cancelled.
    EXPECT_TRUE(wait_until([&] { return dialler->dialer().in_flight() == 0; }));
    // The target announced UDP only, so the next dial to it starts with UDP.
    ASSERT_TRUE(
        wait_until([&] { return dialler->dialer().known_transports("127.0.0.1", port) == 2; }));
    EXPECT_EQ(dialler->dialer().planned_order("127.0.0.1", port),
              (std::vector<TransportKind>{Udp, Tcp}));
}

TEST_F(FallbackRace, RefusedTcpStartsUdpAtOnce) {
    const int64_t ms = dial_ms();
    EXPECT_LT(ms, 800);
    EXPECT_EQ(dialler->peer_table().info(target->local_id())->transport, Udp);
}

TEST(DialerNodeTest, UnreachableTargetIsReportedOnce) {
    Node a(loopback(true, false));
    std::mutex m;
    std::vector<Address> failed;
    a.on_dial_failed([&](const Address& addr) {
        std::lock_guard lock(m);
        failed.push_back(addr);
    });
    ASSERT_TRUE(a.start());
    const uint16_t dead = test_support::free_tcp_port();
    a.connect("127.0.0.1", dead);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return !failed.empty();
    }));
    ASSERT_TRUE(wait_until([&] { return a.dialer().in_flight() == 0; }));
    std::lock_guard lock(m);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], Address("127.0.0.1", dead));
    EXPECT_EQ(a.dialer().in_flight(), 0u);
}

TEST(DialerNodeTest, DialAfterStopDoesNothing) {
    Node a(loopback(true, true));
    std::atomic<int> failures{0};
    a.on_dial_failed([&](const Address&) { ++failures; });
    ASSERT_TRUE(a.start());
    a.stop();
    a.connect("127.0.0.1", 9);
    EXPECT_EQ(a.dialer().in_flight(), 0u);
    EXPECT_EQ(failures.load(), 0);
}

// Host names are looked up on the blocking pool, never on the reactor that carries the node's
// connections. The name server takes 3 s an answer here: messages between two connected nodes
// keep coming every 20 ms while eight dials by name wait for it, one lookup at a time, and
// stopping the node during a lookup leaves nothing behind (the waiting lookups never start, the
// one under way is not reported).
TEST(DialerNodeTest, ASlowNameServerNeverHoldsUpTheConnectionsOfTheDiallingReactor) {
    NodeConfig config = loopback(true, true);
    config.reactor_count = 1;
    Node a(config), b(config);
    std::mutex m;
    Nanos last = 0, longest = 0;
    int arrived = 0;
    a.router().on_channel("beat", [&](const Peer&, ByteView) {
        std::lock_guard lock(m);
        const Nanos t = monotonic_ns();
        if (last != 0) longest = std::max(longest, t - last);
        last = t;
        ++arrived;
    });
    std::atomic<int> given_up{0};
    a.on_dial_given_up([&](const std::string&, uint16_t, CloseReason) { ++given_up; });
    Connected linked;
    linked.watch(b);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    b.connect("127.0.0.1", a.listen_port());
    ASSERT_TRUE(wait_until([&] { return linked.done.load() && a.peer_count() == 1; }));

    // B beats every 20 ms from its own reactor's timer.
    EventLoop& loop = *b.services().find<EventLoop>();
    auto beating = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> beat = [&, beating] {
        if (!*beating) return;
        (void)b.send(a.local_id(), "beat", ByteView());
        loop.schedule(from_ms(20), beat);
    };
    loop.post(beat);
    auto beats = [&] {
        std::lock_guard lock(m);
        return arrived;
    };
    ASSERT_TRUE(wait_until([&] { return beats() >= 3; }));

    testing::lookup_delay_ms = 3000;
    const int lookups_before = testing::lookups_started.load();
    const int on_reactor_before = test_support::calls_on_reactors.load();
    auto lookups = [&] { return testing::lookups_started.load() - lookups_before; };
    testing::lookups_at_once = 0;
    {
        std::lock_guard lock(m);
        longest = 0;
    }
    for (int i = 0; i < 8; ++i) a.connect("peer" + std::to_string(i) + ".unresolvable.test", 4000);
    // Beats arrive all through the first lookup, which fails the first dial. A reactor that
    // waited for it would hold every beat for the whole 3 s; half of that is more than a loaded
    // machine delays one, and less than the name server would.
    ASSERT_TRUE(wait_until([&] { return given_up.load() == 1; }, milliseconds(15000)));
    {
        std::lock_guard lock(m);
        EXPECT_LT(longest, from_ms(3000) / 2) << "the reactor waited for the name server";
    }
    EXPECT_EQ(test_support::calls_on_reactors.load(), on_reactor_before)
        << "a lookup ran on a reactor";

    // Stop while the second lookup has just begun, 3 s before it can answer.
    ASSERT_TRUE(wait_until([&] { return lookups() >= 2; }, milliseconds(15000)));
    *beating = false;
    b.stop();
    a.stop();  // waits for the lookup under way; drops those waiting
    testing::lookup_delay_ms = 0;
    EXPECT_EQ(lookups(), 2) << "a waiting lookup started after the stop";
    EXPECT_EQ(testing::lookups_at_once.load(), 1) << "one lookup at a time holds a worker";
    EXPECT_EQ(given_up.load(), 1) << "the stopped node reported the lookup under way";
    EXPECT_EQ(a.dialer().in_flight(), 0u);
}

// A name that resolves is dialled at its addresses and keeps its name on the connection; one
// that does not is the dial's failure, told to the caller and not to the console.
TEST(DialerNodeTest, NamesAreDialledOrFailTheDialQuietly) {
    testing::LogCapture log(WARN);
    Node a(loopback(true, true)), b(loopback(true, true));
    std::mutex m;
    std::vector<std::string> given_up;
    a.on_dial_given_up([&](const std::string& host, uint16_t, CloseReason reason) {
        std::lock_guard lock(m);
        given_up.push_back(host + " " + to_string(reason));
    });
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    testing::lookup_delay_ms = 50;
    a.connect("b.loopback.test", b.listen_port());
    a.connect("typo.unresolvable.test", b.listen_port());
    ASSERT_TRUE(wait_until([&] { return a.peer_count() == 1; }));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(m);
        return !given_up.empty();
    }));
    testing::lookup_delay_ms = 0;
    const std::vector<PeerInfo> peers = a.peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].dial_host, "b.loopback.test");
    std::lock_guard lock(m);
    EXPECT_EQ(given_up,
              (std::vector<std::string>{"typo.unresolvable.test " +
                                        std::string(to_string(CloseReason::ConnectFailed))}));
    EXPECT_EQ(log.text(), "") << "nothing at the default level";
}

}  // namespace
}  // namespace libvell
