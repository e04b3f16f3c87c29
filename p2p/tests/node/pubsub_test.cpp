// vell-test-labels: unit
// The gossip rules on a recording network: the frame decoder, mesh upkeep, delivery, caches,
// fanout and the bounds on what peers and callers can make the service hold.
#include "p2p/node/pubsub.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/tests/node/recording_network.h"

namespace libvell {
namespace {

using testing::RecordingNetwork;
using Bytes = std::vector<uint8_t>;

// Joins the parts in order into one frame body. A braced part such as {0, 1, 't'} lists its bytes,
// whereas Bytes(20, 1) in parentheses is twenty bytes of value 1.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(PubSubWireTest, DecoderLengthRules) {
    // An id is 40 bytes, the 32 of the origin followed by the 8 of the sequence number, so the
    // cases below can cut one at 39 or 20 bytes.
    const Bytes id(40, 0x11);
    const Bytes origin(32, 0x22);
    const Bytes seq(8, 0);
    struct Case {
        const char* what;
        Bytes body;
        bool accepted;
    };
    // The first byte is the kind, and topic lengths and id counts take two bytes, high byte first.
    // The shortest PUBLISH is therefore 1 + 32 + 8 + 2 = 43 bytes, with an empty topic and no
    // data. The other kinds that carry a topic refuse an empty one. An id list has to hold as many
    // whole ids as its count says, and a count of zero is accepted.
    const Case cases[] = {
        {"empty", {}, false},
        {"unknown kind", {7, 0, 1, 'a'}, false},
        {"PUBLISH of 43 bytes: empty topic, no data", concat({{0}, origin, seq, {0, 0}}), true},
        {"PUBLISH of 42 bytes", concat({{0}, origin, seq, {0}}), false},
        {"PUBLISH with its topic cut", concat({{0}, origin, seq, {0, 3, 'a', 'b'}}), false},
        {"PUBLISH with data", concat({{0}, origin, seq, {0, 1, 't', 9, 9}}), true},
        {"SUBSCRIBE", {1, 0, 1, 't'}, true},
        {"SUBSCRIBE with an empty topic", {1, 0, 0}, false},
        {"UNSUBSCRIBE of two bytes", {2, 0}, false},
        {"GRAFT with its topic cut", {3, 0, 2, 't'}, false},
        {"PRUNE", {4, 0, 1, 't'}, true},
        {"IHAVE of one id", concat({{5, 0, 1, 't', 0, 1}, id}), true},
        {"IHAVE without ids", {5, 0, 1, 't', 0, 0}, true},
        {"IHAVE cut inside its second id", concat({{5, 0, 1, 't', 0, 2}, id, Bytes(20, 1)}), false},
        {"IHAVE one id short of its count", concat({{5, 0, 1, 't', 0, 2}, id}), false},
        {"IHAVE without a count", {5, 0, 1, 't'}, false},
        {"IHAVE with an empty topic", {5, 0, 0, 0, 0}, false},
        {"IWANT of one id", concat({{6, 0, 1}, id}), true},
        {"IWANT cut inside an id", concat({{6, 0, 1}, Bytes(39, 1)}), false},
        {"IWANT of two bytes", {6, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode_gossip(ByteView(c.body)).has_value(), c.accepted) << c.what;
}

// Each byte of the sequence number is different, so a swapped byte order would show. In the
// message id, byte 31 is the last of the origin, byte 32 the high byte of the sequence number
// (0x01) and byte 39 its low byte (0x08).
TEST(PubSubWireTest, PublishRoundTripAndMessageId) {
    const PeerId origin = RecordingNetwork::peer(0x33);
    const Bytes data{1, 2, 3};
    const Bytes body = encode_publish(origin, 0x0102030405060708, "topic", ByteView(data));
    std::optional<GossipFrame> f = decode_gossip(ByteView(body));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->origin, origin);
    EXPECT_EQ(f->sequence, 0x0102030405060708u);
    EXPECT_EQ(f->topic, "topic");
    EXPECT_EQ(Bytes(f->data.begin(), f->data.end()), data);
    const MessageId id = make_message_id(origin, 0x0102030405060708);
    EXPECT_EQ(id[31], 0x33);
    EXPECT_EQ(id[32], 0x01);
    EXPECT_EQ(id[39], 0x08);
}

struct Delivery {
    PeerId origin, from;
    std::string topic;
    Bytes data;
};

// One service on a recording network. Peers 1..n are connected; frames are played from them.
class PubSubTest : public ::testing::Test {
  protected:
    // The network, bus and registry stand ahead of ps because attach() gives it pointers to them.
    // Members are destroyed in reverse order, so ps goes first.
    RecordingNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    std::unique_ptr<PubSub> ps;
    std::vector<Delivery> delivered;

    // The peers are put straight into net.connected before attach(), so no connect handler runs
    // for them; a test that wants that event calls net.join(). Ids are one repeated byte and this
    // node is 0xee, so peer numbers have to stay below 238 to be distinct from it.
    void make(PubSub::Config config = {}, int peers = 20) {
        net.self = RecordingNetwork::peer(0xee);
        for (int i = 1; i <= peers; ++i) net.connected.push_back(RecordingNetwork::peer(i));
        ps = std::make_unique<PubSub>(config);
        NodeContext ctx{&net, &bus, &registry};
        ps->attach(ctx);
    }
    // Calls the service directly instead of going through net.deliver(). What it sends in reply is
    // in the recording when the call returns.
    void from(int peer, const Bytes& body) { ps->on_gossip(RecordingNetwork::peer(peer), body); }
    // Makes peers 1..n known as subscribers. Tests call it before subscribe(), which then has
    // candidates to graft at once.
    void subscribers(int n, const std::string& topic) {
        for (int i = 1; i <= n; ++i) from(i, encode_topic_control(GossipKind::Subscribe, topic));
    }
    void subscribe(const std::string& topic) {
        ASSERT_TRUE(ps->subscribe(
            topic, [this](const PeerId& o, const std::string& t, ByteView d, const PeerId& f) {
                // Handlers run without the service's locks: calling back in must not block.
                EXPECT_TRUE(ps->is_subscribed(t));
                // The payload is copied out of the view, so the record doesn't depend on how long
                // the frame's bytes live.
                delivered.push_back(Delivery{o, f, t, Bytes(d.begin(), d.end())});
            }));
    }
    // Frames of one kind sent to single peers (not broadcasts), by recipient.
    std::multiset<PeerId> sent_to(GossipKind kind, const std::vector<RecordingNetwork::Sent>& s) {
        // A multiset, so a frame sent twice to the same peer counts twice and shows up in the size
        // checks.
        std::multiset<PeerId> out;
        for (const auto& m : s)
            if (!m.to.is_zero() && !m.bytes.empty() && m.bytes[0] == static_cast<uint8_t>(kind))
                out.insert(m.to);
        return out;
    }
    // The payload is fixed, so the same origin and sequence number give the same bytes, which is
    // how tests replay one message from several peers. The origin need not be the peer that plays
    // the frame.
    static Bytes publication(int origin, uint64_t seq, const std::string& topic) {
        return encode_publish(RecordingNetwork::peer(origin), seq, topic, ByteView("data"));
    }
};

// Follows one mesh through its whole range with the default config: filled to 6 on subscribing,
// pushed to 13 by incoming GRAFTs, cut back, then thinned out by PRUNEs.
TEST_F(PubSubTest, MeshIsFilledAndTrimmedBetweenItsBounds) {
    make();
    subscribers(20, "t");
    net.take();
    subscribe("t");
    std::vector<RecordingNetwork::Sent> sent = net.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(sent[0].to.is_zero());  // the SUBSCRIBE broadcast
    EXPECT_EQ(sent[0].bytes, encode_topic_control(GossipKind::Subscribe, "t"));
    EXPECT_EQ(sent_to(GossipKind::Graft, sent).size(), 6u);
    EXPECT_EQ(ps->mesh_peers("t").size(), 6u);

    // GRAFTs are taken beyond mesh_high; the heartbeat cuts 13 back to 6.
    const std::vector<PeerId> mesh = ps->mesh_peers("t");
    // Peers already in the mesh are skipped below, since only a GRAFT from an outsider makes it
    // grow. Of the 14 outsiders, 7 are needed to get from 6 to 13.
    std::set<PeerId> in_mesh(mesh.begin(), mesh.end());
    for (int i = 1; i <= 20 && ps->mesh_peers("t").size() < 13; ++i)
        if (in_mesh.count(RecordingNetwork::peer(i)) == 0)
            from(i, encode_topic_control(GossipKind::Graft, "t"));
    EXPECT_EQ(ps->mesh_peers("t").size(), 13u);
    net.take();
    ps->do_heartbeat();
    // One PRUNE for each peer cut: 13 - 6 = 7.
    EXPECT_EQ(sent_to(GossipKind::Prune, net.take()).size(), 7u);
    ASSERT_EQ(ps->mesh_peers("t").size(), 6u);

    // 4 is left alone; 3 is filled back to 6.
    struct Step {
        size_t prune_to;
        size_t after_heartbeat;
        size_t grafts;
    };
    // The steps build on each other. The first prunes 2 of 6 and the heartbeat leaves the 4 alone;
    // the second prunes 1 of those 4, and the heartbeat grafts 3 to get from 3 back to 6. The mesh
    // must not be smaller than prune_to when a step starts, or the unsigned subtraction below
    // wraps.
    for (const Step& s : {Step{4, 4, 0}, Step{3, 6, 3}}) {
        // A copy, because every PRUNE played below changes the mesh while the loop runs over it.
        std::vector<PeerId> m = ps->mesh_peers("t");
        for (size_t i = 0; i < m.size() - s.prune_to; ++i)
            ps->on_gossip(m[i], encode_topic_control(GossipKind::Prune, "t"));
        net.take();
        ps->do_heartbeat();
        EXPECT_EQ(ps->mesh_peers("t").size(), s.after_heartbeat) << s.prune_to;
        EXPECT_EQ(sent_to(GossipKind::Graft, net.take()).size(), s.grafts) << s.prune_to;
    }
}

// The refusal goes to the sender alone, and the topic count stays at zero: a GRAFT for an unknown
// topic leaves no state behind.
TEST_F(PubSubTest, GraftForATopicNotSubscribedIsPruned) {
    make();
    from(3, encode_topic_control(GossipKind::Graft, "other"));
    std::vector<RecordingNetwork::Sent> sent = net.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, RecordingNetwork::peer(3));
    EXPECT_EQ(sent[0].bytes, encode_topic_control(GossipKind::Prune, "other"));
    EXPECT_EQ(ps->topic_count(), 0u);
}

// Peers 1 and 2 play the same bytes. The second copy has the same origin and sequence number, so
// it is neither delivered nor forwarded again, and the delivery names peer 1 as the one it came
// from.
TEST_F(PubSubTest, APublicationIsDeliveredAndForwardedOnce) {
    make();
    subscribers(3, "t");
    subscribe("t");
    net.take();
    const Bytes body = publication(9, 42, "t");
    from(1, body);
    from(2, body);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].origin, RecordingNetwork::peer(9));
    EXPECT_EQ(delivered[0].from, RecordingNetwork::peer(1));
    EXPECT_EQ(delivered[0].data, Bytes({'d', 'a', 't', 'a'}));
    std::vector<RecordingNetwork::Sent> sent = net.take();
    // Byte for byte to the mesh (peers 1..3) except the peer it came from.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& s : sent) {
        EXPECT_EQ(s.bytes, body);
        EXPECT_NE(s.to, RecordingNetwork::peer(1));
    }
}

TEST_F(PubSubTest, ValidatorVerdictsStopDeliveryAndForwarding) {
    make();
    subscribers(3, "t");
    subscribe("t");
    int calls = 0;
    // The verdict depends on the length alone: "data" has 4 bytes and is rejected, "x" has 1 and
    // is ignored. Both must keep the message from the handler and from the mesh.
    ps->set_validator("t", [&](const PeerId&, const std::string&, ByteView d) {
        ++calls;
        if (d.size == 4) return PubSub::ValidationResult::Reject;
        return PubSub::ValidationResult::Ignore;
    });
    net.take();
    from(1, publication(9, 1, "t"));
    from(2, publication(9, 1, "t"));  // seen: the validator is not asked again
    // A new sequence number makes this a new message, so the validator is asked a second time.
    // With the repeat above left out, that makes 2 calls.
    from(1, encode_publish(RecordingNetwork::peer(9), 2, "t", ByteView("x")));
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(delivered.empty());
    EXPECT_TRUE(net.take().empty());
    // Rejected messages are not cached either: nothing to hand out.
    from(1, encode_iwant({make_message_id(RecordingNetwork::peer(9), 1)}));
    EXPECT_TRUE(net.take().empty());
}

// For a message of its own the node is both the origin and the sender the handler sees. With just
// 3 subscribers the mesh holds all of them, and each gets one copy.
TEST_F(PubSubTest, OwnPublicationReachesOwnHandlerAndTheMesh) {
    make();
    subscribers(3, "t");
    subscribe("t");
    net.take();
    ASSERT_TRUE(ps->publish("t", ByteView("hi")));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].origin, net.self);
    EXPECT_EQ(delivered[0].from, net.self);
    EXPECT_EQ(sent_to(GossipKind::Publish, net.take()).size(), 3u);
}

// With a history of two heartbeats, a message can be fetched by id right after it arrives and is
// gone after the second heartbeat. An IHAVE is answered with an IWANT that lists just the ids not
// yet seen.
TEST_F(PubSubTest, IhaveAsksOnlyForUnseenIdsAndIwantAnswersFromHistory) {
    PubSub::Config c;
    c.history_length = 2;
    make(c);
    subscribers(3, "t");
    subscribe("t");
    from(1, publication(9, 1, "t"));
    net.take();
    const MessageId seen = make_message_id(RecordingNetwork::peer(9), 1);
    const MessageId unseen = make_message_id(RecordingNetwork::peer(9), 2);
    from(2, encode_ihave("t", {seen}));
    EXPECT_TRUE(net.take().empty());
    // This node isn't subscribed to "elsewhere", yet it asks: the choice here rests on the ids,
    // not on the topic. The seen id is left out of the request.
    from(2, encode_ihave("elsewhere", {seen, unseen}));
    std::vector<RecordingNetwork::Sent> sent = net.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, encode_iwant({unseen}));

    // An id that isn't held is skipped without a reply, so two ids asked for bring back one frame,
    // the original publication byte for byte.
    from(2, encode_iwant({seen, unseen}));
    sent = net.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, publication(9, 1, "t"));
    // Two heartbeats later the message has left the history.
    ps->do_heartbeat();
    ps->do_heartbeat();
    net.take();
    from(2, encode_iwant({seen}));
    EXPECT_TRUE(net.take().empty());
}

// Of 20 subscribers 6 are in the mesh, which leaves 14 to announce to, and one heartbeat tells 6
// of them. Mesh peers are left out, as they get the publications themselves.
TEST_F(PubSubTest, HeartbeatAnnouncesRecentIdsToSubscribersOutsideTheMesh) {
    make();
    subscribers(20, "t");
    subscribe("t");
    // Without a recent message in the history there would be no id to announce.
    from(1, publication(9, 1, "t"));
    net.take();
    ps->do_heartbeat();
    std::vector<RecordingNetwork::Sent> sent = net.take();
    const std::multiset<PeerId> told = sent_to(GossipKind::IHave, sent);
    EXPECT_EQ(told.size(), 6u);
    const std::vector<PeerId> mesh = ps->mesh_peers("t");
    for (const PeerId& p : mesh) EXPECT_EQ(told.count(p), 0u);
    const Bytes ihave = encode_ihave("t", {make_message_id(RecordingNetwork::peer(9), 1)});
    for (const auto& s : sent) {
        if (s.bytes[0] == static_cast<uint8_t>(GossipKind::IHave)) {
            EXPECT_EQ(s.bytes, ihave);
        }
    }
}

TEST_F(PubSubTest, FanoutCarriesPublicationsOnTopicsNotSubscribed) {
    PubSub::Config c;
    // A lifetime of zero lets the fanout run out by the next heartbeat, so the test needs no
    // waiting.
    c.fanout_ttl_ms = 0;
    make(c);
    subscribers(10, "t");
    net.take();
    ASSERT_TRUE(ps->publish("t", ByteView("x")));
    EXPECT_TRUE(delivered.empty());
    // Not being subscribed, the node has no mesh for the topic; it picks 6 of the 10 subscribers
    // and keeps them as the fanout. Its own handler gets nothing.
    EXPECT_EQ(sent_to(GossipKind::Publish, net.take()).size(), 6u);
    EXPECT_EQ(ps->fanout_peers("t").size(), 6u);
    ps->do_heartbeat();
    EXPECT_TRUE(ps->fanout_peers("t").empty());
    // The heartbeat drops the chosen fanout peers but not the knowledge of who subscribes, so a
    // later publication could pick again.
    EXPECT_EQ(ps->peers_for_topic("t").size(), 10u);
}

// Checks both sides of the limit. One byte over it, each call returns false, sends nothing and
// creates no topic; exactly at the limit, the SUBSCRIBE still decodes to the full topic length.
TEST_F(PubSubTest, TopicsTooLongForTheirLengthFieldAreRefused) {
    make();
    const std::string huge(kMaxTopicLength + 1, 'x');
    const std::string largest(kMaxTopicLength, 'x');
    EXPECT_FALSE(ps->subscribe(huge, {}));
    EXPECT_FALSE(ps->publish(huge, ByteView("x")));
    EXPECT_FALSE(ps->unsubscribe(huge));
    EXPECT_TRUE(net.take().empty());
    EXPECT_EQ(ps->topic_count(), 0u);
    ASSERT_TRUE(ps->subscribe(largest, {}));
    std::vector<RecordingNetwork::Sent> sent = net.take();
    ASSERT_EQ(sent.size(), 1u);
    std::optional<GossipFrame> f = decode_gossip(ByteView(sent[0].bytes));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->topic.size(), kMaxTopicLength);
}

TEST_F(PubSubTest, TopicStatesThatPeersCreateAreCappedAndReleased) {
    PubSub::Config c;
    c.max_remote_topics = 50;
    make(c, 2);
    ASSERT_TRUE(ps->subscribe("mine", {}));
    for (int i = 0; i < 200; ++i)
        from(1, encode_topic_control(GossipKind::Subscribe, "fresh" + std::to_string(i)));
    // The 50 topics the cap allows for peers plus "mine", which doesn't count against it. The
    // other 150 names are refused.
    EXPECT_EQ(ps->topic_count(), 51u);
    // A topic this node uses no longer counts against the cap.
    ASSERT_TRUE(ps->publish("fresh0", ByteView("x")));
    // Publishing made fresh0 this node's own topic, which leaves 49 under the cap and room for one
    // more. In all: "mine", fresh0, 49 others and "late", 52.
    from(2, encode_topic_control(GossipKind::Subscribe, "late"));
    EXPECT_EQ(ps->peers_for_topic("late").size(), 1u);
    EXPECT_EQ(ps->topic_count(), 52u);

    // Peer 2 was the only subscriber of "late", so its leaving the topic releases the state.
    from(2, encode_topic_control(GossipKind::Unsubscribe, "late"));
    EXPECT_EQ(ps->topic_count(), 51u);
    net.leave(RecordingNetwork::peer(1));
    // What remains: this node's subscription and the topic it published on.
    EXPECT_EQ(ps->topic_count(), 2u);
    EXPECT_TRUE(ps->is_subscribed("mine"));
}

TEST_F(PubSubTest, NewPeerLearnsEverySubscription) {
    make({}, 0);
    ASSERT_TRUE(ps->subscribe("a", {}));
    ASSERT_TRUE(ps->subscribe("b", {}));
    // Drops the two SUBSCRIBE broadcasts. Their recipient is the zero id, which would fail the
    // check on s.to below.
    net.take();
    // The subscriptions must go to the newcomer alone, one SUBSCRIBE for each topic. Their order
    // is left open, hence the set.
    net.join(RecordingNetwork::peer(5));
    std::set<std::string> got;
    for (const auto& s : net.take()) {
        EXPECT_EQ(s.to, RecordingNetwork::peer(5));
        std::optional<GossipFrame> f = decode_gossip(ByteView(s.bytes));
        ASSERT_TRUE(f && f->kind == GossipKind::Subscribe);
        got.insert(std::string(f->topic));
    }
    EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace libvell
