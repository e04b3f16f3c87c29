// vell-test-labels: unit threaded
#include "p2p/node/node.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/socket_helpers.h"
#include "p2p/link/conn_state.h"
#include "p2p/node/message_json.h"
#include "p2p/tests/support/noise_peer.h"
#include "p2p/tests/support/test_support.h"
#include "test_support/gtest/eventually.h"

namespace libvell {
namespace {

using test_support::eventually;
using test_support::wait_until;

// Binds to loopback and leaves the network monitor off, so address changes on the host cannot
// disturb a test. `data_dir` is not set either, and tests that need persistence, the monitor or a
// single transport change their own copy.
NodeConfig loopback_config() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.preferred_transport = 0;
    return c;
}

// Records every peer event of one node.
struct Events {
    // Guards the three lists, which the node's callbacks fill while the test thread polls them.
    // Tests index a list directly only after a count has shown that the expected entry is there.
    std::mutex mutex;
    std::vector<PeerId> connected;
    std::vector<std::pair<PeerId, CloseReason>> disconnected;
    std::vector<std::string> channel;

    // Called before `start()` in these tests, so that no early event is missed.
    void watch(Node& node) {
        node.on_peer_connected([this](const Peer& p) {
            std::lock_guard lock(mutex);
            connected.push_back(p.id);
        });
        node.on_peer_disconnected([this](const PeerId& id, CloseReason r) {
            std::lock_guard lock(mutex);
            disconnected.emplace_back(id, r);
        });
        node.router().on_channel("chat", [this](const Peer&, ByteView b) {
            std::lock_guard lock(mutex);
            // Copies the bytes into a string, since the view belongs to the message being
            // dispatched.
            channel.emplace_back(reinterpret_cast<const char*>(b.data), b.size);
        });
    }
    size_t connected_count() {
        std::lock_guard lock(mutex);
        return connected.size();
    }
    size_t disconnected_count() {
        std::lock_guard lock(mutex);
        return disconnected.size();
    }
};

TEST(NodeTest, TwoNodesConnectExchangeIdentifyAndMessagesOverTcp) {
    Node a(loopback_config()), b(loopback_config());
    Events ea, eb;
    ea.watch(a);
    eb.watch(b);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    EXPECT_NE(a.listen_port(), 0);
    EXPECT_EQ(a.transports(), 3);
    // Starting a node that already runs is refused and leaves the running one as it is, as the
    // rest of the test goes on using it.
    EXPECT_FALSE(a.start());

    a.connect("127.0.0.1", b.listen_port());
    // The two nodes report the connection independently, so one side's event says nothing about
    // the other's and both are awaited.
    ASSERT_TRUE(wait_until([&] { return ea.connected_count() == 1 && eb.connected_count() == 1; }));
    EXPECT_EQ(ea.connected[0], b.local_id());
    EXPECT_EQ(eb.connected[0], a.local_id());

    // Identify: each side learns the other's transports and listen address.
    ASSERT_TRUE(eventually("a knows b's transports and addresses", [&] {
        auto info = a.peer_table().info(b.local_id());
        return info && info->transports == 3 && !info->addresses.empty();
    }));
    std::optional<PeerInfo> info = a.peer_table().info(b.local_id());
    EXPECT_EQ(info->role, ConnRole::Outbound);
    EXPECT_EQ(info->transport, TransportKind::Tcp);
    // Stops the test before `[0]` would index an empty list.
    ASSERT_FALSE(info->addresses.empty());
    EXPECT_EQ(info->addresses[0], Address("127.0.0.1", b.listen_port()));
    // The dialer files what it learned under the address that was dialled, so a later dial to that
    // address can look up the transports without knowing the peer's id.
    EXPECT_EQ(a.dialer().known_transports("127.0.0.1", b.listen_port()), 3);
    ASSERT_TRUE(eventually("b knows a's transports and addresses", [&] {
        auto info = b.peer_table().info(a.local_id());
        return info && info->transports == 3 && !info->addresses.empty();
    }));
    // b learns a's listen address from where a connects from plus a's announced port.
    std::optional<PeerInfo> back = b.peer_table().info(a.local_id());
    ASSERT_FALSE(back->addresses.empty());
    EXPECT_EQ(back->addresses[0], Address("127.0.0.1", a.listen_port()));
    // Both listen, so both record how the other sees them (TCP: port replaced by their own).
    ASSERT_TRUE(wait_until([&] { return !a.observed_addresses().empty(); }));
    EXPECT_EQ(a.observed_addresses()[0], Address("127.0.0.1", a.listen_port()));

    const std::string text = "hello";
    EXPECT_TRUE(a.send(b.local_id(), "chat",
                       ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(eb.mutex);
        return eb.channel.size() == 1;
    }));
    EXPECT_EQ(eb.channel[0], "hello");
    EXPECT_TRUE(a.peer_writable(b.local_id()));

    // A stranger gets nothing queued.
    PeerId stranger;
    stranger.bytes.fill(7);
    // For an id outside the peer table, false means that nothing was sent. For a connected peer
    // false can also mean "queued, but pause", as the low-water test below shows.
    EXPECT_FALSE(a.send(stranger, "chat", ByteView()));
    EXPECT_FALSE(a.peer_writable(stranger));

    // Stopping with a peer reports it with ReactorShutdown; the other side sees the close.
    a.stop();
    // Checked without waiting: `stop()` has reported the disconnect by the time it returns. The
    // other node only notices the closed connection, so its event is awaited.
    ASSERT_EQ(ea.disconnected_count(), 1u);
    EXPECT_EQ(ea.disconnected[0].second, CloseReason::ReactorShutdown);
    ASSERT_TRUE(wait_until([&] { return eb.disconnected_count() == 1; }));
    EXPECT_EQ(b.peer_count(), 0u);
    EXPECT_EQ(a.transports(), 0);
    a.stop();  // no effect
}

TEST(NodeTest, DialOnlyNodeAnnouncesNoListenerAndStillConnects) {
    NodeConfig dial_only = loopback_config();
    dial_only.enable_listen = false;
    Node a(dial_only), b(loopback_config());
    std::atomic<int> chats{0};
    b.router().on_channel("chat", [&](const Peer&, ByteView) { ++chats; });
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    EXPECT_EQ(a.listen_port(), 0);
    EXPECT_EQ(a.transports(), 0);
    EXPECT_TRUE(a.advertised_addresses().empty());
    a.connect("127.0.0.1", b.listen_port());
    ASSERT_TRUE(wait_until([&] { return b.peer_count() == 1 && a.peer_count() == 1; }));
    // a learns b's transports; b learns nothing about a (transports 0, listen port 0).
    ASSERT_TRUE(wait_until([&] { return a.peer_table().info(b.local_id())->transports == 3; }));
    // a's one connection carries its identify before this message: once b has the message, b has
    // read what a announced.
    ASSERT_TRUE(a.send(b.local_id(), "chat", ByteView()));
    ASSERT_TRUE(wait_until([&] { return chats.load() == 1; }));
    std::optional<PeerInfo> info = b.peer_table().info(a.local_id());
    EXPECT_EQ(info->transports, 0);
    EXPECT_TRUE(info->addresses.empty());
    // a does not listen, so it records no observed address.
    EXPECT_TRUE(a.observed_addresses().empty());
}

TEST(NodeTest, SimultaneousDialsKeepTheConnectionDialledByTheLowerId) {
    // Each round makes new nodes with fresh ids, so either node can turn out to be the lower one,
    // and the two dials can overlap differently.
    for (int round = 0; round < 3; ++round) {
        NodeConfig c = loopback_config();
        // Leaves TCP as the one transport, so each `connect` stands for a single competing
        // connection.
        c.enable_udp = false;
        Node a(c), b(c);
        Events ea, eb;
        ea.watch(a);
        eb.watch(b);
        ASSERT_TRUE(a.start());
        ASSERT_TRUE(b.start());
        a.connect("127.0.0.1", b.listen_port());
        b.connect("127.0.0.1", a.listen_port());
        // Not enough alone: a count of 1 also holds while the connection that is going to lose is
        // still the one in the table. The wait on the roles below settles that.
        ASSERT_TRUE(wait_until([&] { return a.peer_count() == 1 && b.peer_count() == 1; }));
        // Both nodes compare the same two ids, so they agree on which connection to keep without
        // exchanging anything more.
        Node& lower = a.local_id() < b.local_id() ? a : b;
        Node& higher = a.local_id() < b.local_id() ? b : a;
        // Both dials have ended, the surviving connection is the lower id's outbound one, and
        // each node has reported it (the event reaches the bus after the peer table has it).
        ASSERT_TRUE(wait_until([&] {
            return a.dialer().in_flight() == 0 && b.dialer().in_flight() == 0 &&
                   lower.peer_table().info(higher.local_id())->role == ConnRole::Outbound &&
                   higher.peer_table().info(lower.local_id())->role == ConnRole::Inbound &&
                   ea.connected_count() >= 1 && eb.connected_count() >= 1;
        }));
        EXPECT_EQ(lower.peer_table().info(higher.local_id())->role, ConnRole::Outbound);
        EXPECT_EQ(higher.peer_table().info(lower.local_id())->role, ConnRole::Inbound);
        // The loser closes silently: one connected event each, no disconnect.
        EXPECT_EQ(ea.connected_count(), 1u);
        EXPECT_EQ(eb.connected_count(), 1u);
        EXPECT_EQ(ea.disconnected_count(), 0u);
        EXPECT_EQ(eb.disconnected_count(), 0u);
        // The surviving route carries messages.
        const uint8_t byte = 'x';
        a.send(b.local_id(), "chat", ByteView(&byte, 1));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(eb.mutex);
            return eb.channel.size() == 1;
        }));
        a.stop();
        b.stop();
    }
}

TEST(NodeTest, InboundPeerLimitAdmitsOnlyTheFirstPeer) {
    NodeConfig limited = loopback_config();
    limited.max_peers = 1;
    Node hub(limited), p1(loopback_config()), p2(loopback_config());
    ASSERT_TRUE(hub.start());
    ASSERT_TRUE(p1.start());
    ASSERT_TRUE(p2.start());
    p1.connect("127.0.0.1", hub.listen_port());
    // The first peer must be in the table before the second dials, or either of them could take
    // the single place.
    ASSERT_TRUE(wait_until([&] { return hub.peer_count() == 1; }));
    p2.connect("127.0.0.1", hub.listen_port());
    // The dial counter falling to 0 marks the end of the attempt, so the zero peer count below is
    // a final result and not a dial still under way.
    ASSERT_TRUE(wait_until([&] { return p2.dialer().in_flight() == 0; }));  // refused
    EXPECT_EQ(hub.peer_count(), 1u);
    EXPECT_TRUE(hub.peer_table().contains(p1.local_id()));
    EXPECT_EQ(p2.peer_count(), 0u);
    // Raising the limit admits the next one.
    hub.set_peer_limit(2);
    p2.connect("127.0.0.1", hub.listen_port());
    ASSERT_TRUE(wait_until([&] { return hub.peer_count() == 2; }));
}

// A full table makes room for a newcomer by closing the inbound peer idle the longest, once it
// has been idle for the limit; one that sent a message lately, or is held, stays.
TEST(NodeTest, AFullTableClosesTheLongestIdlePeerForANewcomerOnAVirtualClock) {
    constexpr Nanos kSecond = 1'000'000'000;
    // The hub reads its time from here, so a minute of idleness passes by assignment. It is atomic
    // because the node's threads read it while the test moves it.
    std::atomic<Nanos> now{0};
    NodeConfig config = loopback_config();
    config.max_peers = 3;
    // The times below are chosen around a limit of 60 seconds; if the default changed, this would
    // say so before the later steps failed for less obvious reasons.
    ASSERT_EQ(config.idle_peer_ms, 60000u);
    Node hub(config, [&] { return now.load(); });
    std::atomic<int> messages{0};
    hub.on_message(MessageType::PubSub, [&](const Peer&, ByteView) { ++messages; });
    ASSERT_TRUE(hub.start());
    testing::NoisePeer busy, idle, held;
    ASSERT_TRUE(busy.connect("127.0.0.2", hub.listen_port()));
    ASSERT_TRUE(idle.connect("127.0.0.3", hub.listen_port()));
    ASSERT_TRUE(held.connect("127.0.0.4", hub.listen_port()));
    ASSERT_TRUE(wait_until([&] { return hub.peer_count() == 3; }));
    // Protects this peer from being closed for idleness, however long it stays silent, until the
    // hold is lifted.
    hub.hold_peer(held.id(), true);

    testing::NoisePeer early;  // nobody has been idle for a minute yet
    // Refusal may show in two ways: the connection attempt fails, or it succeeds and the hub
    // closes it soon after. Both are accepted.
    if (early.connect("127.0.0.5", hub.listen_port())) {
        EXPECT_TRUE(early.closed_by_node(10000));
    }
    EXPECT_FALSE(hub.peer_table().contains(early.id()));
    now = 30 * kSecond;
    ASSERT_TRUE(busy.send_message(static_cast<uint8_t>(MessageType::PubSub), {'x'}));
    // The message has to be handled while the clock still says 30 s, as that moment becomes the
    // start of this peer's idle time.
    ASSERT_TRUE(wait_until([&] { return messages.load() == 1; }));

    // At 61 s, `busy` has been idle for 61 - 30 = 31 s, and the other two for 61 s. With `held`
    // exempt, `idle` is the one that may go.
    now = 61 * kSecond;  // idle and held are past the limit; held is held
    testing::NoisePeer fresh;
    ASSERT_TRUE(fresh.connect("127.0.0.6", hub.listen_port()));
    EXPECT_TRUE(idle.closed_by_node(10000));
    // The count is back at 3 with the newcomer in it: one peer was swapped for another and the
    // table did not grow past its limit.
    ASSERT_TRUE(
        wait_until([&] { return hub.peer_table().contains(fresh.id()) && hub.peer_count() == 3; }));
    EXPECT_TRUE(hub.peer_table().contains(busy.id()));
    EXPECT_TRUE(hub.peer_table().contains(held.id()));

    // Let go, the held peer is the one idle the longest.
    hub.hold_peer(held.id(), false);
    // At 92 s, `held` has been idle for 92 s, `busy` for 62 s and `fresh` for 31 s. Two are past
    // the limit, so this step checks that the longest idle one is picked. It also shows that being
    // held did not restart the idle time, or `held` would now count just 31 s.
    now = 92 * kSecond;
    testing::NoisePeer later;
    ASSERT_TRUE(later.connect("127.0.0.7", hub.listen_port()));
    EXPECT_TRUE(held.closed_by_node(10000));
    ASSERT_TRUE(wait_until([&] { return hub.peer_table().contains(later.id()); }));
    // Also past the limit, yet it stays: one newcomer needs one place, so one peer is closed.
    EXPECT_TRUE(hub.peer_table().contains(busy.id()));
    EXPECT_TRUE(hub.peer_table().contains(fresh.id()));
    hub.stop();
}

TEST(NodeTest, SelfDialIsClosedWithoutEvents) {
    Node a(loopback_config());
    Events ea;
    ea.watch(a);
    ASSERT_TRUE(a.start());
    a.connect("127.0.0.1", a.listen_port());
    // Waits for the dial to end, since the node can recognise its own id only after the two ends
    // have exchanged theirs.
    ASSERT_TRUE(wait_until([&] { return a.dialer().in_flight() == 0; }));
    EXPECT_EQ(a.peer_count(), 0u);
    EXPECT_EQ(ea.connected_count(), 0u);
    EXPECT_EQ(ea.disconnected_count(), 0u);
}

TEST(NodeTest, ListenPortSearchMovesPastATakenPort) {
    const uint16_t port = test_support::free_tcp_port();
    // A real listening socket keeps the port taken while the node starts, so the node's bind to
    // that port fails and it has to try others.
    const int blocker = create_tcp_server(port, 1, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(blocker, 0);
    NodeConfig c = loopback_config();
    c.listen_port = port;
    Node a(c);
    ASSERT_TRUE(a.start());
    // The next port up, unless another program on this machine took that one meanwhile: then a
    // later one, but never the taken one.
    EXPECT_GT(a.listen_port(), port);
    // Bounds the search: the node may go up from the configured port, but by fewer than 64 places.
    EXPECT_LT(a.listen_port(), port + 64);
    EXPECT_EQ(a.transports(), 3);
    a.stop();
    // The blocker is a bare descriptor that no object owns, so it is closed by hand.
    close_socket(blocker);
}

TEST(NodeTest, ListenerFailureLeavesTheNodeStopped) {
    NodeConfig c = loopback_config();
    c.bind_address = "192.0.2.1";  // not a local address: bind fails with EADDRNOTAVAIL at once
    Node a(c);
    // A failed bind must not leave the node half started, so it reports neither running nor any
    // transport.
    EXPECT_FALSE(a.start());
    EXPECT_FALSE(a.running());
    EXPECT_EQ(a.transports(), 0);
}

// Counts lifecycle calls. The counters are atomic because connection events arrive on the node's
// threads while the test thread reads.
class CountingSubsystem : public Subsystem {
  public:
    void attach(NodeContext& ctx) override {
        ++attaches;
        // Subscribing in `attach` is what exposes a repeated attach: a second one would add a
        // second callback, and each later connection would count twice.
        ctx.network->on_peer_connected([this](const Peer&) { ++connects; });
    }
    void start() override { ++starts; }
    void stop() override { ++stops; }
    std::atomic<int> attaches{0}, starts{0}, stops{0}, connects{0};
};

TEST(NodeTest, RestartAttachesSubsystemsOnceAndHandlersRunOnce) {
    Node a(loopback_config()), b(loopback_config());
    // The node takes ownership and hands back a plain pointer for the test to look through, usable
    // as long as the node lives.
    CountingSubsystem* counter = a.add_subsystem(std::make_unique<CountingSubsystem>());
    MessageJson* json = a.add_subsystem(std::make_unique<MessageJson>());
    MessageJson* json_b = b.add_subsystem(std::make_unique<MessageJson>());
    std::atomic<int> received{0};
    // Registered once, before the first start, and expected to work again after the restart.
    json->on("ping", [&](const PeerId&, const Json&) { ++received; });
    ASSERT_TRUE(b.start());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(a.start());
        a.connect("127.0.0.1", b.listen_port());
        ASSERT_TRUE(wait_until([&] { return b.peer_count() == 1 && a.peer_count() == 1; }));
        json_b->send(a.local_id(), "ping", Json(round));
        // One more message per round. A handler registered twice by the restart would push the
        // total past 2, which is checked at the end.
        ASSERT_TRUE(wait_until([&] { return received.load() == round + 1; }));
        a.stop();
        // b must have dropped the old connection first; otherwise the next round's wait for one
        // peer could be met by the connection that is going away.
        ASSERT_TRUE(wait_until([&] { return b.peer_count() == 0; }));
    }
    // a is stopped: its reactors are joined, nothing more can arrive.
    EXPECT_EQ(received.load(), 2);
    EXPECT_EQ(counter->attaches.load(), 1);
    EXPECT_EQ(counter->starts.load(), 2);
    EXPECT_EQ(counter->stops.load(), 2);
    // One per round. With a second attach the second round would add two, giving 3.
    EXPECT_EQ(counter->connects.load(), 2);
    EXPECT_EQ(a.json(), json);
}

TEST(NodeTest, NetworkMonitorRunsAndStopsWithTheNode) {
    NodeConfig c = loopback_config();
    c.network_monitor = true;
    Node a(c);
    ASSERT_TRUE(a.start());
    // Read straight after `start()` with no wait, so the first address list is in place before
    // `start()` returns.
    EXPECT_FALSE(a.advertised_addresses().empty());
    a.stop();
    // The second start checks that a monitor which was stopped can be started again with its node.
    ASSERT_TRUE(a.start());
    a.stop();
}

TEST(NodeTest, IdentifyNeverReachesTypeHandlersAndUnknownFramesKeepTheConnection) {
    Node a(loopback_config()), b(loopback_config());
    std::atomic<int> identify_seen{0}, pings{0};
    b.on_message(MessageType::Identify, [&](const Peer&, ByteView) { ++identify_seen; });
    b.on_message(MessageType::Ping, [&](const Peer&, ByteView) { ++pings; });
    // True although the node is not started and has no peers: a broadcast that reaches nobody is
    // not a failure.
    EXPECT_TRUE(a.broadcast("chat", ByteView()));  // nobody connected yet
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    a.connect("127.0.0.1", b.listen_port());
    ASSERT_TRUE(wait_until([&] { return a.peer_count() == 1 && b.peer_count() == 1; }));
    const uint8_t x = 1;
    a.send(b.local_id(), MessageType::HolePunch, ByteView(&x, 1));  // nobody handles type 9
    // Sent after the unhandled frame on the same connection, so its arrival proves that b read
    // that frame and kept the connection open.
    a.send(b.local_id(), MessageType::Ping, ByteView(&x, 1));
    ASSERT_TRUE(wait_until([&] { return pings.load() == 1; }));
    // Meaningful without a wait: identify travels ahead of other messages on the connection, so b
    // had already read it when the ping came.
    EXPECT_EQ(identify_seen.load(), 0);
    EXPECT_EQ(b.peer_count(), 1u);
    EXPECT_TRUE(a.broadcast(MessageType::Ping, ByteView(&x, 1)));
    ASSERT_TRUE(wait_until([&] { return pings.load() == 2; }));
}

TEST(NodeTest, DirectDialsAndCircuitsRefuseWhatTheyCannotCarry) {
    NodeConfig tcp_only = loopback_config();
    tcp_only.enable_udp = false;
    Node a(tcp_only);
    NodeConfig udp_only = loopback_config();
    udp_only.enable_tcp = false;
    Node b(udp_only);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // These refusals are decided at the call: a transport the node has switched off, port 0, a
    // relay passed as a direct dial, and a circuit with no link behind it. False means that no
    // attempt was begun.
    EXPECT_FALSE(a.dial_direct(Address("127.0.0.1", 9), TransportKind::Udp, DialProfile{}));
    EXPECT_FALSE(b.dial_direct(Address("127.0.0.1", 9), TransportKind::Tcp, DialProfile{}));
    EXPECT_FALSE(a.dial_direct(Address("127.0.0.1", 0), TransportKind::Tcp, DialProfile{}));
    EXPECT_FALSE(a.dial_direct(Address("127.0.0.1", 9), TransportKind::Relay, DialProfile{}));
    EXPECT_FALSE(a.adopt_circuit(b.local_id(), nullptr, ConnRole::Outbound, true));
    // The node offers itself as the dial service, so subsystems can ask for dials through the
    // registry without knowing the `Node` type.
    EXPECT_EQ(a.services().find<DialService>(), static_cast<DialService*>(&a));
    EXPECT_EQ(a.services().find<ExternalAddressService>(), &a.nat_status());
    // A direct UDP dial reaches the UDP-only node.
    NodeConfig both = loopback_config();
    Node c(both);
    ASSERT_TRUE(c.start());
    EXPECT_TRUE(
        c.dial_direct(Address("127.0.0.1", b.listen_port()), TransportKind::Udp, DialProfile{}));
    ASSERT_TRUE(wait_until([&] { return c.peer_count() == 1; }));
    EXPECT_EQ(c.peer_table().info(b.local_id())->transport, TransportKind::Udp);
    // Over UDP the observed endpoint carries its port and feeds the NAT status.
    ASSERT_TRUE(wait_until([&] { return c.nat_status().observation_count() == 1; }));
    // The endpoint b saw equals c's listening port, so the UDP dial left from the socket c listens
    // on. That makes the observed port usable as an address for others, unlike the passing source
    // port of a TCP dial.
    EXPECT_EQ(c.nat_status().external_udp_endpoints()[0], Address("127.0.0.1", c.listen_port()));
}

TEST(NodeTest, SendsPastTheLowWaterMarkAskToPauseAndAreStillDelivered) {
    NodeConfig c = loopback_config();
    // The mark is a quarter of the limit, 65536 / 4 = 16384 bytes, and is asserted below because
    // the message sizes depend on it.
    c.send_queue_limit = 64 * 1024;  // low-water mark 16 KiB
    Node a(c), b(loopback_config());
    std::atomic<int> writable{0};
    std::atomic<size_t> received{0};
    a.on_peer_writable([&](const Peer& p) {
        EXPECT_EQ(p.id, b.local_id());
        ++writable;
    });
    b.router().on_channel("bulk", [&](const Peer&, ByteView bytes) { received += bytes.size; });
    EXPECT_EQ(a.send_low_water(), 16u * 1024);
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    a.connect("127.0.0.1", b.listen_port());
    ASSERT_TRUE(wait_until([&] { return a.peer_count() == 1; }));
    // 1000 bytes stay below the mark of 16384, while 20480 exceed it on their own yet fit well
    // within the limit of 65536. So the second send can ask for a pause without anything being
    // dropped.
    const std::vector<uint8_t> small(1000, 1), big(20 * 1024, 2);
    EXPECT_TRUE(a.send(b.local_id(), "bulk", ByteView(small)));
    // False here is a request to hold back and not a loss: the bytes are queued and counted on
    // arrival in the next line.
    EXPECT_FALSE(a.send(b.local_id(), "bulk", ByteView(big)));
    ASSERT_TRUE(wait_until([&] { return received.load() == small.size() + big.size(); }));
    // The callback tells the sender that the queue has drained and it may go on. At least one call
    // is asked for, since how often the queue crosses the mark depends on timing.
    ASSERT_TRUE(wait_until([&] { return writable.load() >= 1; }));
    EXPECT_TRUE(a.peer_writable(b.local_id()));
}

TEST(NodeTest, PersistentIdentitySurvivesANewNode) {
    test_support::TempDir tmp;
    NodeConfig c = loopback_config();
    c.data_dir = tmp.file("node");
    PeerId first;
    {
        // The node is not started: its identity is loaded or created in the constructor. The block
        // ends its life before a second node opens the same folder.
        Node a(c);
        first = a.local_id();
        EXPECT_EQ(a.identity_source(), IdentitySource::Created);
    }
    Node again(c);
    EXPECT_EQ(again.local_id(), first);
    EXPECT_EQ(again.identity_source(), IdentitySource::Loaded);
    c.data_dir.clear();
    // Without a folder the two nodes have nothing to share, so their ids differ.
    EXPECT_NE(Node(c).local_id(), Node(c).local_id());
}

TEST(NodeTest, NetworkChangeRebuildsAddressesResetsNatAndNotifiesSubsystems) {
    NodeConfig c = loopback_config();
    c.network_monitor = true;
    Node a(c);
    // Guards `current` and `seen`, as the address source and the event handler run while the test
    // thread changes or reads them.
    std::mutex mutex;
    std::vector<std::string> current = {"127.0.0.1"}, seen;
    std::atomic<int> changes{0};
    // Replaces the host's real addresses with a list the test controls. Without the routing socket
    // a change is found by polling, here within about 20 ms, and reported after a 10 ms debounce.
    NetworkMonitor::Options options;
    options.debounce = std::chrono::milliseconds(10);
    options.polling_period = std::chrono::milliseconds(20);
    options.use_routing_socket = false;
    options.address_source = [&] {
        std::lock_guard lock(mutex);
        return current;
    };
    // Set before `start()`, which is when the monitor begins to run.
    a.set_network_monitor_options(options);
    a.events().on<NetworkChanged>([&](const NetworkChanged& e) {
        std::lock_guard lock(mutex);
        seen = e.addresses;
        ++changes;
    });
    ASSERT_TRUE(a.start());
    PeerId reporter;
    reporter.bytes.fill(3);
    // Plants one observation, so the count of 0 further down shows a reset and not a status that
    // was empty all along.
    a.nat_status().record_udp_observation(reporter, Address("203.0.113.1", 5000), false);
    {
        std::lock_guard lock(mutex);
        current = {"127.0.0.1", "0.0.0.0", "10.9.8.7"};
    }
    ASSERT_TRUE(wait_until([&] { return changes.load() == 1; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"0.0.0.0", "10.9.8.7", "127.0.0.1"}));
    }
    EXPECT_EQ(a.advertised_addresses(),
              (std::vector<Address>{Address("10.9.8.7", a.listen_port()),
                                    Address("127.0.0.1", a.listen_port())}));
    EXPECT_EQ(a.nat_status().observation_count(), 0u);
    a.stop();
}

TEST(NodeTest, SubsystemsHearANetworkChangeWhileEveryPoolWorkerIsBusy) {
    using Clock = std::chrono::steady_clock;
    NodeConfig c = loopback_config();
    c.network_monitor = true;
    Node a(c);
    std::mutex mutex;
    std::vector<std::string> current = {"127.0.0.1"};
    // The time the new list was first handed out and the time the handler heard of it. Their
    // difference leaves out the polling delay, which is not what this test measures.
    std::optional<Clock::time_point> read_at, heard_at;
    NetworkMonitor::Options options;
    options.debounce = std::chrono::milliseconds(10);
    options.polling_period = std::chrono::milliseconds(20);
    options.use_routing_socket = false;
    options.address_source = [&] {
        std::lock_guard lock(mutex);
        // Keeps the first reading that contains the second address; later polls must not move the
        // starting point.
        if (current.size() > 1 && !read_at) read_at = Clock::now();
        return current;
    };
    a.set_network_monitor_options(options);
    a.events().on<NetworkChanged>([&](const NetworkChanged&) {
        std::lock_guard lock(mutex);
        heard_at = Clock::now();
    });
    ASSERT_TRUE(a.start());
    // Both workers held by jobs that take 5 s unless let go.
    std::promise<void> release;
    // A shared future can be copied into each job, so one `set_value` lets them all go.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    for (size_t i = 0; i < a.blocking_pool().max_threads(); ++i)
        ASSERT_TRUE(a.blocking_pool().submit([&holding, released] {
            ++holding;
            // The time limit lets the jobs end by themselves if an assertion leaves the test
            // before the release.
            released.wait_for(std::chrono::seconds(5));
        }));
    // Both workers must be inside their jobs before the addresses change, or a free one could
    // carry the event and hide a dependence on the pool.
    ASSERT_TRUE(wait_until([&] { return holding.load() == 2; }));
    {
        std::lock_guard lock(mutex);
        current = {"127.0.0.1", "10.9.8.7"};
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return heard_at.has_value();
    }));
    // Frees the workers before `stop()`, so stopping need not sit out the rest of their 5 seconds.
    release.set_value();
    a.stop();
    // The debounce takes 10 ms of this. A notice queued behind the busy workers would come seconds
    // later, far outside the bound. The times are read without the lock because the node has
    // stopped.
    EXPECT_LT(*heard_at - *read_at, std::chrono::milliseconds(100));
}

TEST(NodeTest, ReactorCountIsClampedToWhatAOneByteIndexHolds) {
    NodeConfig c = loopback_config();
    c.reactor_count = 0;
    // Zero is raised to 1, as a node needs a reactor to run on. The count is settled in the
    // constructor, so nothing has to be started.
    EXPECT_EQ(Node(c).reactor_count(), 1u);
    c.reactor_count = 300;
    // One byte numbers the reactors 0 to 255, which makes 256 the most it can tell apart, so 300
    // is cut down to that.
    EXPECT_EQ(Node(c).reactor_count(), 256u);
}

}  // namespace
}  // namespace libvell
