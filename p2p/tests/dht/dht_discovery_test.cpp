// vell-test-labels: unit threaded
// The discovery service on a recording network: the info-hash, which found addresses it dials,
// the pace of searches and announces, network changes and stop. Its DHT clients run on loopback
// and bootstrap through a silent loopback port; STUN answers come from a hook.
#include "p2p/dht/dht_discovery.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/udp_socket.h"
#include "p2p/crypto/sha1.h"
#include "p2p/node/node.h"
#include "p2p/node/service_ticker.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/manual_loop.h"
#include "p2p/tests/support/slow_system_calls.h"
#include "test_support/wait.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;
using testing::RecordingNetwork;

class ListeningNetwork : public RecordingNetwork {
  public:
    uint16_t listen_port() const override { return 41000; }
};

// One call of the service's request hook. The port is the listen port for an announce and 0 for a
// search; for an "external-ip" entry the text holds the address that STUN gave.
struct Request {
    std::string op;
    AddressFamily family;
    uint16_t port;
    std::string text;
    Clock::time_point at;
};

// A node's runtime on a virtual clock: a loop the test advances, its ticker, and a pool of one
// worker, so that a job submitted after the rounds runs after them.
struct VirtualRuntime {
    // The ticker is built from the loop, so the loop must be declared first. Destruction runs the
    // other way: the pool goes first, then the ticker, and the loop last.
    testing::ManualLoop loop;
    ServiceTicker ticker{loop};
    BlockingPool pool{1};

    // The registry receives plain pointers and owns nothing, so the runtime has to outlive the
    // harness that uses it. Tests therefore declare the VirtualRuntime before the Harness.
    void provide(ServiceRegistry& services) {
        services.provide<EventLoop>(&loop);
        services.provide<ServiceTicker>(&ticker);
        services.provide<BlockingPool>(&pool);
    }
    // Moves the clock on, then lets the rounds that came due finish (running what they post to
    // the loop meanwhile).
    void step(Nanos by) {
        loop.advance(by);
        // Shared with the job, so the flag still exists if the wait below gives up and this
        // function returns before the job has run.
        auto done = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(pool.submit([done] { *done = true; }));
        ASSERT_TRUE(test_support::wait_until([&] {
            // Advancing by 0 runs what is pending on the loop without moving the clock, so waiting
            // here in real time makes no further round fall due.
            loop.advance(0);
            return done->load();
        }));
        // A last pass for whatever was posted between the previous advance and the moment the flag
        // was seen set.
        loop.advance(0);
    }
};

struct Harness {
    // The context points at the three members above it, so they must be built before it. The
    // service comes last and is therefore destroyed first, while the mutex, the request list and
    // the counter its hooks write to still exist.
    ListeningNetwork net;
    EventBus events;
    ServiceRegistry services;
    NodeContext context{&net, &events, &services};
    std::mutex mutex;
    std::vector<Request> requests;
    int stun_calls = 0;
    DhtDiscovery discovery;

    // Overwrites just the fields that keep a test on IPv4 loopback and leaves the rest of the
    // given config alone. A test that wants STUN has to turn it back on afterwards, as the network
    // change test does.
    static DhtDiscovery::Config loopback(DhtDiscovery::Config c = {}) {
        c.bind_address = "127.0.0.1";
        c.enable_ipv6 = false;
        c.bootstrap_nodes = {{"127.0.0.1", 9}};
        c.use_stun = false;
        return c;
    }

    // With a runtime given, the service runs on it as on a node's; else on its own.
    explicit Harness(DhtDiscovery::Config config, VirtualRuntime* runtime = nullptr)
        : discovery(std::move(config)) {
        if (runtime != nullptr) runtime->provide(services);
        DhtDiscovery::Hooks hooks;
        // Captures the harness itself and may run on the service's own threads, hence the lock
        // here and in the readers below.
        hooks.on_request = [this](const std::string& op, AddressFamily f, uint16_t port,
                                  const std::string& text) {
            std::lock_guard lock(mutex);
            requests.push_back({op, f, port, text, Clock::now()});
        };
        hooks.stun = [this](const HostEndpoint&, int) -> std::optional<std::string> {
            std::lock_guard lock(mutex);
            ++stun_calls;
            return std::string("203.0.113.7");
        };
        // The hooks go in before attach and before any start, so even the first announce is
        // recorded.
        discovery.set_hooks_for_test(std::move(hooks));
        discovery.attach(context);
    }
    size_t count(const std::string& op) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& r : requests) n += r.op == op;
        return n;
    }
    // Returns a copy made under the lock, so a test can walk the list while the service may still
    // be adding to it.
    std::vector<Request> snapshot() {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// Copies the whole hash into the id without a bounds check, which relies on the id being at least
// as long as a SHA-1 digest, 20 bytes.
NodeId digest(const std::string& text) {
    const std::vector<uint8_t> raw =
        SHA1::hash_raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    NodeId id{};
    std::copy(raw.begin(), raw.end(), id.begin());
    return id;
}

TEST(DhtDiscovery, InfoHashIsTheSha1OfTheKeyOrOfTheProtocolId) {
    // Written-out digests are needed here because digest() uses the same SHA1 class as the
    // program: an error in that class could go unseen in the comparisons further down.
    EXPECT_EQ(node_id_to_hex(DhtDiscovery::hash_for_key("")),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(node_id_to_hex(DhtDiscovery::hash_for_key("abc")),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    struct Case {
        std::string key;
        std::string hashed;
    };
    for (const Case& c : {Case{"studio-key", "studio-key"}, Case{"", "test"}}) {
        DhtDiscovery::Config config;
        config.hash_key = c.key;
        Harness h(config);
        EXPECT_EQ(h.discovery.info_hash(), digest(c.hashed)) << "key '" << c.key << "'";
        // Attaching is enough for this: the harness never starts the service, yet its hash is set
        // and it can be found in the registry under its interface type.
        EXPECT_EQ(h.services.find<DhtService>(), static_cast<DhtService*>(&h.discovery));
    }
}

TEST(DhtDiscovery, DialFilter) {
    struct Case {
        const char* address;
        bool under_public_seeds;
        bool under_local_seeds;
    };
    const Case cases[] = {
        {"203.0.113.5:4000", true, true},   {"203.0.113.5:4000", false, false},  // dialled once
        {"203.0.113.5:4001", true, true},   {"[2001:db8::5]:4000", true, true},
        {"203.0.113.6:0", false, false},    {"0.0.0.0:4000", false, false},
        {"[::]:4000", false, false},        {"255.255.255.255:4000", false, false},
        {"224.0.0.251:5353", false, false}, {"[ff02::1]:4000", false, false},
        {"169.254.3.4:4000", false, false}, {"[fe80::1]:4000", false, false},
        {"127.0.0.1:41000", false, false},  // the node's own listen endpoint
        {"127.0.0.1:4000", false, true},    {"127.0.0.9:41000", false, true},
        {"[::1]:4000", false, true},        {"10.1.2.3:4000", false, true},
        {"172.20.0.1:4000", false, true},   {"192.168.1.5:4000", false, true},
        {"[fd00::5]:4000", false, true},
    };
    for (bool local : {false, true}) {
        DhtDiscovery::Config config;
        config.bootstrap_nodes = {{local ? "127.0.0.1" : "router.example.org", 6881}};
        // A new harness for each kind of seed, so that addresses dialled in the first pass are not
        // taken for repeats in the second.
        Harness h(config);
        for (const Case& c : cases) {
            const Address a = *Address::parse(c.address);
            // One address per call, and the dials are taken after each, so a mismatch names the
            // row that caused it.
            h.discovery.on_peers({a});
            const bool want = local ? c.under_local_seeds : c.under_public_seeds;
            EXPECT_EQ(h.net.take_dials(), want ? std::vector<Address>{a} : std::vector<Address>{})
                << c.address << (local ? " under loopback seeds" : " under public seeds");
        }
    }
}

TEST(DhtDiscovery, AFloodOfFoundAddressesIsCappedPerAnswerAndPerMinute) {
    DhtDiscovery::Config config;
    config.bootstrap_nodes = {{"router.example.org", 6881}};
    Harness h(config);
    uint32_t next = 0;
    auto batch = [&next] {
        std::vector<Address> peers;
        for (int i = 0; i < 680; ++i, ++next)
            peers.emplace_back(*IpAddress::from_bytes(std::vector<uint8_t>{
                                   198, 51, static_cast<uint8_t>(next >> 8 & 0x3f), 1}),
                               static_cast<uint16_t>(1024 + (next & 0xff)));
        return peers;
    };
    h.discovery.on_peers(batch());
    EXPECT_EQ(h.net.take_dials().size(), DhtDiscovery::kMaxDialsPerBatch);
    for (int i = 0; i < 10; ++i) h.discovery.on_peers(batch());
    // The first batch has already used part of the minute's allowance, so the ten that follow
    // share just the remainder.
    EXPECT_EQ(h.net.take_dials().size(),
              DhtDiscovery::kMaxDialsPerMinute - DhtDiscovery::kMaxDialsPerBatch);
    // Addresses dropped by a cap are not remembered as dialled: 7480 were offered, and the count
    // stops at the allowance.
    EXPECT_EQ(h.discovery.dialed_count(), DhtDiscovery::kMaxDialsPerMinute);
}

// An address at which a peer is connected is not dialled, not even when the remembered dial of
// it has expired; once the peer has left it is dialled again.
TEST(DhtDiscovery, AddressesOfConnectedPeersAreNotDialled) {
    DhtDiscovery::Config config;
    config.bootstrap_nodes = {{"router.example.org", 6881}};
    VirtualRuntime runtime;
    Harness h(config, &runtime);
    const Address listening = *Address::parse("203.0.113.5:4000"),
                  dialled = *Address::parse("203.0.113.6:4000"),
                  other = *Address::parse("203.0.113.7:4000");
    // A peer's address is known in one of two ways: the endpoint it says it listens on, or the
    // address this node dialled to reach it. One peer of each sort checks that both are honoured.
    PeerInfo inbound, outbound;
    inbound.id = RecordingNetwork::peer(1);
    inbound.listen_endpoint = listening;
    outbound.id = RecordingNetwork::peer(2);
    outbound.dialled = dialled;
    h.net.infos = {inbound, outbound};

    const std::vector<Address> found{listening, dialled, other};
    h.discovery.on_peers(found);
    EXPECT_EQ(h.net.take_dials(), std::vector<Address>{other});
    runtime.loop.advance(DhtDiscovery::kDialedExpiry);
    h.discovery.on_peers(found);
    EXPECT_EQ(h.net.take_dials(), std::vector<Address>{other}) << "expired: dialled once more";
    // Shorter than the expiry, so the address dialled just before is still remembered and must not
    // show up in the last check.
    runtime.loop.advance(from_seconds(60));
    // The inbound peer has left. Its address was never dialled, so no remembered dial holds it
    // back, while the outbound peer is still connected and stays excluded.
    h.net.infos = {outbound};
    h.discovery.on_peers(found);
    EXPECT_EQ(h.net.take_dials(), std::vector<Address>{listening});
}

TEST(DhtDiscovery, FamiliesAndTheirClients) {
    testing::LogCapture log(INFO);
    Harness h(Harness::loopback());
    h.discovery.start();
    ASSERT_TRUE(h.discovery.is_running());
    EXPECT_NE(h.discovery.dht_port(), 0);
    // The loopback config turns IPv6 off, and a family without a client reports port 0.
    EXPECT_EQ(h.discovery.dht_port_v6(), 0);
    EXPECT_NE(h.discovery.client(), nullptr);
    EXPECT_TRUE(log.has("Started (IPv4), hash key ''")) << log.text();
    h.discovery.stop();
    EXPECT_EQ(h.discovery.client(), nullptr);
    EXPECT_FALSE(h.discovery.is_running());

    // With both families off there is nothing to run, so start leaves the service stopped and logs
    // the failure.
    DhtDiscovery::Config none = Harness::loopback();
    none.enable_ipv4 = false;
    Harness off(none);
    off.discovery.start();
    EXPECT_FALSE(off.discovery.is_running());
    EXPECT_TRUE(log.has("Failed to start DHT client on any address family"));
}

// The service as a node runs it, on a virtual clock: a round every find interval, and an announce
// exactly when the announce interval has passed on the loop's clock.
TEST(DhtDiscovery, AnnouncesFirstThenSearchesAndAnnouncesAgainOnceTheIntervalHasPassed) {
    DhtDiscovery::Config config = Harness::loopback();
    config.find_interval_ms = 10000;
    config.announce_interval_ms = 90000;
    VirtualRuntime runtime;
    Harness h(config, &runtime);
    // Started and stopped as a node does, from off its loop.
    runtime.loop.call_off_loop([&] { h.discovery.start(); });
    // The first round is due at once, without the clock moving, and it announces instead of
    // searching.
    runtime.step(0);
    EXPECT_EQ(h.count("announce"), 1u);
    EXPECT_EQ(h.count("search"), 0u);
    for (int round = 1; round <= 8; ++round) runtime.step(from_seconds(10));
    EXPECT_EQ(h.count("announce"), 1u) << "80 s on";
    EXPECT_EQ(h.count("search"), 8u);
    // Brings the clock to 80 s + 9.999 s = 89.999 s, one millisecond short of both the next round
    // and the next announce.
    runtime.step(from_seconds(9) + from_ms(999));
    EXPECT_EQ(h.count("search"), 8u) << "no round before its interval";
    // At 90 s the round announces in place of searching, so the search count stays at 8 and
    // reaches 9 only with the round at 100 s.
    runtime.step(from_ms(1));
    EXPECT_EQ(h.count("announce"), 2u) << "90 s on";
    runtime.step(from_seconds(10));
    EXPECT_EQ(h.count("search"), 9u);
    runtime.loop.call_off_loop([&] { h.discovery.stop(); });
    const std::vector<Request> r = h.snapshot();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front().op, "announce");
    EXPECT_EQ(r.front().port, 41000);
    for (const Request& q : r) {
        if (q.op == "search") {
            EXPECT_EQ(q.port, 0);
        }
    }
}

TEST(DhtDiscovery, NetworkChangeProbesAndAnnouncesAtOnceAndStopEndsTheWaitAtOnce) {
    testing::LogCapture log(INFO);
    DhtDiscovery::Config config = Harness::loopback();
    config.use_stun = true;
    // With a single server listed, each probe makes one call to the STUN hook, so calls and probes
    // can be compared directly below.
    config.stun_servers = {{"127.0.0.1", 9}};
    Harness h(config);
    h.discovery.start();
    ASSERT_TRUE(test_support::wait_until([&] { return h.count("announce") == 1; }));
    // Checked without waiting, because a pass reports the external address before it announces.
    // The first entry of the snapshot further down relies on the same order.
    EXPECT_EQ(h.count("external-ip"), 1u);
    // Each change waits for its own announce before the next is emitted, so every change gets a
    // pass of its own. The totals are then one first pass plus three changes, 4 in all.
    for (int change = 1; change <= 3; ++change) {
        h.events.emit(NetworkChanged{});
        ASSERT_TRUE(test_support::wait_until(
            [&] { return h.count("announce") == static_cast<size_t>(change + 1); }));
    }
    EXPECT_EQ(h.count("external-ip"), 4u);
    EXPECT_EQ(h.stun_calls, 4);
    EXPECT_EQ(h.count("search"), 0u) << "every pass followed a change";
    EXPECT_EQ(h.snapshot()[0].text, "203.0.113.7");
    EXPECT_EQ(log.count("Network changed — re-probing STUN and re-announcing"), 3u);

    const auto before = Clock::now();
    h.discovery.stop();  // mid-wait of a 30 s pause
    // Not the pause's 30 s; a busy machine may take a while to schedule the threads that end.
    EXPECT_LT(Clock::now() - before, std::chrono::seconds(5));
}

TEST(DhtDiscovery, ARestartKeepsTheDialledAddressesAndStillHearsNetworkChanges) {
    Harness h(Harness::loopback());
    h.discovery.start();
    ASSERT_TRUE(test_support::wait_until([&] { return h.count("announce") == 1; }));
    h.discovery.on_peers({Address("127.0.0.1", 5000)});
    EXPECT_EQ(h.net.take_dials().size(), 1u);
    h.discovery.stop();

    h.discovery.attach(h.context);  // the node attaches at every start
    h.discovery.start();
    // The harness keeps its requests over the restart, so the second run's first announce is
    // number 2.
    ASSERT_TRUE(test_support::wait_until([&] { return h.count("announce") == 2; }));
    // Port 5000 was dialled before the stop and is still remembered; 5001 is new, so it alone is
    // dialled.
    h.discovery.on_peers({Address("127.0.0.1", 5000), Address("127.0.0.1", 5001)});
    EXPECT_EQ(h.net.take_dials(), std::vector<Address>{Address("127.0.0.1", 5001)});
    h.events.emit(NetworkChanged{});
    ASSERT_TRUE(test_support::wait_until([&] { return h.count("announce") == 3; }));
    h.discovery.stop();
}

TEST(DhtDiscovery, EnablingCallCodes) {
    EXPECT_EQ(vell_enable_dht(nullptr, 0, "k"), VELL_ERR_INVALID_ARG);
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    vell_node_t* unstarted = vell_create_config(&c);
    ASSERT_NE(unstarted, nullptr);
    // A null key is accepted, unlike the null node above.
    EXPECT_EQ(vell_enable_dht(unstarted, 0, nullptr), VELL_OK);
    EXPECT_EQ(vell_enable_dht(unstarted, 0, "other"), VELL_OK);  // already enabled: unchanged
    vell_destroy(unstarted);

    vell_node_t* started = vell_create_config(&c);
    ASSERT_NE(started, nullptr);
    ASSERT_EQ(vell_start(started), VELL_OK);
    EXPECT_EQ(vell_enable_dht(started, 0, "k"), VELL_ERR_ALREADY_STARTED);
    vell_stop(started);
    vell_destroy(started);
}

// Starting a node never waits on the name server: the DHT's seed names are looked up on the pool
// and the client bootstraps through what they give.
TEST(DhtDiscoveryOnANode, StartDoesNotWaitForTheSeedNames) {
    // Port 0 lets the system choose a free port, which is read back for the seed entry below. The
    // socket stands in for a DHT node and never answers.
    const int seed = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(seed, 0);
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.network_monitor = false;
    Node a(config);
    DhtDiscovery::Config dht;
    dht.bind_address = "127.0.0.1";
    dht.enable_ipv6 = false;
    dht.use_stun = false;
    dht.bootstrap_nodes = {{"router.loopback.test", get_bound_port(seed)}};
    a.add_subsystem(std::make_unique<DhtDiscovery>(dht));
    testing::lookup_delay_ms = 3000;
    const Nanos before = monotonic_ns();
    ASSERT_TRUE(a.start());
    // The limit is half the 3 s lookup delay, so a start that waited for the name would clearly
    // exceed it, with room left for a slow machine.
    EXPECT_LT(monotonic_ns() - before, from_ms(1500)) << "start waited for the name server";
    pollfd p{seed, POLLIN, 0};
    // Ten seconds covers the 3 s lookup and the client's first query. A readable socket is enough;
    // the datagram itself is not examined.
    EXPECT_EQ(::poll(&p, 1, 10000), 1) << "the seed found by name is asked";
    // The delay is shared by the whole process, so it is reset before other tests look up names.
    testing::lookup_delay_ms = 0;
    a.stop();
    close_socket(seed);
}

}  // namespace
}  // namespace libvell
