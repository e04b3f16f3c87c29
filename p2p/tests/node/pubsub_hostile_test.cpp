// vell-test-labels: threaded
// A hand-written peer on a plaintext connection sends publish/subscribe frames a real node would
// never send.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/node/pubsub.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;
using Bytes = std::vector<uint8_t>;

// Sends type-3 frames as given and records the ones that come back.
class RawGossip final : public Subsystem {
  public:
    void attach(NodeContext& context) override {
        net = context.network;
        net->on_message(MessageType::PubSub, [this](const Peer&, ByteView b) {
            std::lock_guard lock(mutex);
            received.emplace_back(b.begin(), b.end());
        });
    }
    void start() override {}
    void stop() override {}
    void send(const PeerId& to, const Bytes& body) { net->send(to, MessageType::PubSub, body); }
    bool wait_for(const Bytes& body) {
        return wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(received.begin(), received.end(), body) != received.end();
        });
    }
    size_t count_kind(GossipKind kind) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const Bytes& b : received) n += !b.empty() && b[0] == uint8_t(kind);
        return n;
    }

    PeerNetwork* net = nullptr;
    std::mutex mutex;
    std::vector<Bytes> received;
};

class PubSubHostilePeer : public ::testing::Test {
  protected:
    std::unique_ptr<Node> victim, attacker;
    PubSub* ps = nullptr;
    RawGossip* raw = nullptr;
    std::mutex mutex;
    std::vector<std::pair<PeerId, PeerId>> deliveries;  // origin, from
    std::vector<size_t> validated;                      // sizes of the data validated

    void SetUp() override {
        Logger::getInstance().set_min_level(LogLevel::WARN);
        NodeConfig c;
        c.bind_address = "127.0.0.1";
        c.network_monitor = false;
        c.enable_udp = false;
        c.preferred_transport = 0;
        c.security = 1;
        victim = std::make_unique<Node>(c);
        attacker = std::make_unique<Node>(c);
        ps = victim->add_subsystem(std::make_unique<PubSub>());
        raw = attacker->add_subsystem(std::make_unique<RawGossip>());
        ps->set_validator("", [this](const PeerId&, const std::string&, ByteView d) {
            std::lock_guard lock(mutex);
            validated.push_back(d.size);
            return PubSub::ValidationResult::Accept;
        });
        ASSERT_TRUE(ps->subscribe(
            "t", [this](const PeerId& origin, const std::string&, ByteView, const PeerId& from) {
                std::lock_guard lock(mutex);
                deliveries.emplace_back(origin, from);
            }));
        ASSERT_TRUE(victim->start());
        ASSERT_TRUE(attacker->start());
        attacker->connect("127.0.0.1", victim->listen_port());
        ASSERT_TRUE(wait_until([&] { return victim->peer_count() == 1; }));
        // The victim announces its subscription to the newcomer.
        ASSERT_TRUE(raw->wait_for(encode_topic_control(GossipKind::Subscribe, "t")));
    }
    void TearDown() override {
        attacker->stop();
        victim->stop();
        Logger::getInstance().set_min_level(LogLevel::INFO);
    }
    void send(const Bytes& body) { raw->send(victim->local_id(), body); }
    // Frames on one connection are handled in order: once the victim answers a fresh IHAVE,
    // everything sent before it has been handled.
    void barrier() {
        static uint64_t n = 0;
        const MessageId probe = make_message_id(testing::RecordingNetwork::peer(0xfe), ++n);
        send(encode_ihave("probe", {probe}));
        ASSERT_TRUE(raw->wait_for(encode_iwant({probe})));
    }
};

TEST_F(PubSubHostilePeer, LengthRulesOfPublishAndIhave) {
    const Bytes origin(32, 0x44);
    const MessageId a = make_message_id(testing::RecordingNetwork::peer(0x55), 1);
    Bytes publish43{0};
    publish43.insert(publish43.end(), origin.begin(), origin.end());
    publish43.insert(publish43.end(), 10, 0);  // sequence 0, topic length 0
    ASSERT_EQ(publish43.size(), 43u);
    Bytes publish42(publish43.begin(), publish43.end() - 1);
    publish42[40] = 1;  // another id, so acceptance is not hidden by the seen cache
    Bytes ihave_cut = encode_ihave("t", {a, a});
    ihave_cut.resize(ihave_cut.size() - 1);

    send(publish42);
    send(publish43);
    send(ihave_cut);
    barrier();
    std::lock_guard lock(mutex);
    EXPECT_EQ(validated, std::vector<size_t>{0});  // only the 43-byte frame got that far
    // The only IWANT so far answers the barrier, not the cut IHAVE.
    EXPECT_EQ(raw->count_kind(GossipKind::IWant), 1u);
}

TEST_F(PubSubHostilePeer, EndlessFreshTopicsAreHeldByTheCap) {
    for (int i = 0; i < 100000; ++i)
        send(encode_topic_control(GossipKind::Subscribe, "topic-" + std::to_string(i)));
    barrier();
    // This node's own topic, plus what peers may create.
    EXPECT_EQ(ps->topic_count(), 1 + PubSub::Config{}.max_remote_topics);
    attacker->stop();
    ASSERT_TRUE(wait_until([&] { return ps->topic_count() == 1; }));
}

TEST_F(PubSubHostilePeer, ForgedOriginArrivesBesideTheAuthenticForwarder) {
    const PeerId forged = testing::RecordingNetwork::peer(0x66);
    send(encode_publish(forged, 1, "t", ByteView("claim")));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return !deliveries.empty();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(deliveries[0].first, forged);
    EXPECT_EQ(deliveries[0].second, attacker->local_id());
}

}  // namespace
}  // namespace libvell
