/*
 * Drives peer lookups and announces without a network: queries end up in a list, replies are made
 * by hand, and the time is passed in as a number. A test adds candidates to the lookup of a Rig,
 * starts it, and then answers queries or advances the time with tick. It judges the outcome by the
 * queries sent, the candidates kept, the routing table and the recorded callbacks. The target is
 * the all-zero id throughout, so an id is also its own distance.
 */
#include "p2p/dht/lookup.h"

#include <gtest/gtest.h>

#include <set>

#include "p2p/tests/base/net_test_support.h"

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(5 * 3600);

struct Sent {
    Address to;
    KrpcMessage msg;
};
// Stores each datagram in decoded form and reports success. One that does not decode is stored as
// a default message, so the count of sent entries still holds.
struct FakeTransport : Transport {
    bool send(const Address& to, const std::vector<uint8_t>& bytes) override {
        auto m = KrpcProtocol::decode_message(bytes);
        sent.push_back({to, m ? *m : KrpcMessage{}});
        return true;
    }
    std::vector<Sent> sent;
};

// An id at XOR distance `d` (in its last two bytes) from the all-zero target.
NodeId near(uint16_t d) {
    NodeId id{};
    // High byte first, as ids compare: near(1000) ends in 0x03 0xE8 and sorts behind near(999).
    id[18] = uint8_t(d >> 8);
    id[19] = uint8_t(d);
    return id;
}

Address pub(int n, uint16_t port = 6881) {
    return Address(IpAddress::from_v4({uint8_t(20 + n / 256), uint8_t(n % 256), 1, 9}), port);
}

// Member order matters: the lookup is built from the table and the RpcManager and its callbacks
// write to the vectors, so it is declared last and destroyed first. The callbacks hold the Rig's
// address, so a Rig must stay where it was created.
struct Rig {
    FakeTransport transport;
    RoutingTable table{NodeId{0xFF}, true};
    RpcManager rpc{transport};
    std::vector<std::vector<Address>> batches;
    std::vector<Address> done_with;
    int done_calls = 0;
    std::unique_ptr<FindPeers> lookup = make(false);

    // Both kinds share the same recording callbacks. The announce variant also takes the port,
    // 4000, which a later test looks for in the queries.
    std::unique_ptr<FindPeers> make(bool announce) {
        auto on_peers = [this](const std::vector<Address>& b) { batches.push_back(b); };
        auto on_done = [this](const std::vector<Address>& all) {
            done_with = all;
            ++done_calls;
        };
        if (announce)
            return std::make_unique<Announce>(table, rpc, NodeId{0xFF}, NodeId{}, IpFamily::V4,
                                              4000, false, on_peers, on_done);
        return std::make_unique<FindPeers>(table, rpc, NodeId{0xFF}, NodeId{}, IpFamily::V4,
                                           on_peers, on_done);
    }
    // The query in flight to that address; replies to it with the given contacts and values.
    bool reply(const Address& from, const NodeId& id, std::vector<KrpcNode> nodes,
               std::vector<Address> values = {}, std::string token = "tok",
               Nanos now = kT0 + from_ms(100)) {
        // Searches from the newest query back, so a contact asked more than once gets a reply to
        // the latest query.
        for (auto it = transport.sent.rbegin(); it != transport.sent.rend(); ++it) {
            if (it->to != from || it->msg.type != KrpcMessageType::Query) continue;
            // A reply carries either values or contacts: when values are given, the nodes argument
            // is ignored.
            auto r = values.empty() ? KrpcProtocol::create_get_peers_response_with_nodes(
                                          it->msg.transaction_id, id, nodes, token)
                                    : KrpcProtocol::create_get_peers_response(
                                          it->msg.transaction_id, id, values, token);
            // Encoding and decoding again gives the lookup just what would survive the wire, for
            // example contacts sorted by family.
            auto wire = KrpcProtocol::decode_message(KrpcProtocol::encode_message(r));
            // The result tells whether the RpcManager still knew the query; a cancelled or expired
            // one gives false, as does an address that was not asked.
            return rpc.handle_response(*wire, from, now);
        }
        return false;
    }
    size_t queries_to(const Address& a) const {
        size_t n = 0;
        for (const auto& s : transport.sent) n += s.to == a;
        return n;
    }
};

TEST(Lookup, ContactsAreDedupedBySubnetAndIdAndCappedAtOneHundred) {
    Rig r;
    for (int i = 0; i < 3; ++i) r.lookup->add_entry(near(uint16_t(1000 + i)), pub(i), 0);
    r.lookup->start(kT0);
    // Three queries at once is the starting branch factor.
    ASSERT_EQ(r.transport.sent.size(), 3u);
    EXPECT_EQ(r.lookup->invoke_count(), 3);
    EXPECT_EQ(r.transport.sent[0].msg.want, std::vector<std::string>{});

    // Same id again, another contact of a public /24 already taken: nothing. Two private contacts
    // of one /24: both kept.
    const size_t before = r.lookup->results().size();
    // The first repeats an id under a new address, the second repeats the address of pub(1) under
    // a new id and port; either is enough to be dropped.
    r.lookup->add_entry(near(1000), pub(50), 0);
    r.lookup->add_entry(near(500), Address(pub(1).ip, 7000), 0);
    r.lookup->add_entry(near(501), Address("10.0.0.1", 6881), 0);
    r.lookup->add_entry(near(502), Address("10.0.0.2", 6881), 0);
    EXPECT_EQ(r.lookup->results().size(), before + 2);

    // More than 100 candidates: the farthest go, and their in-flight queries are withdrawn.
    for (int i = 0; i < 120; ++i) r.lookup->add_entry(near(uint16_t(10 + i)), pub(100 + i), 0);
    // The 120 new distances run from 10 to 129, so the 100 kept are 10 to 109. The three contacts
    // asked first, at 1000 to 1002, fall out and take their queries with them.
    EXPECT_EQ(r.lookup->results().size(), Lookup::kMaxResults);
    EXPECT_EQ(r.lookup->invoke_count(), 0);
    EXPECT_EQ(r.rpc.in_flight(), 0u);
    // The query is still in the sent list, so the reply is built and delivered, but no pending
    // query matches it any more.
    EXPECT_FALSE(r.reply(pub(0), near(1000), {})) << "its query was cancelled";
}

// A query past the short time-out raises the branch factor by one, and its end, however it comes,
// lowers it again: here 3 to 6 and back to 3.
TEST(Lookup, SlowQueriesRaiseThenRestoreTheBranchFactor) {
    Rig r;
    for (int i = 0; i < 9; ++i) r.lookup->add_entry(near(uint16_t(100 + i)), pub(i), 0);
    r.lookup->start(kT0);
    ASSERT_EQ(r.transport.sent.size(), 3u);
    r.rpc.tick(kT0 + from_seconds(2));  // all three pass the short time-out
    EXPECT_EQ(r.lookup->branch_factor(), 6);
    EXPECT_EQ(r.transport.sent.size(), 6u) << "each slow query frees a slot";
    // The slow ones end: one answers late, one fails by error, one by the hard time-out.
    EXPECT_TRUE(r.reply(pub(0), near(100), {}, {}, "tok", kT0 + from_seconds(3)));
    // A slow query still accepts its answer, at three seconds here, and that takes back its share
    // of the factor.
    EXPECT_EQ(r.lookup->branch_factor(), 5);
    // The second query sent went to pub(1), so the error has to carry its transaction id and come
    // from that address.
    auto err = KrpcProtocol::create_error(r.transport.sent[1].msg.transaction_id,
                                          KrpcErrorCode::GenericError, "no");
    EXPECT_TRUE(r.rpc.handle_response(err, pub(1), kT0 + from_seconds(3)));
    EXPECT_EQ(r.lookup->branch_factor(), 4);
    // The others answer in time and new queries go out, keeping the lookup open.
    for (int i = 3; i < 6; ++i)
        EXPECT_TRUE(
            r.reply(pub(i), near(uint16_t(100 + i)), {}, {}, "tok", kT0 + from_seconds(14)));
    // Six queries went out before; the three answers make room for the last three candidates.
    EXPECT_EQ(r.transport.sent.size(), 9u);
    // The third query, unanswered since the start, now reaches the hard time-out. The newest three
    // are one second old and not yet slow, so the factor drops to 3 while they keep the lookup
    // open.
    r.rpc.tick(kT0 + from_seconds(15));
    EXPECT_FALSE(r.lookup->done());
    EXPECT_EQ(r.lookup->branch_factor(), 3);
}

TEST(Lookup, ConvergesPastAShortTimeoutAndIgnoresTheLateReply) {
    Rig r;
    for (int i = 0; i < 2; ++i) r.lookup->add_entry(near(uint16_t(100 + i)), pub(i), 0);
    r.lookup->start(kT0);
    EXPECT_TRUE(r.reply(pub(0), near(100), {}));
    EXPECT_FALSE(r.lookup->done());
    // With no other candidate left to ask, the slow query is all that remains, and the lookup ends
    // without waiting for its hard time-out.
    r.rpc.tick(kT0 + from_seconds(2));
    EXPECT_TRUE(r.lookup->done()) << "the slow query no longer holds the lookup";
    EXPECT_EQ(r.done_calls, 1);
    EXPECT_NE(r.lookup->results()[1]->flags & Observer::Abandoned, 0);
    // The late reply finds no pending query, so the closer contact it names is not followed up.
    EXPECT_FALSE(r.reply(pub(1), near(101), {{near(1), pub(40)}}));
    EXPECT_EQ(r.queries_to(pub(40)), 0u);

    // Nothing to ask at all: done at once with nothing found.
    Rig empty;
    empty.lookup->start(kT0);
    EXPECT_TRUE(empty.lookup->done());
    // The completion callback also runs when no query was sent, so a caller waiting for it is not
    // left hanging.
    EXPECT_EQ(empty.done_calls, 1);
    EXPECT_TRUE(empty.done_with.empty());
}

TEST(Lookup, SeedsTakeTheirIdWhenTheyAnswerWithOne) {
    Rig r;
    r.lookup->add_seed(pub(1));
    r.lookup->add_seed(pub(2));
    r.lookup->add_seed(Address("2001:db8::1", 6881));  // the other family: never asked
    r.lookup->add_seed(Address("0.0.0.0", 6881));
    r.lookup->add_entry(near(900), pub(3), 0);
    r.lookup->start(kT0);
    // Two usable seeds and the one entry; the IPv6 and the unspecified address are left out.
    EXPECT_EQ(r.transport.sent.size(), 3u);
    EXPECT_TRUE(r.reply(pub(1), near(5), {}, {}, "seed-token"));
    // All zeros is also the target here, so taken at its word this responder would sort as the
    // closest node of all.
    EXPECT_TRUE(r.reply(pub(2), NodeId{}, {}));
    // The seed with an id moved to the front; the one that answered all zeros stays unsorted.
    EXPECT_EQ(r.lookup->results()[0]->id, near(5));
    // The token is stored under the id learned from the reply, as a seed starts without one.
    EXPECT_EQ(r.lookup->tokens().at(near(5)), "seed-token");
    EXPECT_EQ(r.lookup->tokens().count(NodeId{}), 0u);
    EXPECT_EQ(r.table.size(), 1u) << "the all-zero responder is not filed";
}

TEST(Lookup, PeersArriveInDistinctBatchesAndOnceAtTheEnd) {
    Rig r;
    for (int i = 0; i < 3; ++i) r.lookup->add_entry(near(uint16_t(100 + i)), pub(i), 0);
    r.lookup->start(kT0);
    const Address a("198.51.100.1", 1), b("198.51.100.2", 2), c("198.51.100.3", 3);
    // The address repeated within one reply is dropped as well, so the first batch is {a, b}.
    EXPECT_TRUE(r.reply(pub(0), near(100), {}, {a, b, a}));
    EXPECT_TRUE(r.reply(pub(1), near(101), {}, {b}));  // nothing new: no batch
    EXPECT_TRUE(r.reply(pub(2), near(102), {}, {c, b}));
    ASSERT_TRUE(r.lookup->done());
    EXPECT_EQ(r.batches, (std::vector<std::vector<Address>>{{a, b}, {c}}));
    // The final list keeps the order in which the peers were first seen.
    EXPECT_EQ(r.done_with, (std::vector<Address>{a, b, c}));
    EXPECT_EQ(r.done_calls, 1);
}

std::string token_of(int i) {
    std::string t(1, 't');
    // The number equals the second byte of pub(i), which lets the test work out from an address
    // which token belongs to it.
    t += std::to_string(i);
    return t;
}

TEST(Lookup, AnnounceGoesToTheEightClosestTokenHolders) {
    Rig r;
    // Replaces the plain lookup before candidates are added, since those belong to the lookup
    // object and not to the Rig.
    r.lookup = r.make(true);
    for (int i = 0; i < 12; ++i) r.lookup->add_entry(near(uint16_t(100 + i)), pub(i), 0);
    // Only the first few candidates are asked at once, so the loops below run in rounds. The
    // result of reply is not checked there, because a contact that answered in an earlier round
    // still counts as asked once.
    r.lookup->start(kT0);
    // Every candidate answers, the farther ones first, so that more than 8 have answered when the
    // lookup converges; the closest one gives no token.
    for (int round = 0; round < 12; ++round)
        for (int i = 11; i >= 0; --i)
            if (r.queries_to(pub(i)) == 1)
                r.reply(pub(i), near(uint16_t(100 + i)), {}, {}, i == 0 ? "" : token_of(i));
    ASSERT_TRUE(r.lookup->done());
    std::vector<Address> announced;
    for (const auto& s : r.transport.sent)
        if (s.msg.query_type == KrpcQueryType::AnnouncePeer) {
            announced.push_back(s.to);
            EXPECT_EQ(s.msg.port, 4000);
            EXPECT_EQ(s.msg.token, token_of(s.to.ip.bytes[1]));
        }
    // pub(0) is the closest but gave no token, so the eight places go to 1 through 8, nearest
    // first, and the farther ones are left out.
    EXPECT_EQ(announced, (std::vector<Address>{pub(1), pub(2), pub(3), pub(4), pub(5), pub(6),
                                               pub(7), pub(8)}));
    // A later token for the same id does not replace the first one.
    r.lookup->got_token(near(101), "second");
    EXPECT_EQ(r.lookup->tokens().at(near(101)), "t1");
}

// Contacts named in a reply that the engine must never send to.
TEST(Lookup, HostileContactsAreNeitherQueriedNorFiled) {
    // Whether a contact is usable depends on who named it: a private or loopback address is
    // accepted only from a responder on such a network.
    struct Case {
        const char* contact;
        uint16_t port;
        const char* named_by;
        bool usable;
    };
    const Case cases[] = {
        {"20.1.1.9", 6881, "20.0.1.9", true},
        {"2001:db8::1", 6881, "20.0.1.9", false},  // other family
        {"20.1.1.9", 0, "20.0.1.9", false},
        {"0.0.0.0", 6881, "20.0.1.9", false},
        {"224.0.0.1", 6881, "20.0.1.9", false},
        {"255.255.255.255", 6881, "20.0.1.9", false},
        {"127.0.0.1", 6881, "20.0.1.9", false},
        {"10.0.0.5", 6881, "20.0.1.9", false},
        {"169.254.3.3", 6881, "20.0.1.9", false},
        {"10.0.0.5", 6881, "10.0.0.1", true},    // a private network
        {"127.0.0.2", 6881, "127.0.0.1", true},  // a loopback one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.contact) + " named by " + c.named_by);
        const Address contact(c.contact, c.port), responder(c.named_by, 6881);
        // The rule is checked on its own first, then through a whole lookup, which shows that the
        // engine applies it.
        EXPECT_EQ(usable_contact(contact, IpFamily::V4, responder), c.usable);
        Rig r;
        r.lookup->add_entry(near(100), responder, 0);
        r.lookup->start(kT0);
        // Distance 3 beats the responder's 100, so an accepted contact is queried at once and a
        // refused one cannot be merely waiting its turn.
        r.reply(responder, near(100), {{near(3), contact}});
        EXPECT_EQ(r.queries_to(contact), c.usable ? 1u : 0u);
        // A usable contact is filed in the table as soon as it is named, before it has answered.
        EXPECT_EQ(r.table.find_by_endpoint(contact).has_value(), c.usable);
    }
    // For IPv6 an IPv4-mapped address, a multicast one and a plain IPv4 one are refused, and a
    // global one is accepted.
    EXPECT_FALSE(usable_contact(Address("::ffff:20.1.1.9", 6881), IpFamily::V6));
    EXPECT_FALSE(usable_contact(Address("ff02::1", 6881), IpFamily::V6));
    EXPECT_FALSE(usable_contact(Address("20.1.1.9", 6881), IpFamily::V6));
    EXPECT_TRUE(usable_contact(Address("2001:db8::1", 6881), IpFamily::V6));
}

TEST(Lookup, DestroyingALookupWithdrawsItsQueriesSilently) {
    Rig r;
    for (int i = 0; i < 3; ++i) r.lookup->add_entry(near(uint16_t(100 + i)), pub(i), 0);
    r.lookup->start(kT0);
    EXPECT_EQ(r.rpc.in_flight(), 3u);
    r.lookup.reset();
    EXPECT_EQ(r.rpc.in_flight(), 0u);
    // Well past the hard time-out: a query left behind would now call into the destroyed lookup.
    r.rpc.tick(kT0 + from_seconds(20));
    // Destruction is not completion, so the callback stays silent.
    EXPECT_EQ(r.done_calls, 0);
}

TEST(Lookup, LookupNumbersGrowAcrossLookups) {
    // Each Rig builds one lookup as it is constructed, a before b, so the two numbers must be
    // neighbours.
    Rig a, b;
    EXPECT_EQ(b.lookup->lookup_id(), a.lookup->lookup_id() + 1);
}

}  // namespace
}  // namespace libvell::dht
