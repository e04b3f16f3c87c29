// vell-test-labels: needs-netns threaded
#include "p2p/dht/dht_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/file_helpers.h"
#include "p2p/base/loop_thread.h"
#include "p2p/dht/node_id.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/private_network.h"
#include "p2p/tests/support/slow_system_calls.h"
#include "p2p/tests/support/stall_probe.h"
#include "p2p/tests/support/test_support.h"

// Real clients on real UDP, in a network namespace of the test's own where each client speaks
// from its own 127.0.0.x (the engines limit queries per source address).
namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

constexpr auto kV4 = AddressFamily::IPv4;

NodeId hash_of(uint8_t fill) {
    NodeId h{};
    h.fill(fill);
    return h;
}

// What a peer callback received: the number of calls and every peer seen.
struct Found {
    std::mutex mutex;
    int calls = 0;
    std::vector<Address> peers;

    DhtClient::PeerCallback callback(bool then_throw = false) {
        return [this, then_throw](const std::vector<Address>& got, const NodeId&) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++calls;
                peers.insert(peers.end(), got.begin(), got.end());
            }
            if (then_throw) throw std::runtime_error("callback fault");
        };
    }
    bool has(const Address& a) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(peers.begin(), peers.end(), a) != peers.end();
    }
    int count() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

class DhtClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = testing::enter_private_network();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    }
    void TearDown() override { (void)::chdir("/"); }

    // Started on 127.0.0.<host>.
    std::unique_ptr<DhtClient> client(int host, const std::string& data_dir = "") {
        auto c = std::make_unique<DhtClient>(0, "127.0.0." + std::to_string(host), data_dir, kV4);
        EXPECT_TRUE(c->start());
        return c;
    }
    static bool bootstrap_to(DhtClient& c, int host, const DhtClient& seed) {
        return c.bootstrap({{"127.0.0." + std::to_string(host), seed.get_port()}});
    }

    test_support::TempDir dir_{"vell-dht-client"};
};

TEST_F(DhtClientTest, StoppedResultsAndIdempotentStartAndStop) {
    testing::LogCapture log(LogLevel::DEBUG);
    DhtClient c(0, "127.0.0.2", "", kV4);
    Found found;
    const NodeId h = hash_of(1);
    EXPECT_FALSE(c.bootstrap({{"127.0.0.3", 6881}}));
    EXPECT_TRUE(log.has("bootstrap ignored — client not running"));
    EXPECT_FALSE(c.find_peers(h, found.callback()));
    EXPECT_FALSE(c.announce_peer(h, 0, found.callback()));
    c.cancel_search(h);
    EXPECT_EQ(c.get_port(), 0);
    EXPECT_EQ(c.get_routing_table_size(), 0u);
    EXPECT_FALSE(c.is_search_active(h));
    EXPECT_FALSE(c.is_announce_active(h));
    EXPECT_EQ(c.get_active_searches_count(), 0u);
    EXPECT_EQ(c.get_active_announces_count(), 0u);
    EXPECT_EQ(c.get_external_address(), "");
    EXPECT_FALSE(c.save_routing_table()) << "a stopped client writes nothing";
    EXPECT_FALSE(file_exists("dht_routing.json"));

    ASSERT_TRUE(c.start());
    const uint16_t port = c.get_port();
    EXPECT_NE(port, 0);
    EXPECT_FALSE(log.has("unavailable")) << "port 0 asked: no warning";
    EXPECT_TRUE(c.start());
    EXPECT_EQ(c.get_port(), port);
    EXPECT_EQ(log.count("started, node "), 1u);
    EXPECT_EQ(c.get_external_address(), "") << "the engine learned no address";
    c.stop();
    c.stop();
    EXPECT_EQ(log.count("stopping"), 1u);
    EXPECT_EQ(found.count(), 0);
    EXPECT_FALSE(file_exists("dht_routing.json")) << "no data folder, no file";
}

TEST_F(DhtClientTest, ATakenPortGivesAnotherWithAWarningAndBootstrapNeedsAUsableSeed) {
    testing::LogCapture log(LogLevel::INFO);
    auto first = client(2);
    DhtClient second(first->get_port(), "127.0.0.2", "", kV4);
    ASSERT_TRUE(second.start());
    const uint16_t got = second.get_port();
    EXPECT_NE(got, first->get_port());
    EXPECT_TRUE(log.has("port " + std::to_string(first->get_port()) +
                        " unavailable, bound ephemeral port " + std::to_string(got)));
    // The next start asks for the port bound last time.
    second.stop();
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.get_port(), got);

    // Seeds of the other family and seeds without a port are no use to an IPv4 client.
    EXPECT_FALSE(second.bootstrap({{"::1", 6881}, {"127.0.0.2", 0}, {"", 6881}}));
    EXPECT_TRUE(log.has("bootstrap failed — no usable IPv4 node(s) among 3 seed(s)"));
    EXPECT_EQ(resolve_bootstrap_nodes({{"::1", 5}, {"127.0.0.2", 6}, {"localhost", 7}}, false),
              (std::vector<Address>{Address("127.0.0.2", 6), Address("127.0.0.1", 7)}));
    EXPECT_EQ(resolve_bootstrap_nodes({{"::1", 5}, {"127.0.0.2", 6}}, true),
              (std::vector<Address>{Address("::1", 5)}));
}

TEST_F(DhtClientTest, RoutingTableFilesFollowTheDataFolder) {
    testing::LogCapture log(LogLevel::DEBUG);
    struct Case {
        std::string data_dir;
        AddressFamily family;
        std::string file;  // written at stop; "" for none
    };
    const std::vector<Case> cases = {
        {"", kV4, ""},
        {".", kV4, "dht_routing.json"},
        {"deep/er", kV4, "deep/er/dht_routing.json"},
        {"six", AddressFamily::IPv6, "six/dht_routing_v6.json"},
    };
    std::vector<std::unique_ptr<DhtClient>> clients;
    for (const Case& c : cases) {
        clients.push_back(std::make_unique<DhtClient>(0, c.family == kV4 ? "127.0.0.2" : "::1",
                                                      c.data_dir, c.family));
        clients.back()->set_autosave_period_for_test(from_ms(20));
        ASSERT_TRUE(clients.back()->start()) << c.data_dir;
    }
    // Only a real data folder gets an autosave (and its folders made); "." does not.
    ASSERT_TRUE(wait_until([] { return file_exists("deep/er/dht_routing.json"); }));
    ASSERT_TRUE(wait_until([] { return file_exists("six/dht_routing_v6.json"); }));
    ASSERT_TRUE(wait_until([&] { return log.count("autosaved 0 contact(s)") >= 6; }));
    EXPECT_FALSE(file_exists("dht_routing.json"));
    (void)std::remove("deep/er/dht_routing.json");
    for (size_t i = 0; i < cases.size(); ++i) {
        clients[i]->stop();
        if (!cases[i].file.empty()) {
            EXPECT_TRUE(file_exists(cases[i].file)) << cases[i].data_dir;
        }
    }
    EXPECT_EQ(log.count("saved 0 contact(s) to disk"), 3u);

    // Explicit saves and loads of a client without a data folder use the bare name.
    (void)std::remove("dht_routing.json");
    DhtClient bare(0, "127.0.0.2", "", kV4);
    EXPECT_FALSE(bare.load_routing_table());
    ASSERT_TRUE(bare.start());
    EXPECT_TRUE(bare.save_routing_table());
    EXPECT_TRUE(file_exists("dht_routing.json"));
    const NodeId running_id = bare.get_node_id();
    bare.stop();
    bare.set_external_ip("203.0.113.7");  // a new id, which the file's replaces again
    EXPECT_TRUE(bare.load_routing_table());
    EXPECT_EQ(bare.get_node_id(), running_id);
}

TEST_F(DhtClientTest, ARestartKeepsIdAndContactsAndAnAddressGivenWhileStoppedReachesTheEngine) {
    testing::LogCapture log(LogLevel::INFO);
    auto seed = client(3);
    DhtClient c(0, "127.0.0.2", "state", kV4);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(bootstrap_to(c, 3, *seed));
    ASSERT_TRUE(wait_until([&] { return c.get_routing_table_size() >= 1; }));
    const NodeId id = c.get_node_id();
    c.stop();
    EXPECT_TRUE(log.has("saved 1 contact(s) to disk"));

    ASSERT_TRUE(c.start());
    EXPECT_EQ(c.get_node_id(), id);
    EXPECT_GE(c.get_routing_table_size(), 1u);
    EXPECT_TRUE(log.has("restored identity " + node_id_short_hex(id) + " and 1 contact(s)"));
    c.stop();

    // The file holds an id that does not fit the address: the engine derives one that does.
    c.set_external_ip("203.0.113.7");
    ASSERT_TRUE(c.start());
    const NodeId fitted = c.get_node_id();
    EXPECT_TRUE(DhtClient::verify_node_id_for_ip(fitted, "203.0.113.7"));
    EXPECT_NE(fitted, id);
    EXPECT_EQ(c.get_external_address(), "203.0.113.7");
    c.stop();
}

TEST_F(DhtClientTest, ExternalAddressWhileStoppedAndWhileRunning) {
    testing::LogCapture log(LogLevel::INFO);
    DhtClient c(0, "127.0.0.2", "", kV4);
    const NodeId first = c.get_node_id();
    struct Case {
        const char* text;
        bool taken;
    };
    for (const Case& k : {Case{"not an address", false}, Case{"192.168.1.9", false},
                          Case{"2001:db8::1", false}, Case{"127.0.0.1", false}}) {
        c.set_external_ip(k.text);
        EXPECT_EQ(c.get_node_id(), first) << k.text;
        EXPECT_EQ(c.get_external_address(), "") << k.text;
    }
    c.set_external_ip("203.0.113.7");
    const NodeId fitted = c.get_node_id();
    EXPECT_TRUE(DhtClient::verify_node_id_for_ip(fitted, "203.0.113.7"));
    EXPECT_EQ(c.get_external_address(), "203.0.113.7");
    EXPECT_EQ(log.count("external IP 203.0.113.7 set before start, node id → " +
                        node_id_short_hex(fitted)),
              1u);
    // Another address that the id already fits (equal in every bit the id's prefix covers):
    // kept, with no new id and no line.
    c.set_external_ip("199.16.177.7");
    EXPECT_EQ(c.get_node_id(), fitted);
    EXPECT_EQ(c.get_external_address(), "199.16.177.7");
    EXPECT_EQ(log.count("set before start"), 1u);

    ASSERT_TRUE(c.start());
    c.set_external_ip("198.51.100.20");
    ASSERT_TRUE(wait_until([&] { return c.get_external_address() == "198.51.100.20"; }));
    EXPECT_TRUE(DhtClient::verify_node_id_for_ip(c.get_node_id(), "198.51.100.20"));
    c.set_external_ip("not an address");
    c.set_external_ip("10.0.0.1");
    EXPECT_EQ(c.get_external_address(), "198.51.100.20");
    c.stop();
}

TEST_F(DhtClientTest, AnnounceAndFindBetweenClients) {
    testing::LogCapture log(LogLevel::DEBUG);
    // A search may still report after the test has seen what it waits for: what its callbacks
    // write to outlives the clients.
    std::deque<Found> results;
    std::atomic<bool> queued{false};
    auto a = client(2);
    auto b = client(3);
    auto c = client(4);
    ASSERT_TRUE(bootstrap_to(*b, 2, *a));
    ASSERT_TRUE(bootstrap_to(*c, 2, *a));
    ASSERT_TRUE(wait_until([&] {
        return a->get_routing_table_size() >= 2 && b->get_routing_table_size() >= 1 &&
               c->get_routing_table_size() >= 1;
    }));

    // Port 0 and the client's own UDP port announce the UDP port (implied); others as given.
    struct Case {
        uint8_t hash;
        uint16_t port;
        uint16_t found_port;
    };
    const uint16_t udp = b->get_port();
    for (const Case& k : {Case{1, 0, udp}, Case{2, udp, udp}, Case{3, 7000, 7000}}) {
        Found& announced = results.emplace_back();
        Found& found = results.emplace_back();
        ASSERT_TRUE(b->announce_peer(hash_of(k.hash), k.port, announced.callback()));
        ASSERT_TRUE(wait_until([&] { return announced.count() >= 1; })) << int(k.hash);
        ASSERT_TRUE(c->find_peers(hash_of(k.hash), found.callback()));
        EXPECT_TRUE(wait_until([&] { return found.has(Address("127.0.0.3", k.found_port)); }))
            << int(k.hash);
    }

    // A callback that throws is called again: the batch, then the completion.
    Found& thrower = results.emplace_back();
    ASSERT_TRUE(c->find_peers(hash_of(1), thrower.callback(true)));
    EXPECT_TRUE(wait_until([&] { return thrower.count() >= 2; }));

    // A second search for a hash still searched is dropped; an announce of it runs beside it.
    // Commands posted from the loop thread all run in its next pass, before any reply can end
    // the first search.
    Found& first = results.emplace_back();
    Found& second = results.emplace_back();
    Found& beside = results.emplace_back();
    ASSERT_TRUE(c->find_peers(hash_of(8), [&](const std::vector<Address>&, const NodeId&) {
        if (queued.exchange(true)) return;
        c->find_peers(hash_of(9), first.callback());
        c->find_peers(hash_of(9), second.callback());
        c->announce_peer(hash_of(9), 0, beside.callback());
    }));
    ASSERT_TRUE(wait_until([&] { return first.count() >= 1 && beside.count() >= 1; }));
    EXPECT_TRUE(log.has("find_peers " + node_id_short_hex(hash_of(9)) +
                        " skipped — search already active"));
    EXPECT_FALSE(log.has("skipped — announce already active"));
    EXPECT_TRUE(wait_until([&] { return c->get_active_searches_count() == 0; }));
    EXPECT_EQ(second.count(), 0);
}

TEST_F(DhtClientTest, CallsFromManyThreadsAndFromTheLoopThread) {
    testing::LogCapture log(LogLevel::WARN);
    auto seed = client(3);
    DhtClient c(0, "127.0.0.2", "many", kV4);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    // While stopped, writers change the id and the address while readers read them.
    auto writer = [&] {
        while (!done) {
            c.set_external_ip(rounds % 2 ? "203.0.113.7" : "198.51.100.20");
            (void)c.load_routing_table();
            (void)c.save_routing_table();
            ++rounds;
        }
    };
    auto reader = [&] {
        const NodeId h = hash_of(5);
        while (!done) {
            (void)c.get_node_id();
            (void)c.get_external_address();
            (void)c.get_routing_table_size();
            (void)c.is_search_active(h);
            (void)c.get_port();
            (void)c.find_peers(h, nullptr);
            ++rounds;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer);
    threads.emplace_back(reader);
    threads.emplace_back(reader);
    ASSERT_TRUE(wait_until([&] { return rounds > 50; }));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(bootstrap_to(c, 3, *seed));

    // On the loop thread: queries run inline, commands queue, and stop is refused.
    std::atomic<bool> from_loop{false};
    ASSERT_TRUE(c.find_peers(hash_of(6), [&](const std::vector<Address>&, const NodeId&) {
        (void)c.get_node_id();
        (void)c.get_routing_table_size();
        (void)c.find_peers(hash_of(7), nullptr);
        c.stop();
        from_loop = true;
    }));
    ASSERT_TRUE(wait_until([&] { return from_loop.load(); }));
    EXPECT_TRUE(c.is_running());
    EXPECT_TRUE(log.has("stop refused on the client's own loop thread"));

    const int before = rounds;
    ASSERT_TRUE(wait_until([&] { return rounds > before + 50; }));
    const auto stop_start = std::chrono::steady_clock::now();
    c.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 5s);
    const int after = rounds;
    ASSERT_TRUE(wait_until([&] { return rounds > after + 50; }));
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_FALSE(c.is_running());
}

// The periodic save of a client on a node's loop is written on the pool: however slow the disk,
// the loop (a reactor, carrying every connection on it) keeps its timers.
TEST_F(DhtClientTest, PeriodicSavesOnASlowDiskNeverHoldUpTheLoop) {
    testing::LogCapture log(LogLevel::DEBUG);
    LoopThread loop("vell-reactor");  // as a node's loop is named
    ASSERT_TRUE(loop.start());
    BlockingPool pool;
    DhtClient c(0, "127.0.0.2", "state", kV4, loop);
    c.set_blocking_pool(&pool);
    c.set_autosave_period_for_test(from_ms(20));
    ASSERT_TRUE(c.start());
    testing::StallProbe probe(loop);
    ASSERT_TRUE(wait_until([&] { return probe.ticking(); }));
    const int on_loop_before = test_support::calls_on_reactors.load();
    constexpr int kSlowFsyncMs = 800;
    test_support::slow_down(test_support::kFsync, kSlowFsyncMs);
    // Each window holds one periodic save. A loop that saved would wait the whole fsync in each;
    // a loaded machine may delay a timer in one of them, so the quietest window is the measure,
    // and only a gap of the fsync's own size (half of it, with room for a busy machine's
    // scheduling) tells that the loop waited for the disk.
    const Nanos stalled = from_ms(kSlowFsyncMs / 2);
    Nanos quietest = from_seconds(10);
    for (int window = 0; window < 3 && quietest >= stalled; ++window) {
        probe.reset();
        const size_t saves = log.count("autosaved 0 contact(s)");
        ASSERT_TRUE(wait_until([&] { return log.count("autosaved 0 contact(s)") > saves; }));
        quietest = std::min(quietest, probe.longest());
    }
    test_support::heal();
    EXPECT_LT(quietest, stalled) << "the loop waited for the disk";
    EXPECT_EQ(test_support::calls_on_reactors.load(), on_loop_before) << "an fsync ran on the loop";
    probe.stop();
    c.stop();
    EXPECT_TRUE(log.has("saved 0 contact(s) to disk")) << "stop still saves, after the pool's";
    pool.stop();
    loop.stop();
}

// A client without a node has a one-worker pool. Its last save at stop waits for one queued
// there, which may sit behind a job that wants the client (a bootstrap, a STUN round): stop lets
// go of the client before it waits, so both go on. The job here holds the worker until stop has
// begun, then asks the client for its table.
TEST_F(DhtClientTest, StopReturnsWhenItsLastSaveWaitsBehindAPoolJobThatWantsTheClient) {
    testing::LogCapture log(LogLevel::DEBUG);
    LoopThread loop("vell-dht");
    ASSERT_TRUE(loop.start());
    BlockingPool pool(1);
    DhtClient c(0, "127.0.0.2", "state", kV4, loop);
    c.set_blocking_pool(&pool);
    c.set_autosave_period_for_test(from_ms(20));
    ASSERT_TRUE(c.start());
    std::atomic<bool> asked{false};
    ASSERT_TRUE(pool.submit([&] {
        (void)wait_until([&] { return !c.is_running(); }, 60s);
        (void)c.get_routing_table_size();
        asked = true;
    }));
    // Timers run in the order they are due: a periodic save has been queued behind the job.
    std::atomic<bool> save_queued{false};
    loop.post([&] { loop.schedule(from_ms(60), [&] { save_queued = true; }); });
    ASSERT_TRUE(wait_until([&] { return save_queued.load(); }));

    std::atomic<bool> stopped{false};
    {
        std::jthread stopping([&] {
            c.stop();
            stopped = true;
        });
        EXPECT_TRUE(wait_until([&] { return stopped.load(); }, 30s)) << "stop never returned";
    }
    EXPECT_TRUE(asked.load());
    EXPECT_TRUE(log.has("saved 0 contact(s) to disk")) << "stop still saves, after the queued one";
    pool.stop();
    loop.stop();
}

}  // namespace
}  // namespace libvell
