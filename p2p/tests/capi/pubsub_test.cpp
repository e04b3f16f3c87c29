// vell-test-labels: unit threaded
// The flat publish/subscribe and ping functions: result codes, callback replacement, delivery
// between two handles, subscription changes racing delivery, and a ctypes caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

const char kZeroId[] = "0000000000000000000000000000000000000000000000000000000000000000";

vell_node_t* loopback_node() {
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    c.prefer_udp = 0;
    c.enable_udp = 0;
    return vell_create_config(&c);
}

// Copies the id into a std::string and hands the library's string back to vell_string_free, so
// callers have nothing to release.
std::string local_id(vell_node_t* n) {
    char* id = vell_local_id(n);
    std::string out(id);
    vell_string_free(id);
    return out;
}

struct Inbox {
    std::mutex mutex;
    std::vector<std::string> got;  // "<tag> <origin> <topic> <data>"
    std::string tag;
    // Locks because the tests call it in wait loops while record may be appending.
    size_t size() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

// Builds one line per delivery from the Inbox given as user pointer. The length is passed to the
// string explicitly since the payload is plain bytes with no terminator: tag "own", topic "news"
// and the two bytes "hi" end up as "own <id> news hi".
void record(void* user, const char* peer, const char* topic, const uint8_t* data, size_t len) {
    auto* inbox = static_cast<Inbox*>(user);
    std::lock_guard lock(inbox->mutex);
    inbox->got.push_back(inbox->tag + " " + peer + " " + topic + " " +
                         std::string(reinterpret_cast<const char*>(data), len));
}

// For subscriptions whose deliveries do not matter: a null callback is refused, so something has
// to be passed.
void ignore(void*, const char*, const char*, const uint8_t*, size_t) {}

TEST(CapiPubSubTest, ResultCodes) {
    vell_node_t* n = loopback_node();
    // Used for subscribe, publish and unsubscribe alike, since each of them has to refuse such a
    // topic with 1.
    const std::string huge(70000, 'x');
    const uint8_t byte = 1;
    // The result is already computed when a Case is built; `what` only names the row in a failure
    // message.
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    auto run = [](std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    };
    // The elements of a braced list are evaluated from left to right, so this table is also a
    // script: "subscribe, not enabled" gives 4 only because it stands before "enable pub/sub".
    // Moving a row can change what it and later rows return. All the calls are made before the
    // first comparison.
    run({
        {"subscribe NULL topic, not enabled", vell_subscribe(n, nullptr, ignore, nullptr), 1},
        {"subscribe NULL callback", vell_subscribe(n, "t", nullptr, nullptr), 1},
        {"subscribe, not enabled", vell_subscribe(n, "t", ignore, nullptr), 4},
        {"unsubscribe NULL", vell_unsubscribe(n, nullptr), 1},
        {"unsubscribe, not enabled", vell_unsubscribe(n, "t"), 4},
        {"publish NULL topic", vell_publish(n, nullptr, &byte, 1), 1},
        {"publish, not enabled", vell_publish(n, "t", &byte, 1), 4},
        {"rtt, ping not enabled", static_cast<int>(vell_peer_rtt_ms(n, kZeroId)), -1},
        {"enable pub/sub", vell_enable_pubsub(n), 0},
        {"enable pub/sub again", vell_enable_pubsub(n), 0},
        {"enable ping", vell_enable_ping(n), 0},
        {"subscribe NULL topic, enabled", vell_subscribe(n, nullptr, ignore, nullptr), 1},
        {"subscribe", vell_subscribe(n, "t", ignore, nullptr), 0},
        {"subscribe to a topic too long", vell_subscribe(n, huge.c_str(), ignore, nullptr), 1},
        {"publish NULL data of length 0", vell_publish(n, "t", nullptr, 0), 0},
        {"publish on a topic too long", vell_publish(n, huge.c_str(), &byte, 1), 1},
        {"unsubscribe", vell_unsubscribe(n, "t"), 0},
        {"unsubscribe a topic too long", vell_unsubscribe(n, huge.c_str()), 1},
        {"rtt of NULL", static_cast<int>(vell_peer_rtt_ms(n, nullptr)), -1},
        {"rtt of a malformed id", static_cast<int>(vell_peer_rtt_ms(n, "abc")), -1},
        {"rtt before any pong", static_cast<int>(vell_peer_rtt_ms(n, kZeroId)), -1},
    });
    ASSERT_EQ(vell_start(n), VELL_OK);
    // Enabling is refused with 3 on a running node although both services are already enabled: the
    // state of the node is what counts. Subscribing stays open.
    run({
        {"enable pub/sub while started", vell_enable_pubsub(n), 3},
        {"enable ping while started", vell_enable_ping(n), 3},
        {"subscribe while started", vell_subscribe(n, "t", ignore, nullptr), 0},
    });
    vell_stop(n);
    // The same call that gave 3 a moment ago gives 0 again once the node is stopped.
    run({{"enable pub/sub after stop, already enabled", vell_enable_pubsub(n), 0}});
    vell_destroy(n);
}

TEST(CapiPubSubTest, SecondSubscribeReplacesTheCallback) {
    vell_node_t* a = loopback_node();
    vell_node_t* b = loopback_node();
    ASSERT_EQ(vell_enable_pubsub(a), VELL_OK);
    ASSERT_EQ(vell_enable_pubsub(b), VELL_OK);
    // Each registration gets an Inbox with its own tag, so a line shows which of them was called.
    Inbox first, second, own;
    first.tag = "first";
    second.tag = "second";
    own.tag = "own";
    ASSERT_EQ(vell_subscribe(b, "news", record, &first), VELL_OK);
    ASSERT_EQ(vell_subscribe(b, "news", record, &second), VELL_OK);
    ASSERT_EQ(vell_subscribe(a, "news", record, &own), VELL_OK);
    ASSERT_EQ(vell_start(a), VELL_OK);
    ASSERT_EQ(vell_start(b), VELL_OK);
    ASSERT_EQ(vell_connect(a, "127.0.0.1", vell_listen_port(b)), VELL_OK);
    // b's mesh holds a once a's subscription arrived; give the publication a path by waiting
    // for b to receive one from a.
    const std::string id_a = local_id(a);
    // A publication made before the mesh has formed may reach nobody, so each round publishes
    // again, for at most 100 rounds of 100 ms, about 10 seconds. Several equal messages may
    // therefore arrive, which is why only the first entry is compared below.
    for (int i = 0; second.size() == 0 && i < 100; ++i) {
        ASSERT_EQ(vell_publish(a, "news", reinterpret_cast<const uint8_t*>("hi"), 2), VELL_OK);
        wait_until([&] { return second.size() > 0; }, 100ms);
    }
    ASSERT_GT(second.size(), 0u);
    // Means something only after the line above: b has received the topic, and the replaced
    // registration saw none of it.
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.got[0], "second " + id_a + " news hi");
    EXPECT_EQ(own.got[0], "own " + id_a + " news hi");  // the publisher's own subscription
    vell_stop(a);
    vell_stop(b);
    vell_destroy(a);
    vell_destroy(b);
}

// A publisher thread keeps sending from a while this thread sets and removes b's subscription 300
// times, so deliveries meet a callback that is just being changed. No number of messages is
// expected, since those that arrive between two subscriptions are dropped; one delivery over the
// whole run is enough.
TEST(CapiPubSubTest, SubscriptionChangesRaceDelivery) {
    vell_node_t* a = loopback_node();
    vell_node_t* b = loopback_node();
    ASSERT_EQ(vell_enable_pubsub(a), VELL_OK);
    ASSERT_EQ(vell_enable_pubsub(b), VELL_OK);
    Inbox inbox;
    ASSERT_EQ(vell_subscribe(a, "race", ignore, nullptr), VELL_OK);
    ASSERT_EQ(vell_subscribe(b, "race", record, &inbox), VELL_OK);
    ASSERT_EQ(vell_start(a), VELL_OK);
    ASSERT_EQ(vell_start(b), VELL_OK);
    ASSERT_EQ(vell_connect(a, "127.0.0.1", vell_listen_port(b)), VELL_OK);
    // The publisher starts only once the link is up, so that the changes below run against real
    // traffic.
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(a) == 1; }));
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        // A steady stream, paced so the queues stay short.
        for (int i = 0; !done.load(); ++i) {
            (void)vell_publish(a, "race", reinterpret_cast<const uint8_t*>(&i), sizeof i);
            std::this_thread::sleep_for(200us);
        }
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(vell_subscribe(b, "race", record, &inbox), VELL_OK);
        ASSERT_EQ(vell_unsubscribe(b, "race"), VELL_OK);
    }
    // The last round of the loop ended with an unsubscribe; without this call a run that had
    // received nothing so far could never receive anything.
    ASSERT_EQ(vell_subscribe(b, "race", record, &inbox), VELL_OK);
    EXPECT_TRUE(wait_until([&] { return inbox.size() > 0; }, 10s));
    // Set before the join, which would otherwise wait forever, and the join comes before a is
    // destroyed because the publisher still uses it.
    done = true;
    publisher.join();
    vell_stop(a);
    vell_stop(b);
    vell_destroy(a);
    vell_destroy(b);
}

TEST(CapiPubSubTest, PythonCtypesCaller) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the interpreter cannot load a sanitized library without its runtime";
#endif
    const std::string lib = testing::shared_library_beside_test();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    std::string out;
    const int rc = test_support::run_program(
        {"/usr/bin/python3", test_support::source_dir() + "/p2p/tests/capi/pubsub.py", lib}, "",
        out);
    // Both the exit status and the printed "ok" are required, so a script that ends early with
    // status 0 fails as well.
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace libvell
