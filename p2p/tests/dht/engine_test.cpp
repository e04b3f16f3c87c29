/*
 * Runs the DHT engine without sockets or waiting: datagrams and times go in by hand, and a fake
 * transport keeps what the engine sends. Rig joins the two and turns a query into its reply, and
 * Voting adds replies to the engine's own pings, which is how the engine learns its external
 * address. The tests cover answers and tokens, source limits, address votes, the tick schedule and
 * the life of lookups. State carries over between calls within a test, so the order and the times
 * of its steps matter.
 */
#include "p2p/dht/engine.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/tests/base/net_test_support.h"

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(5 * 3600);

// One outgoing datagram, raw and decoded; msg is a default KrpcMessage when the bytes do not
// decode.
struct Sent {
    Address to;
    std::vector<uint8_t> bytes;
    KrpcMessage msg;
};
struct FakeTransport : Transport {
    bool send(const Address& to, const std::vector<uint8_t>& bytes) override {
        auto m = KrpcProtocol::decode_message(bytes);
        sent.push_back({to, bytes, m ? *m : KrpcMessage{}});
        return true;
    }
    std::vector<Sent> sent;
};

// The last byte is set after the fill: id_of(0x80) is nineteen bytes of 0x80 and then a 0, not
// twenty of 0x80. Ids with the same first argument therefore differ only in their last byte.
NodeId id_of(uint8_t b, uint8_t last = 0) {
    NodeId id;
    id.fill(b);
    id[19] = last;
    return id;
}

// The parse result is used unchecked, so ip must be a valid address literal.
Address at(const char* ip, uint16_t port = 6881) {
    return Address(*IpAddress::parse(ip), port);
}

std::vector<uint8_t> wire(const KrpcMessage& m) {
    return KrpcProtocol::encode_message(m);
}

struct Rig {
    // Declared before node, which is built on it: members are constructed in this order and
    // destroyed in reverse.
    FakeTransport transport;
    Engine node;
    explicit Rig(bool ipv6 = false, NodeId id = id_of(0x80)) : node(transport, id, ipv6) {}

    // Sends a query from `from` and returns the reply it got.
    KrpcMessage ask(const KrpcMessage& q, const Address& from, Nanos now = kT0) {
        // Exactly one datagram must go out, to the asker. Otherwise the caller gets a default
        // message, and back() is not called on a list that may be empty.
        const size_t before = transport.sent.size();
        node.on_datagram(wire(q), from, now);
        EXPECT_EQ(transport.sent.size(), before + 1);
        if (transport.sent.size() != before + 1) return {};
        EXPECT_EQ(transport.sent.back().to, from);
        return transport.sent.back().msg;
    }
    // Fills the table with answered contacts of the engine's family.
    void fill(int n, uint8_t first = 0x10) {
        for (int i = 0; i < n; ++i) {
            const Address a =
                node.ipv6()
                    ? Address(IpAddress::from_v6({0x20, 0x01, 0x0d, 0xb8, 0, uint8_t(i)}), 6881)
                    : Address(IpAddress::from_v4({198, 51, uint8_t(i), 1}), 6881);
            node.routing_table().node_seen(id_of(uint8_t(first + i)), a, 30, false, kT0);
        }
    }
};

TEST(DhtNode, AnswersEachKindOfQuery) {
    Rig r;
    r.fill(12);
    const Address q = at("203.0.113.5", 4000);

    auto ping = r.ask(KrpcProtocol::create_ping_query("aa", id_of(1)), q);
    EXPECT_EQ(ping.type, KrpcMessageType::Response);
    EXPECT_EQ(ping.transaction_id, "aa");
    EXPECT_EQ(ping.response_id, id_of(0x80));
    EXPECT_EQ(ping.ip, q) << "every reply tells the querier its address";

    // An unknown method reads as a ping and is answered as one.
    std::vector<uint8_t> odd = wire(KrpcProtocol::create_ping_query("ab", id_of(1)));
    // Bencoded strings carry their length, so a replacement of equal size keeps the datagram well
    // formed.
    const std::string ping_name = "4:ping";
    auto at_name = std::search(odd.begin(), odd.end(), ping_name.begin(), ping_name.end());
    ASSERT_NE(at_name, odd.end());
    std::copy_n("4:vote", 6, at_name);
    r.node.on_datagram(odd, q, kT0);
    EXPECT_EQ(r.transport.sent.back().msg.type, KrpcMessageType::Response);
    EXPECT_EQ(r.transport.sent.back().msg.transaction_id, "ab");

    auto fn = r.ask(KrpcProtocol::create_find_node_query("ac", id_of(1), id_of(0x12)), q);
    ASSERT_EQ(fn.nodes.size(), 8u);
    EXPECT_EQ(fn.nodes[0].id, id_of(0x12));
    EXPECT_EQ(fn.ip, q);

    // Nothing is stored under this hash yet, so the reply falls back on nodes. Its token is what
    // the two announces below must present from the same IP.
    const NodeId hash = id_of(0x13, 7);
    auto gp = r.ask(KrpcProtocol::create_get_peers_query("ad", id_of(1), hash), q);
    EXPECT_EQ(gp.nodes.size(), 8u);
    EXPECT_TRUE(gp.values.empty());
    EXPECT_EQ(gp.token.size(), 40u);

    // implied_port: the source port is stored, not the "port" argument.
    auto ann = r.ask(
        KrpcProtocol::create_announce_peer_query("ae", id_of(1), hash, 9999, gp.token, true), q);
    EXPECT_EQ(ann.type, KrpcMessageType::Response);
    EXPECT_EQ(r.node.peer_store().get(hash, 10), std::vector<Address>{q});
    auto ann2 = r.ask(
        KrpcProtocol::create_announce_peer_query("af", id_of(1), hash, 9999, gp.token, false), q);
    EXPECT_EQ(r.node.peer_store().get(hash, 10),
              (std::vector<Address>{q, at("203.0.113.5", 9999)}));

    // With peers to give, the reply drops the nodes but still carries a token, so the asker can
    // announce too.
    auto gp2 = r.ask(KrpcProtocol::create_get_peers_query("ag", id_of(1), hash), q);
    EXPECT_EQ(gp2.values.size(), 2u);
    EXPECT_TRUE(gp2.nodes.empty());
    EXPECT_FALSE(gp2.token.empty());
}

TEST(DhtNode, RefusedAnnouncesGetInvalidTokenAndStayOutOfTheTable) {
    Rig r;
    const Address q = at("203.0.113.5", 4000);
    const NodeId hash = id_of(0x13);
    // Asked with the engine's own id, so that the querier is not filed by the get_peers itself.
    const std::string good =
        r.ask(KrpcProtocol::create_get_peers_query("aa", id_of(0x80), hash), at("203.0.113.5", 1))
            .token;
    ASSERT_EQ(r.node.routing_table().size(), 0u);
    // The secret rotates at 300 s (any get_peers rotates it when due) and again at 600 s.
    r.ask(KrpcProtocol::create_get_peers_query("ab", id_of(0x80), hash), at("203.0.113.8", 1),
          kT0 + from_seconds(300));
    const size_t table_before = r.node.routing_table().size();
    std::string altered = good;
    // Picks a letter that differs from the one there, so the token keeps its length and always
    // changes.
    altered[0] = altered[0] == 'a' ? 'b' : 'a';
    struct Case {
        const char* what;
        std::string token;
        Address from;
        NodeId hash;
        Nanos now;
    };
    // The order matters: the last case moves the clock to 600 s, while the other four use kT0,
    // after the rotation at 300 s has already happened.
    const Case cases[] = {
        {"empty", "", q, hash, kT0},
        {"altered", altered, q, hash, kT0},
        {"another IP", good, at("203.0.113.6", 4000), hash, kT0},
        {"another hash", good, q, id_of(0x14), kT0},
        {"two rotations old", good, q, hash, kT0 + from_seconds(600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Id 2 is new to the engine, so filing a refused sender would grow the table.
        auto e = r.ask(
            KrpcProtocol::create_announce_peer_query("zz", id_of(2), c.hash, 1, c.token, false),
            c.from, c.now);
        EXPECT_EQ(e.type, KrpcMessageType::Error);
        EXPECT_EQ(e.error_code, KrpcErrorCode::ProtocolError);
        EXPECT_EQ(e.error_message, "Invalid token");
    }
    EXPECT_EQ(r.node.peer_store().hash_count(), 0u);
    EXPECT_EQ(r.node.routing_table().size(), table_before);
    // A fresh token is taken, and the sender filed.
    const std::string fresh = r.ask(KrpcProtocol::create_get_peers_query("ac", id_of(0x80), hash),
                                    q, kT0 + from_seconds(600))
                                  .token;
    r.ask(KrpcProtocol::create_announce_peer_query("zz", id_of(2), hash, 1, fresh, false), q,
          kT0 + from_seconds(600));
    EXPECT_EQ(r.node.peer_store().hash_count(), 1u);
    EXPECT_EQ(r.node.routing_table().size(), table_before + 1);
}

TEST(DhtNode, GetPeersRepliesStayUnderAboutOnePointTwoKilobytes) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
        Rig r(ipv6);
        const NodeId hash = id_of(0x44);
        // At 18 bytes each, 128 IPv6 peers already come to 2304 bytes, so that reply can stay
        // under 1200 only by leaving most of them out.
        for (int i = 0; i < 128; ++i) {
            const Address peer =
                ipv6 ? Address(IpAddress::from_v6({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 0, 0, 0, 0,
                                                   0, 0, 0, uint8_t(i)}),
                               5000)
                     : Address(IpAddress::from_v4({198, 51, 100, uint8_t(i)}), 5000);
            r.node.peer_store().store(hash, peer, kT0);
        }
        // A spoofed 100-byte query.
        const Address q = ipv6 ? at("2001:db8::5") : at("203.0.113.5");
        auto gp = r.ask(KrpcProtocol::create_get_peers_query("aa", id_of(1), hash), q);
        EXPECT_EQ(gp.values.size(), ipv6 ? Engine::kMaxValuesV6 : Engine::kMaxValuesV4);
        EXPECT_LT(r.transport.sent.back().bytes.size(), 1200u);
        EXPECT_EQ(gp.values.front(), r.node.peer_store().get(hash, 1).front())
            << "first stored first";
    }
}

TEST(DhtNode, LimitedSourcesAreDroppedBeforeDecoding) {
    Rig r;
    r.fill(3);
    const Address flood = at("203.0.113.9");
    for (int i = 0; i < 50; ++i)
        r.node.on_datagram(std::vector<uint8_t>{'x'}, flood, kT0 + from_ms(i));
    r.node.ping(id_of(0x10), flood, kT0);
    const std::string txn = r.transport.sent.back().msg.transaction_id;
    // The 51st datagram, though a genuine reply to our own ping, is not even decoded.
    auto reply = KrpcProtocol::create_ping_response(txn, id_of(0x10));
    r.node.on_datagram(wire(reply), flood, kT0 + from_ms(60));
    // The ping is still waiting; a decoded reply would have taken it out of flight.
    EXPECT_EQ(r.node.rpc().in_flight(), 1u);
    // The ban began at 60 ms, so a valid ping at 200 s still gets no reply.
    const size_t sent = r.transport.sent.size();
    r.node.on_datagram(wire(KrpcProtocol::create_ping_query("aa", id_of(1))), flood,
                       kT0 + from_seconds(200));
    EXPECT_EQ(r.transport.sent.size(), sent) << "banned for 300 s";
}

// Replies to our own pings, each carrying "ip"; `matched` false sends them with a transaction id
// nobody waits for.
struct Voting : Rig {
    // Numbers the replies: it sets the last byte of each pinged id, repeating after 256, and the
    // reply's arrival in milliseconds after kT0.
    int next = 0;
    void reply_from(const Address& responder, const Address& says, bool matched = true) {
        node.ping(id_of(0x20, uint8_t(next++)), responder, kT0);
        std::string txn = transport.sent.back().msg.transaction_id;
        // Flipping bits of the first byte keeps the length but can never give back the same id.
        if (!matched) txn[0] = static_cast<char>(txn[0] ^ 0x55);
        // The answering id keeps a last byte of 0 while the pinged ids count up. The votes below
        // count even so.
        KrpcMessage reply = KrpcProtocol::create_ping_response(txn, id_of(0x20));
        reply.ip = says;
        node.on_datagram(wire(reply), responder, kT0 + from_ms(next));
    }
};

TEST(DhtNode, ExternalAddressNeedsFiveMatchedVoters) {
    testing::LogCapture log;
    const Address me = at("203.0.113.77", 1234);
    {
        Voting v;
        for (int i = 0; i < 20; ++i) v.reply_from(at("198.51.100.1", uint16_t(100 + i)), me);
        for (int i = 2; i < 5; ++i)
            v.reply_from(Address(IpAddress::from_v4({198, 51, 100, uint8_t(i)}), 1), me);
        EXPECT_EQ(v.node.external_ip().family, IpFamily::None) << "one IP votes once: four voters";
        v.reply_from(at("198.51.100.5", 1), me, false);
        v.reply_from(at("198.51.100.6", 1), me, false);
        EXPECT_EQ(v.node.external_ip().family, IpFamily::None) << "unmatched replies never vote";
        const NodeId before = v.node.own_id();
        // Had the unmatched replies counted, .5 would have been the fifth voter; instead .7 is.
        v.reply_from(at("198.51.100.7", 1), me);
        EXPECT_EQ(v.node.external_ip(), me.ip);
        EXPECT_NE(v.node.own_id(), before);
        EXPECT_TRUE(verify_node_id_for_ip(v.node.own_id(), me.ip));
        // The table has to follow the new id, because its distances are measured from it.
        EXPECT_EQ(v.node.routing_table().self_id(), v.node.own_id());
        EXPECT_TRUE(log.has("external address is 203.0.113.77, regenerated node id " +
                            node_id_short_hex(v.node.own_id()) + " (BEP 42)"));
        // The next query carries the new id.
        v.node.ping(id_of(0x30), at("198.51.100.9"), kT0);
        EXPECT_EQ(v.transport.sent.back().msg.sender_id, v.node.own_id());
    }
    {
        // Five spoofed sources, none of them queried: nothing changes.
        Voting v;
        // Five distinct addresses would be enough votes; they fail because no ping went out to
        // match them.
        for (int i = 0; i < 5; ++i) {
            KrpcMessage reply = KrpcProtocol::create_ping_response("\x01\x02", id_of(0x20));
            reply.ip = me;
            v.node.on_datagram(wire(reply),
                               Address(IpAddress::from_v4({198, 51, 100, uint8_t(i)}), 1), kT0);
        }
        EXPECT_EQ(v.node.external_ip().family, IpFamily::None);
        EXPECT_EQ(v.node.voter_count(), 0u);
    }
    {
        // Votes that never count: private, other family, the current address.
        Voting v;
        v.node.set_external_ip(at("203.0.113.1").ip);
        // Each address gets five voters of its own, fifteen in all, so a shortage of voters cannot
        // be the reason that none is adopted.
        const Address says[] = {at("10.0.0.1"), at("2001:db8::1"), at("203.0.113.1")};
        int n = 0;
        for (const Address& s : says)
            for (int i = 0; i < 5; ++i)
                v.reply_from(Address(IpAddress::from_v4({198, 51, 100, uint8_t(n++)}), 1), s);
        EXPECT_EQ(v.node.voter_count(), 0u);
        EXPECT_EQ(v.node.external_ip(), at("203.0.113.1").ip);
    }
}

TEST(DhtNode, AdoptingAnAddressTheIdAlreadyFitsKeepsIt) {
    testing::LogCapture log;
    const IpAddress me = at("203.0.113.77").ip;
    std::mt19937 rng(1);
    NodeId fits{};
    ASSERT_TRUE(generate_node_id_from_ip(me, fits, rng));
    Rig r(false, fits);
    r.node.set_external_ip(me);
    r.node.set_external_ip(me);
    EXPECT_EQ(r.node.own_id(), fits);
    const std::string line = "external address is 203.0.113.77 (node id already BEP 42-compliant)";
    const std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once";
    r.node.set_external_ip(at("10.1.1.1").ip);
    EXPECT_EQ(r.node.external_ip(), me);
}

TEST(DhtNode, VotersAreBounded) {
    Voting v;
    // Splitting i over two bytes keeps the voters distinct up to 65536. Each replies once, so the
    // per-source limit stays out of play.
    for (uint32_t i = 0; i < Engine::kMaxVoters + 100; ++i) {
        // Each voter names its own address, so no address gathers five votes.
        const Address voter(IpAddress::from_v4({20, uint8_t(i >> 8), uint8_t(i), 1}), 1);
        v.reply_from(voter, Address(IpAddress::from_v4({30, uint8_t(i >> 8), uint8_t(i), 1}), 1));
    }
    EXPECT_EQ(v.node.voter_count(), Engine::kMaxVoters);
}

TEST(DhtNode, TickSchedule) {
    testing::LogCapture log;
    Rig r;
    // An empty table: the first tick logs activity, pings nobody and starts no self lookup.
    r.node.tick(kT0);
    EXPECT_TRUE(log.has("activity: 0 lookup(s), 0 rpc in-flight, 0 stored hash(es)"));
    EXPECT_TRUE(r.transport.sent.empty());
    EXPECT_EQ(r.node.lookups().size(), 0u);

    r.fill(4);
    r.node.tick(kT0 + from_seconds(1));
    EXPECT_EQ(r.node.lookup_count(false), 1u)
        << "the self lookup starts once the table has contacts";
    const NodeId self_target = r.node.lookups()[0]->target();
    EXPECT_EQ(self_target, r.node.own_id());
    auto pings = [&] {
        int n = 0;
        for (const auto& s : r.transport.sent) n += s.msg.query_type == KrpcQueryType::Ping;
        return n;
    };
    // The tick at kT0 counted as a refresh check although the table was empty, so the next falls
    // at 6 s and the one after at 12 s; 1 s and 11 s are too early.
    EXPECT_EQ(pings(), 0) << "6 s since the first tick's refresh check";
    r.node.tick(kT0 + from_seconds(6));
    EXPECT_EQ(pings(), 1);
    r.node.tick(kT0 + from_seconds(11));
    EXPECT_EQ(pings(), 1);
    r.node.tick(kT0 + from_seconds(12));
    EXPECT_EQ(pings(), 2);

    // The self lookup finishes (its queries time out) and is reaped; the next waits for 360 s and
    // for every other lookup to end.
    r.node.tick(kT0 + from_seconds(40));
    EXPECT_EQ(r.node.lookups().size(), 0u);
    // The self lookup started at 1 s, so the next is due at 361 s; this search starts a second
    // earlier to be in its way. Null callbacks are allowed.
    r.node.find_peers(id_of(0x55), nullptr, nullptr, kT0 + from_seconds(360));
    r.node.tick(kT0 + from_seconds(361));
    EXPECT_EQ(r.node.lookups().size(), 1u) << "no self lookup while another runs";
    r.node.cancel_lookup(id_of(0x55));
    // The overdue self lookup was put off, not skipped: it starts at the next tick once nothing
    // else runs.
    r.node.tick(kT0 + from_seconds(362));
    ASSERT_EQ(r.node.lookups().size(), 1u);
    EXPECT_EQ(r.node.lookups()[0]->target(), r.node.own_id());
}

TEST(DhtNode, SeedsJoinLookupsOnlyWhileTheTableIsNearlyEmpty) {
    // Two contacts is the most that still brings in the seeds; three is the first size that does
    // not.
    for (const int contacts : {2, 3}) {
        Rig r;
        r.fill(contacts);
        r.node.bootstrap_seeds = {at("192.0.2.1"), at("192.0.2.2"), at("2001:db8::1")};
        r.node.find_peers(id_of(0x55), nullptr, nullptr, kT0);
        std::set<Address> asked;
        for (const auto& s : r.transport.sent) asked.insert(s.to);
        EXPECT_EQ(asked.count(at("192.0.2.1")), contacts <= 2 ? 1u : 0u);
        EXPECT_EQ(asked.count(at("2001:db8::1")), 0u);
        EXPECT_EQ(r.transport.sent[0].msg.want, std::vector<std::string>{"n4"});
    }
}

TEST(DhtNode, CancelledLookupsCallNothingEvenFromTheirOwnCallback) {
    Rig r;
    r.fill(3);
    int calls = 0;
    const NodeId hash = id_of(0x55);
    r.node.find_peers(
        hash, [&](const auto&) { ++calls; }, [&](const auto&) { ++calls; }, kT0);
    r.node.announce_peer(
        hash, 1, false, [&](const auto&) { ++calls; }, [&](const auto&) { ++calls; }, kT0);
    EXPECT_TRUE(r.node.lookup_active(hash, false));
    EXPECT_TRUE(r.node.lookup_active(hash, true));
    // One cancel takes the search and the announce for this hash together, along with their
    // queries.
    r.node.cancel_lookup(hash);
    EXPECT_EQ(r.node.lookups().size(), 0u);
    EXPECT_EQ(r.node.rpc().in_flight(), 0u);
    // By 30 s the queries would have timed out and ended both lookups, so a callback left behind
    // would fire here.
    r.node.tick(kT0 + from_seconds(30));
    EXPECT_EQ(calls, 0);

    // A callback that cancels its own lookup, then starts another one.
    Rig s;
    s.fill(1);
    int done = 0;
    s.node.find_peers(
        hash, nullptr,
        [&](const auto&) {
            // Runs from inside tick, while the engine is ending this very lookup, so the set of
            // lookups changes under it. The cancel must not call this again: done stays 1.
            ++done;
            s.node.cancel_lookup(hash);
            s.node.find_peers(id_of(0x56), nullptr, nullptr, kT0 + from_seconds(16));
        },
        kT0);
    s.node.tick(kT0 + from_seconds(16));  // the only query times out: the lookup ends
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(s.node.lookup_active(id_of(0x56), false));
    EXPECT_FALSE(s.node.lookup_active(hash, false));
}

TEST(DhtNode, SavedContactsOfTheOtherFamilyStayOut) {
    Rig r(true);
    NodeEntry v4, v6;
    v4.id = id_of(1);
    v4.address = at("198.51.100.1");
    v6.id = id_of(2);
    v6.address = at("2001:db8::2");
    // Contacts are filtered by family on loading, so a saved list may mix both.
    r.node.load_contacts({v4, v6});
    EXPECT_EQ(r.node.routing_table().size(), 1u);
    EXPECT_TRUE(r.node.routing_table().find_by_endpoint(v6.address).has_value());

    // Nor does the sender of a query from the other family get in.
    r.node.on_datagram(wire(KrpcProtocol::create_ping_query("aa", id_of(3))), at("198.51.100.3"),
                       kT0);
    EXPECT_EQ(r.node.routing_table().size(), 1u);
}

TEST(DhtNode, DefaultRoutersAreFiveWithTheirPorts) {
    const auto routers = Engine::default_bootstrap_nodes();
    ASSERT_EQ(routers.size(), 5u);
    const uint16_t ports[] = {6881, 6881, 6881, 25401, 6881};
    // Compared by position, so moving the one router on port 25401 fails as well.
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(routers[i].port, ports[i]);
        EXPECT_FALSE(routers[i].host.empty());
    }
}

}  // namespace
}  // namespace libvell::dht
