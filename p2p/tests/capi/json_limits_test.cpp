// vell-test-labels: threaded
// A node made through the flat interface takes JSON messages from an authenticated peer (a node
// of its own over Noise, sending frames as given): what is too large or too costly to hold is
// dropped, a peer that keeps sending such messages is closed, a type nothing handles is dropped
// unread and costs its peer nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

struct Seen {
    std::mutex m;
    std::vector<std::string> bodies;
    std::vector<int> closed;
    static void on_json(void* user, const char*, const char* json) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard lock(s->m);
        s->bodies.emplace_back(json);
    }
    // A channel message, noted among the JSON bodies as "chat:<text>".
    static void on_chat(void* user, const char*, const uint8_t* data, size_t len) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard lock(s->m);
        s->bodies.push_back("chat:" + std::string(reinterpret_cast<const char*>(data), len));
    }
    static void on_down(void* user, const char*, int reason) {
        auto* s = static_cast<Seen*>(user);
        std::lock_guard lock(s->m);
        s->closed.push_back(reason);
    }
    std::vector<std::string> all() {
        std::lock_guard lock(m);
        return bodies;
    }
    bool has(const std::string& body) {
        std::lock_guard lock(m);
        return std::find(bodies.begin(), bodies.end(), body) != bodies.end();
    }
    size_t count() {
        std::lock_guard lock(m);
        return bodies.size();
    }
    std::vector<int> closes() {
        std::lock_guard lock(m);
        return closed;
    }
};

// A JSON array of `count` copies of `item`.
std::string array_of(const std::string& item, size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + "]";
}

class JsonLimits : public ::testing::Test {
  protected:
    vell_node_t* node = nullptr;
    std::unique_ptr<Node> peer;
    std::optional<PeerId> node_id;
    Seen seen;

    void SetUp() override {
        Logger::getInstance().set_min_level(LogLevel::ERROR);
        vell_config_t cfg;
        vell_config_default(&cfg);
        cfg.bind_address = "127.0.0.1";
        cfg.enable_udp = 0;
        cfg.prefer_udp = 0;
        node = vell_create_config(&cfg);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(vell_json_limit(node), 0u);
        ASSERT_EQ(vell_enable_json(node), VELL_OK);
        ASSERT_EQ(vell_on_json(node, "manifest", &Seen::on_json, &seen), VELL_OK);
        ASSERT_EQ(vell_on_peer_disconnected(node, &Seen::on_down, &seen), VELL_OK);
        ASSERT_EQ(vell_on(node, "chat", &Seen::on_chat, &seen), VELL_OK);
        ASSERT_EQ(vell_start(node), VELL_OK);
        node_id = PeerId::from_hex(testing::node_id(node));
        ASSERT_TRUE(node_id.has_value());

        NodeConfig c;
        c.bind_address = "127.0.0.1";
        c.network_monitor = false;
        c.enable_udp = false;
        c.preferred_transport = 0;
        c.send_queue_limit = 64u << 20;
        peer = std::make_unique<Node>(c);
        ASSERT_TRUE(peer->start());
        peer->connect("127.0.0.1", vell_listen_port(node));
        // Both ends count each other before the peer sends: a message sent while the peer
        // does not yet count the node is not queued.
        ASSERT_TRUE(wait_until([&] { return vell_peer_count(node) == 1; }));
        ASSERT_TRUE(wait_until([&] { return peer->peer_count() == 1; }));
    }
    void TearDown() override {
        if (peer) peer->stop();
        if (node) {
            vell_stop(node);
            vell_destroy(node);
        }
        Logger::getInstance().set_min_level(LogLevel::INFO);
    }
    void send(const std::string& type, const std::string& body) {
        peer->send(*node_id, MessageType::Json, ByteView(testing::json_frame(type, body)));
    }
    // Frames of one connection are handled in order: once the probe is delivered, everything
    // sent before it has been judged.
    bool probe(int n) {
        const std::string body = "{\"probe\":" + std::to_string(n) + "}";
        send("manifest", body);
        return wait_until([&] { return seen.has(body); });
    }
};

TEST_F(JsonLimits, TooLargeOrTooCostlyIsDroppedAndARepeatOffenderClosed) {
    EXPECT_EQ(vell_json_limit(node), 1048576u);
    const std::string fits = array_of("{\"name\":\"call.m4a\",\"size\":1234}", 30000);
    const std::string too_large = array_of("{\"name\":\"call.m4a\",\"size\":1234}", 35000);
    // Under the cap, but an empty object per three bytes would take some 27 times the text.
    const std::string too_costly = array_of("{}", 300000);
    ASSERT_LT(fits.size(), 1048576u);
    ASSERT_GT(too_large.size(), 1048576u);
    ASSERT_LT(too_costly.size(), 1048576u);

    send("manifest", fits);
    send("manifest", too_large);
    send("manifest", too_costly);
    ASSERT_TRUE(probe(1));
    EXPECT_TRUE(seen.has(fits));
    EXPECT_EQ(seen.count(), 2u) << "only the fitting message and the probe";
    EXPECT_TRUE(seen.closes().empty());

    // The third refusal closes the connection; nothing sent behind it is delivered.
    send("manifest", too_large);
    send("manifest", "{\"late\":1}");
    ASSERT_TRUE(wait_until([&] { return !seen.closes().empty(); }));
    EXPECT_TRUE(wait_until([&] { return peer->peer_count() == 0; }));
    EXPECT_FALSE(seen.has("{\"late\":1}"));
}

TEST_F(JsonLimits, ATypeNothingHandlesIsDroppedUnreadWithoutCost) {
    const std::string large = array_of("{}", 500000);  // over the cap
    for (int i = 0; i < 5; ++i) send("inventory", large);
    send("inventory", "not json at all");
    ASSERT_TRUE(probe(1));
    EXPECT_EQ(seen.count(), 1u);
    EXPECT_TRUE(seen.closes().empty());
    EXPECT_EQ(vell_peer_count(node), 1u);
}

// A large body is parsed away from the loop that read it; what its peer sent behind it, of any
// type, is handled after it all the same.
TEST_F(JsonLimits, WhatAPeerSendsBehindALargeMessageIsHandledAfterIt) {
    const std::string large = array_of("{\"name\":\"call.m4a\",\"size\":1234}", 20000);
    for (int i = 0; i < 3; ++i) {
        send("manifest", large);
        const std::string text = "after " + std::to_string(i);
        peer->send(*node_id, "chat", ByteView(std::string_view(text)));
    }
    ASSERT_TRUE(probe(1));
    const std::vector<std::string> expected = {
        large, "chat:after 0", large, "chat:after 1", large, "chat:after 2", "{\"probe\":1}"};
    EXPECT_TRUE(seen.all() == expected);
}

TEST_F(JsonLimits, TheCapIsSetThroughTheFlatInterface) {
    ASSERT_EQ(vell_set_json_limit(node, 64), VELL_OK);
    EXPECT_EQ(vell_json_limit(node), 64u);
    const std::string small = "{\"name\":\"a.m4a\"}";
    const std::string past = "{\"name\":\"" + std::string(60, 'n') + "\"}";
    send("manifest", past);
    send("manifest", small);
    ASSERT_TRUE(probe(1));
    EXPECT_TRUE(seen.has(small));
    EXPECT_FALSE(seen.has(past));
}

// Destroying a node that was not stopped first: a handler answering through vell_send_json
// meanwhile finds the node whole, and vell_destroy returns once no handler runs any more.
struct Answerer {
    vell_node_t* node = nullptr;
    std::atomic<bool> entered{false}, destroying{false}, finished{false};
    std::atomic<int> answers{0};
    static void on_ask(void* user, const char* peer_id, const char*) {
        auto* a = static_cast<Answerer*>(user);
        a->entered = true;
        // Answers until the destroy has begun, and a while into it.
        for (int after = 0; after < 200; after += a->destroying ? 1 : 0)
            if (vell_send_json(a->node, peer_id, "answer", "{\"ok\":true}") == VELL_OK)
                ++a->answers;
        a->finished = true;
    }
};

TEST(JsonHandlers, DestroyWaitsForAHandlerAnsweringMeanwhile) {
    vell_config_t cfg;
    vell_config_default(&cfg);
    cfg.bind_address = "127.0.0.1";
    cfg.enable_udp = 0;
    cfg.prefer_udp = 0;
    Answerer answerer;
    answerer.node = vell_create_config(&cfg);
    vell_node_t* asker = vell_create_config(&cfg);
    ASSERT_NE(answerer.node, nullptr);
    ASSERT_NE(asker, nullptr);
    ASSERT_EQ(vell_enable_json(answerer.node), VELL_OK);
    ASSERT_EQ(vell_on_json(answerer.node, "ask", &Answerer::on_ask, &answerer), VELL_OK);
    ASSERT_EQ(vell_enable_json(asker), VELL_OK);
    ASSERT_EQ(vell_start(answerer.node), VELL_OK);
    ASSERT_EQ(vell_start(asker), VELL_OK);
    ASSERT_EQ(vell_connect(asker, "127.0.0.1", vell_listen_port(answerer.node)), VELL_OK);
    const std::string id = testing::node_id(answerer.node);
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(answerer.node) == 1; }));
    ASSERT_TRUE(
        wait_until([&] { return vell_send_json(asker, id.c_str(), "ask", "{}") == VELL_OK; }));
    ASSERT_TRUE(wait_until([&] { return answerer.entered && answerer.answers > 0; }));
    answerer.destroying = true;
    vell_destroy(answerer.node);  // no vell_stop before
    EXPECT_TRUE(answerer.finished);
    vell_destroy(asker);
}

}  // namespace
}  // namespace libvell
