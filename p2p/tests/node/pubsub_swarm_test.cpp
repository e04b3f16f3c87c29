// vell-test-labels: threaded
// Publish/subscribe between a dozen real nodes in one process on loopback, with a short heartbeat.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/node/pubsub.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

constexpr size_t kNodes = 12;

PubSub::Config fast_config() {
    PubSub::Config c;
    c.heartbeat_ms = 50;
    c.fanout_ttl_ms = 300;
    return c;
}

NodeConfig loopback_config() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.enable_udp = false;
    c.preferred_transport = 0;
    c.security = 1;  // plaintext: the mesh is under test here, not the channel
    return c;
}

// Every node connected to every other; deliveries recorded per node.
class Swarm {
  public:
    explicit Swarm(size_t n, PubSub::Config config = fast_config()) {
        Logger::getInstance().set_min_level(LogLevel::WARN);
        for (size_t i = 0; i < n; ++i) {
            nodes.push_back(std::make_unique<Node>(loopback_config()));
            ps.push_back(nodes.back()->add_subsystem(std::make_unique<PubSub>(config)));
        }
        received.resize(n);
    }
    ~Swarm() {
        for (auto& n : nodes) n->stop();
        Logger::getInstance().set_min_level(LogLevel::INFO);
    }
    bool start_and_connect() {
        for (auto& n : nodes)
            if (!n->start()) return false;
        for (size_t i = 0; i < nodes.size(); ++i)
            for (size_t j = i + 1; j < nodes.size(); ++j)
                nodes[i]->connect("127.0.0.1", nodes[j]->listen_port());
        return wait_until(
            [&] {
                for (auto& n : nodes)
                    if (n->peer_count() != nodes.size() - 1) return false;
                return true;
            },
            20s);
    }
    void subscribe_all(const std::string& topic) {
        for (size_t i = 0; i < ps.size(); ++i)
            ASSERT_TRUE(ps[i]->subscribe(
                topic, [this, i](const PeerId&, const std::string&, ByteView d, const PeerId&) {
                    std::lock_guard lock(mutex);
                    ++received[i][std::string(d.begin(), d.end())];
                }));
    }
    bool meshes_formed(const std::string& topic, size_t low) {
        return wait_until([&] {
            for (PubSub* p : ps)
                if (p->mesh_peers(topic).size() < low) return false;
            return true;
        });
    }
    size_t count(size_t node, const std::string& payload) {
        std::lock_guard lock(mutex);
        auto it = received[node].find(payload);
        return it == received[node].end() ? 0 : it->second;
    }
    bool everyone_got(const std::vector<std::string>& payloads, std::set<size_t> except = {}) {
        return wait_until(
            [&] {
                for (size_t i = 0; i < nodes.size(); ++i)
                    for (const std::string& p : payloads)
                        if (except.count(i) == 0 && count(i, p) == 0) return false;
                return true;
            },
            15s);
    }

    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<PubSub*> ps;
    std::mutex mutex;
    std::vector<std::map<std::string, int>> received;
};

TEST(PubSubSwarmTest, EveryPublicationReachesEverySubscriberExactlyOnce) {
    Swarm s(kNodes);
    s.subscribe_all("t");
    ASSERT_TRUE(s.start_and_connect());
    ASSERT_TRUE(s.meshes_formed("t", 4));
    std::vector<std::string> payloads;
    for (size_t from : {0u, 5u, 11u})
        for (int k = 0; k < 20; ++k) {
            payloads.push_back("m" + std::to_string(from) + "-" + std::to_string(k));
            ASSERT_TRUE(s.ps[from]->publish("t", ByteView(payloads.back())));
        }
    ASSERT_TRUE(s.everyone_got(payloads));
    // A last message after everything else: late duplicates would have had their chance.
    ASSERT_TRUE(s.ps[3]->publish("t", ByteView("end")));
    ASSERT_TRUE(s.everyone_got({"end"}));
    for (size_t i = 0; i < kNodes; ++i) {
        for (const std::string& p : payloads) EXPECT_EQ(s.count(i, p), 1u) << i << " " << p;
        // Full connectivity hands every node 11 subscribers; heartbeats keep the mesh in bounds.
        const size_t mesh = s.ps[i]->mesh_peers("t").size();
        EXPECT_GE(mesh, 4u) << i;
        EXPECT_LE(mesh, 12u) << i;
    }
}

TEST(PubSubSwarmTest, RejectedMessagesAreNeitherDeliveredNorForwarded) {
    std::atomic<int> forwarded_bad{0};  // outlives the swarm, whose threads count into it
    Swarm s(kNodes);
    s.subscribe_all("t");
    const size_t judge = 4;
    s.ps[judge]->set_validator("t", [](const PeerId&, const std::string&, ByteView d) {
        return std::string(d.begin(), d.end()) == "bad" ? PubSub::ValidationResult::Reject
                                                        : PubSub::ValidationResult::Accept;
    });
    s.ps[judge]->set_send_filter_for_test([&](const PeerId&, ByteView body) {
        auto f = decode_gossip(body);
        if (f && f->kind == GossipKind::Publish &&
            std::string(f->data.begin(), f->data.end()) == "bad")
            ++forwarded_bad;
        return true;
    });
    ASSERT_TRUE(s.start_and_connect());
    ASSERT_TRUE(s.meshes_formed("t", 4));
    ASSERT_TRUE(s.ps[0]->publish("t", ByteView("bad")));
    ASSERT_TRUE(s.ps[0]->publish("t", ByteView("good")));
    ASSERT_TRUE(s.everyone_got({"bad", "good"}, {judge}));
    ASSERT_TRUE(s.everyone_got({"good"}));
    EXPECT_EQ(s.count(judge, "bad"), 0u);
    EXPECT_EQ(forwarded_bad.load(), 0);
}

TEST(PubSubSwarmTest, ForwardsThatGetLostAreRecoveredThroughGossip) {
    // Meshes of at most 6 of the 11 peers, so every node announces to peers outside its mesh
    // (a node whose mesh held all its peers would announce to nobody).
    PubSub::Config c = fast_config();
    c.mesh_degree = 5;
    c.mesh_high = 6;
    // What the send filters use outlives the swarm, whose threads call them until it stops.
    std::atomic<int> dropped{0}, wanted{0};
    std::mutex mutex;
    std::unordered_set<MessageId, MessageIdHash> asked;
    Swarm s(kNodes, c);
    s.subscribe_all("t");
    const size_t victim = 7;
    const PeerId victim_id = s.nodes[victim]->local_id();
    // Every publication sent to the victim is lost unless the victim asked for it with IWANT:
    // what it receives, it can only have fetched through gossip. Announcements to the victim
    // wait until a forward to it has been lost: an announcement that came first (a heartbeat
    // just after the publications) would have the victim ask before any mesh peer forwarded,
    // and nothing would be lost for gossip to recover.
    for (size_t i = 0; i < kNodes; ++i) {
        s.ps[i]->set_send_filter_for_test([&, i](const PeerId& to, ByteView body) {
            std::optional<GossipFrame> f = decode_gossip(body);
            if (!f) return true;
            std::lock_guard lock(mutex);
            if (i == victim && f->kind == GossipKind::IWant) {
                ++wanted;
                asked.insert(f->ids.begin(), f->ids.end());
            }
            if (to == victim_id && f->kind == GossipKind::IHave) return dropped.load() > 0;
            if (to != victim_id || f->kind != GossipKind::Publish) return true;
            if (asked.count(make_message_id(f->origin, f->sequence)) != 0) return true;
            ++dropped;
            return false;
        });
    }
    ASSERT_TRUE(s.start_and_connect());
    ASSERT_TRUE(s.meshes_formed("t", 4));
    ASSERT_TRUE(wait_until([&] {
        for (PubSub* p : s.ps)
            if (p->mesh_peers("t").size() > 6) return false;
        return true;
    }));
    std::vector<std::string> payloads;
    for (int k = 0; k < 5; ++k) {
        payloads.push_back("g" + std::to_string(k));
        ASSERT_TRUE(s.ps[0]->publish("t", ByteView(payloads.back())));
    }
    ASSERT_TRUE(s.everyone_got(payloads));
    EXPECT_GT(dropped.load(), 0);
    EXPECT_GT(wanted.load(), 0);
    for (const std::string& p : payloads) EXPECT_EQ(s.count(victim, p), 1u) << p;
}

TEST(PubSubSwarmTest, FanoutIsDroppedAfterItsTimeToLiveAndLatePeersLearnSubscriptions) {
    Swarm s(kNodes);
    const size_t outsider = 0, late = kNodes - 1;
    for (size_t i = 1; i < late; ++i)
        ASSERT_TRUE(s.ps[i]->subscribe(
            "t", [&s, i](const PeerId&, const std::string&, ByteView d, const PeerId&) {
                std::lock_guard lock(s.mutex);
                ++s.received[i][std::string(d.begin(), d.end())];
            }));
    // The late node is left out of the first round of connections.
    for (size_t i = 0; i < late; ++i) ASSERT_TRUE(s.nodes[i]->start());
    for (size_t i = 0; i < late; ++i)
        for (size_t j = i + 1; j < late; ++j)
            s.nodes[i]->connect("127.0.0.1", s.nodes[j]->listen_port());
    ASSERT_TRUE(
        wait_until([&] { return s.ps[outsider]->peers_for_topic("t").size() == late - 1; }, 20s));

    ASSERT_TRUE(s.ps[outsider]->publish("t", ByteView("via fanout")));
    EXPECT_EQ(s.ps[outsider]->fanout_peers("t").size(), 6u);
    ASSERT_TRUE(s.everyone_got({"via fanout"}, {outsider, late}));
    EXPECT_TRUE(wait_until([&] { return s.ps[outsider]->fanout_peers("t").empty(); }));

    ASSERT_TRUE(s.nodes[late]->start());
    s.nodes[late]->connect("127.0.0.1", s.nodes[1]->listen_port());
    s.nodes[late]->connect("127.0.0.1", s.nodes[2]->listen_port());
    EXPECT_TRUE(wait_until([&] { return s.ps[late]->peers_for_topic("t").size() == 2; }));
}

}  // namespace
}  // namespace libvell
