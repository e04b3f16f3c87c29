// vell-test-labels: unit threaded
#include "p2p/node/message_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/link/conn_state.h"

namespace libvell {
namespace {

// A network of one peer that records what is sent and keeps the type-7 handler.
class FakeNetwork : public PeerNetwork {
  public:
    // `self` stays default-constructed. `peer` is the one address `send` accepts, and the fixture
    // fills it with 0xab so that it differs from a default `PeerId`.
    PeerId self, peer;
    // Payloads are copied out of the `ByteView`, which does not own its bytes, so a record can be
    // compared after the call has returned.
    std::vector<std::vector<uint8_t>> sent, broadcasts;
    std::function<void(const Peer&, ByteView)> handler;
    // Clearing this empties `connected_peers()` but leaves `send` and `broadcast` succeeding, so a
    // failure reported afterwards was decided by `MessageJson` from the peer list.
    bool connected = true;

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const Address&) override {}
    bool send(const PeerId& to, MessageType type, ByteView b) override {
        EXPECT_EQ(type, MessageType::Json);
        EXPECT_EQ(to, peer);
        sent.emplace_back(b.data, b.data + b.size);
        return true;
    }
    bool broadcast(MessageType, ByteView b) override {
        broadcasts.emplace_back(b.data, b.data + b.size);
        return true;
    }
    std::vector<PeerId> connected_peers() const override {
        return connected ? std::vector<PeerId>{peer} : std::vector<PeerId>{};
    }
    std::vector<PeerInfo> peers() const override { return {}; }
    // Storing the handler lets the fixture call it directly, so a delivery runs to its end on the
    // calling test thread without sockets or waiting.
    void on_message(MessageType type, std::function<void(const Peer&, ByteView)> h) override {
        EXPECT_EQ(type, MessageType::Json);
        handler = std::move(h);
    }
    void on_peer_connected(std::function<void(const Peer&)>) override {}
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)>) override {}
    void on_dial_failed(std::function<void(const Address&)>) override {}
    void on_peer_writable(std::function<void(const Peer&)>) override {}
    bool peer_writable(const PeerId&) const override { return true; }

  private:
    std::string protocol_ = "test";
};

class MessageJsonTest : public ::testing::Test {
  protected:
    // `attach` is what fills `net.handler`. A delivery before it would call an empty
    // `std::function`, which throws `std::bad_function_call`.
    void SetUp() override {
        net.peer.bytes.fill(0xab);
        NodeContext ctx{&net, &bus, &registry};
        json.attach(ctx);
    }
    void deliver(const std::vector<uint8_t>& bytes) {
        net.handler(Peer{net.peer, {}, nullptr}, ByteView(bytes));
    }
    // Builds a well-formed frame: the type length in two bytes, high byte first, then the type,
    // then the body up to the end of the frame. "select" with body "1" gives 00 06, the six
    // letters and "1". The body carries no length of its own.
    void deliver(const std::string& type, const std::string& body) {
        std::vector<uint8_t> b = {static_cast<uint8_t>(type.size() >> 8),
                                  static_cast<uint8_t>(type.size())};
        b.insert(b.end(), type.begin(), type.end());
        b.insert(b.end(), body.begin(), body.end());
        deliver(b);
    }

    FakeNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    // Declared after `net`, `bus` and `registry`, so it is destroyed before the objects it was
    // attached to.
    MessageJson json;
    std::vector<std::string> log;
};

TEST_F(MessageJsonTest, EncodesLengthTypeAndCompactBody) {
    std::optional<std::vector<uint8_t>> b = MessageJson::encode("select", Json::parse("[ 1 , 2 ]"));
    ASSERT_TRUE(b);
    // The explicit length 2 is needed because the literal starts with a zero byte, at which a
    // plain C string would end.
    const std::string expected = std::string("\x00\x06", 2) + "select[1,2]";
    EXPECT_EQ(std::string(b->begin(), b->end()), expected);
    // 65535 is the largest length two bytes can hold. At 65536 the length field would wrap to 0,
    // so `encode` returns nothing instead of a frame.
    EXPECT_FALSE(MessageJson::encode(std::string(65536, 't'), Json()));
    EXPECT_TRUE(MessageJson::encode(std::string(65535, 't'), Json()));
}

TEST_F(MessageJsonTest, OnceOnAndOffRunInRegistrationOrder) {
    json.on("select", [&](const PeerId&, const Json& b) { log.push_back("on1 " + b.dump()); });
    json.once("select", [&](const PeerId&, const Json& b) { log.push_back("once " + b.dump()); });
    // Registered after the one-shot, so it logs third in the first delivery. In the second the
    // one-shot is gone and the two lasting handlers keep their order.
    json.on("select", [&](const PeerId& from, const Json&) {
        EXPECT_EQ(from, net.peer);
        log.push_back("on2");
    });
    deliver("select", "{\"a\": 1}");
    deliver("select", "\"x\"");
    EXPECT_EQ(log, (std::vector<std::string>{"on1 {\"a\":1}", "once {\"a\":1}", "on2", "on1 \"x\"",
                                             "on2"}));
    log.clear();
    json.off("select");
    deliver("select", "1");
    EXPECT_TRUE(log.empty());
    json.off("never registered");
}

// The type is looked up first and the size checked next, so neither a body of a type nothing
// handles nor one past the cap is read; what is read is read within its budget.
TEST(MessageJsonVerdicts, BodiesAreJudgedBeforeTheyAreRead) {
    NodeConfig config;
    config.max_json_body = 200000;
    // Not attached to any network: `on_typed` judges a frame and returns its verdict without one.
    MessageJson json(config);
    int delivered = 0;
    json.on("t", [&](const PeerId&, const Json&) { ++delivered; });
    const auto frame = [](const std::string& type, const std::string& body) {
        std::vector<uint8_t> b = {0, static_cast<uint8_t>(type.size())};
        b.insert(b.end(), type.begin(), type.end());
        b.insert(b.end(), body.begin(), body.end());
        return b;
    };
    // Joins n copies into an array, so `items("1", 3)` gives "[1,1,1]".
    const auto items = [](const std::string& item, size_t n) {
        std::string text = "[";
        for (size_t i = 0; i < n; ++i) text += (i ? "," : "") + item;
        return text + "]";
    };
    using V = MessageJson::Verdict;
    // The two quotes count towards the cap: 199998 + 2 is exactly 200000, and 199999 + 2 is one
    // too many. The 60000 objects take 120000 + 59999 + 2 = 180001 bytes, under the cap, so their
    // refusal comes from the cost of reading them and not from their size. As many numbers cost
    // less and pass.
    struct Case {
        const char* what;
        std::string type, body;
        V verdict;
    } cases[] = {
        {"at the cap", "t", "\"" + std::string(199998, 's') + "\"", V::Delivered},
        {"one past the cap", "t", "\"" + std::string(199999, 's') + "\"", V::TooLarge},
        {"past the cap, unhandled", "u", std::string(300000, '['), V::Unhandled},
        {"malformed, unhandled", "u", "{", V::Unhandled},
        {"malformed", "t", "{", V::Malformed},
        {"small objects", "t", items("{}", 60000), V::TooCostly},
        {"as many numbers", "t", items("1", 60000), V::Delivered},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = frame(c.type, c.body);
        EXPECT_EQ(json.on_typed(PeerId{}, ByteView(bytes)), c.verdict) << c.what;
    }
    EXPECT_EQ(delivered, 2);
    // The length promises five type bytes and one follows.
    const std::vector<uint8_t> cut = {0, 5, 't'};
    EXPECT_EQ(json.on_typed(PeerId{}, ByteView(cut)), V::Truncated);
}

TEST_F(MessageJsonTest, MalformedAndTruncatedFramesCallNoHandlerAndKeepOneShots) {
    json.once("select", [&](const PeerId&, const Json& b) { log.push_back(b.dump()); });
    // Would show up in the log if the frame of two zero bytes were dispatched despite its empty
    // body, which is not valid JSON.
    json.once("", [&](const PeerId&, const Json&) { log.push_back("empty type"); });
    deliver("select", "{");               // malformed body
    deliver(std::vector<uint8_t>{0, 0});  // empty type, empty body: malformed
    deliver(std::vector<uint8_t>{0, 10, 's', 'e', 'l', 'e', 'c'});  // shorter than its length
    deliver(std::vector<uint8_t>{0});
    EXPECT_TRUE(log.empty());
    // The one-shot outlived the bad frames and is used up by 42, so 43 finds no handler.
    deliver("select", "42");
    deliver("select", "43");
    EXPECT_EQ(log, (std::vector<std::string>{"42"}));
}

TEST_F(MessageJsonTest, ThrowingHandlersDoNotStopTheOthers) {
    json.on("t", [](const PeerId&, const Json&) { throw std::runtime_error("boom"); });
    // An `int` does not derive from `std::exception`, so the dispatcher needs a catch-all to keep
    // going.
    json.on("t", [](const PeerId&, const Json&) { throw 7; });
    json.on("t", [&](const PeerId&, const Json&) { log.push_back("ran"); });
    deliver("t", "null");
    deliver("t", "null");
    EXPECT_EQ(log.size(), 2u);
}

TEST_F(MessageJsonTest, HandlersMayRegisterAndSendFromInside) {
    json.once("a", [&](const PeerId& from, const Json&) {
        // Runs during a dispatch, so a non-recursive lock held across handler calls and taken by
        // `once` or `send` would deadlock here.
        json.once("a", [&](const PeerId&, const Json&) { log.push_back("second"); });
        json.send(from, "reply", Json(true));
    });
    deliver("a", "1");
    deliver("a", "1");
    EXPECT_EQ(log, (std::vector<std::string>{"second"}));
    ASSERT_EQ(net.sent.size(), 1u);
}

TEST_F(MessageJsonTest, OneShotRunsOnceWhenTwoThreadsDeliverAtOnce) {
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> ran{0};
        // Either body may win the race. What counts is that taking the one-shot out is a single
        // step, so both threads cannot claim it.
        json.once("select", [&](const PeerId&, const Json&) { ++ran; });
        std::thread t1([&] { deliver("select", "1"); });
        std::thread t2([&] { deliver("select", "2"); });
        t1.join();
        t2.join();
        ASSERT_EQ(ran.load(), 1) << round;
    }
}

TEST_F(MessageJsonTest, SendCompletions) {
    std::vector<std::string> results;
    auto completion = [&](bool ok, const std::string& error) {
        results.push_back((ok ? "ok:" : "fail:") + error);
    };
    json.send(net.peer, "m", Json(1), completion);
    PeerId other;
    // Refused from the peer list before the network is asked; otherwise the fake's check of the
    // destination would fail.
    json.send(other, "m", Json(1), completion);
    json.send(net.peer, std::string(70000, 'x'), Json(1), completion);
    json.send("m", Json(1), completion);
    net.connected = false;
    json.send("m", Json(1), completion);
    MessageJson detached;
    detached.send(net.peer, "m", Json(1), completion);
    // Compared without waiting, so each completion must have run before its `send` returned.
    EXPECT_EQ(results, (std::vector<std::string>{
                           "ok:", "fail:peer not connected", "fail:type name too long",
                           "ok:", "fail:no connected peers", "fail:not attached to a network"}));
    EXPECT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.broadcasts.size(), 2u);  // a broadcast goes out even with nobody listening
}

}  // namespace
}  // namespace libvell
