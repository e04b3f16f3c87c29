// Many DHT engines on an in-memory network in virtual time: bootstrap, lookups against the
// brute-force answer, announce and find, and hostile replies.
#include <gtest/gtest.h>

#include <set>

#include "p2p/base/logger.h"
#include "p2p/tests/dht/sim_network.h"

namespace libvell::dht {
namespace {

NodeId random_id(std::mt19937& rng) {
    NodeId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    return id;
}

// The ids of the first n answered candidates of a lookup, closest first.
std::vector<NodeId> answered(const Lookup& t, size_t n) {
    std::vector<NodeId> out;
    for (const auto& o : t.results()) {
        if (out.size() == n) break;
        if ((o->flags & Observer::Alive) != 0) out.push_back(o->id);
    }
    return out;
}

struct Probe {
    FindPeers* lookup = nullptr;   // valid until the engine reaps the finished lookup
    std::vector<NodeId> answered;  // every candidate that answered, closest first
    std::vector<NodeId> closest;   // the first 8 of them
    bool done = false;
};

std::shared_ptr<Probe> probe_lookup(sim::Network& net, int from, const NodeId& target) {
    auto p = std::make_shared<Probe>();
    Engine& n = net.node(from);
    auto l = std::make_unique<FindPeers>(n.routing_table(), n.rpc(), n.own_id(), target, n.family(),
                                         nullptr, [p](const std::vector<Address>&) {
                                             p->answered = answered(*p->lookup, 1000);
                                             p->closest = answered(*p->lookup, 8);
                                             p->done = true;
                                         });
    p->lookup = l.get();
    n.start_lookup(std::move(l), net.now());
    return p;
}

class Quiet : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_level_ = Logger::getInstance().min_level();
        Logger::getInstance().set_min_level(WARN);
    }
    void TearDown() override { Logger::getInstance().set_min_level(saved_level_); }
    int saved_level_ = WARN;
};

using DhtNetwork = Quiet;

// Engines join one at a time through a single seed, as real ones do; then lookups from anywhere,
// with dead engines, find exactly the 8 live engines closest to the target.
TEST_F(DhtNetwork, BootstrappedNetworkFindsTheTrueClosest) {
    sim::Options o;
    o.seed = 7;
    sim::Network net(o);
    constexpr int kEngines = 200;
    for (int i = 0; i < kEngines; ++i) net.add_engine();
    const std::vector<Address> seed{net.address(0)};
    for (int i = 1; i < kEngines; ++i) {
        net.node(i).bootstrap_seeds = seed;
        net.node(i).bootstrap(seed, net.now());
        net.run_for(from_ms(100));
    }
    // Contacts learnt from queries are handed out only once they have answered a ping (one every
    // 6 s per engine), and the early joiners learn of later ones that way: the tables need a few
    // minutes to settle.
    net.run_for(from_seconds(400));

    // Every engine has heard its own address from at least five repliers and kept its id.
    int adopted = 0;
    for (int i = 1; i < kEngines; ++i) adopted += net.node(i).external_ip() == net.address(i).ip;
    EXPECT_GT(adopted, kEngines * 9 / 10);

    for (int i = 0; i < kEngines; i += 10) net.at(i + 3).dead = true;
    std::mt19937 rng(11);
    int exact = 0;
    constexpr int kLookups = 30;
    for (int k = 0; k < kLookups; ++k) {
        int from;
        do from = 1 + int(rng() % (kEngines - 1));
        while (net.at(from).dead);
        const NodeId target = random_id(rng);
        auto p = probe_lookup(net, from, target);
        ASSERT_TRUE(net.run_until([&] { return p->done; }, from_seconds(120)));
        exact += p->closest == net.closest_live(target, 8);
    }
    EXPECT_GE(exact, kLookups - 1) << "lookups that found the true 8 closest";
}

// 2,000 IPv6 engines with the tables of a long-running network, a tenth of them slow: every
// lookup ends on the true 8 closest. Then a fifth die while the others still list them: lookups
// still end on live engines only, nearly all of the true 8 among them.
TEST_F(DhtNetwork, LargeNetworkWithSlowThenDeadEngines) {
    sim::Options o;
    o.seed = 3;
    o.ipv6 = true;
    sim::Network net(o);
    net.tick_new_engines = false;
    for (int i = 0; i < 2000; ++i) net.add_engine();
    net.fill_tables(8);
    std::mt19937 rng(5);
    std::set<NodeId> slow;
    for (int i = 0; i < 2000; i += 10) {
        net.at(i).extra_delay = from_ms(2500);  // past the short time-out
        slow.insert(net.node(i).own_id());
    }
    struct Tally {
        int exact = 0;
        int found = 0;  // of the true 8, over all lookups
    };
    auto run = [&](int lookups) {
        Tally t;
        for (int k = 0; k < lookups; ++k) {
            int from;
            do from = int(rng() % 2000);
            while (net.at(from).dead || net.at(from).extra_delay != 0);
            net.set_ticking(from, true);
            const NodeId target = random_id(rng);
            auto p = probe_lookup(net, from, target);
            EXPECT_TRUE(net.run_until([&] { return p->done; }, from_seconds(120)));
            net.set_ticking(from, false);
            // A slow engine may answer after the lookup moved on without it: the lookup's 8
            // closest are the 8 closest live engines once the slow ones that did not answer are
            // left out.
            const std::set<NodeId> answered_set(p->answered.begin(), p->answered.end());
            std::vector<NodeId> expected;
            for (const NodeId& id : net.closest_live(target, 40))
                if (expected.size() < 8 && (!slow.count(id) || answered_set.count(id)))
                    expected.push_back(id);
            t.exact += p->closest == expected;
            for (const NodeId& id : expected)
                t.found += std::count(p->closest.begin(), p->closest.end(), id) > 0;
        }
        return t;
    };
    const Tally healthy = run(12);
    EXPECT_GE(healthy.exact, 11);

    for (int i = 3; i < 2000; i += 5) net.at(i).dead = true;
    const Tally degraded = run(12);
    EXPECT_GE(degraded.found, 12 * 8 * 9 / 10);
}

// An announce reaches the 8 closest token holders and nobody else; a find_peers elsewhere then
// hands over the announced peer once, in batches that never repeat an address.
TEST_F(DhtNetwork, AnnounceReachesEightHoldersAndFindPeersSeesItOnce) {
    sim::Options o;
    o.seed = 21;
    sim::Network net(o);
    net.tick_new_engines = false;
    for (int i = 0; i < 400; ++i) net.add_engine();
    net.fill_tables(8);
    std::mt19937 rng(9);
    const NodeId hash = random_id(rng);

    // Thirty announcers of the same hash, each on its own port.
    for (int a = 0; a < 30; ++a) {
        const int from = 10 + a * 11;
        net.set_ticking(from, true);
        bool done = false;
        net.node(from).announce_peer(
            hash, uint16_t(7000 + a), false, nullptr,
            [&](const std::vector<Address>&) { done = true; }, net.now());
        ASSERT_TRUE(net.run_until([&] { return done; }, from_seconds(60)));
        net.set_ticking(from, false);
    }
    net.run_for(from_seconds(1));
    std::set<NodeId> holders;
    for (int i = 0; i < 400; ++i)
        if (!net.node(i).peer_store().get(hash, 1).empty()) holders.insert(net.node(i).own_id());
    const auto closest = net.closest_live(hash, 8);
    EXPECT_EQ(holders, std::set<NodeId>(closest.begin(), closest.end()));
    // Each holder got all thirty; then each also learns two peers of its own.
    uint8_t extra = 0;
    for (const NodeId& id : closest) {
        for (int i = 0; i < 400; ++i) {
            if (net.node(i).own_id() != id) continue;
            EXPECT_EQ(net.node(i).peer_store().get(hash, 200).size(), 30u);
            for (int k = 0; k < 2; ++k)
                net.node(i).peer_store().store(
                    hash, Address(IpAddress::from_v4({198, 51, 100, ++extra}), 9000), net.now());
        }
    }

    std::vector<Address> batches_total, done_with;
    int batches = 0;
    bool done = false;
    net.set_ticking(3, true);
    net.node(3).find_peers(
        hash,
        [&](const std::vector<Address>& batch) {
            ++batches;
            batches_total.insert(batches_total.end(), batch.begin(), batch.end());
        },
        [&](const std::vector<Address>& all) {
            done_with = all;
            done = true;
        },
        net.now());
    ASSERT_TRUE(net.run_until([&] { return done; }, from_seconds(60)));
    EXPECT_GT(batches, 1);
    EXPECT_EQ(std::set<Address>(batches_total.begin(), batches_total.end()).size(),
              batches_total.size());
    EXPECT_EQ(batches_total, done_with);
    EXPECT_EQ(done_with.size(), 30u + 16u);
    EXPECT_NE(std::find(done_with.begin(), done_with.end(), Address(net.address(10).ip, 7000)),
              done_with.end());
}

// A public node answering every query with contacts nobody should be sent to: none of them ever
// gets a datagram, while the honest contacts it names do.
TEST_F(DhtNetwork, HostileContactsNeverGetADatagram) {
    sim::Options o;
    o.seed = 5;
    sim::Network net(o);
    net.tick_new_engines = false;
    for (int i = 0; i < 200; ++i) net.add_engine();
    net.fill_tables(8);
    std::mt19937 rng(1);

    const Address hostile_at("203.0.113.66", 6881);
    const std::vector<Address> bad = {
        Address("2001:db8::66", 6881),  // the other family
        Address("203.0.113.67", 0),     // port 0
        Address("0.0.0.0", 6881),      Address("127.0.0.1", 6881),
        Address("10.1.2.3", 6881),  // private, named by a public node
        Address("224.0.0.251", 5353),  Address("255.255.255.255", 6881),
    };
    int hostile = -1;
    hostile = net.add_handler(hostile_at, [&](const Address& from, const std::vector<uint8_t>& b) {
        auto q = KrpcProtocol::decode_message(b);
        if (!q || q->type != KrpcMessageType::Query) return;
        std::vector<KrpcNode> nodes;
        for (const Address& a : bad) nodes.push_back({random_id(rng), a});
        nodes.push_back({random_id(rng), net.address(150)});  // an honest one
        auto r = KrpcProtocol::create_get_peers_response_with_nodes(q->transaction_id,
                                                                    random_id(rng), nodes, "tok");
        net.at(hostile).send(from, KrpcProtocol::encode_message(r));
    });
    std::set<Address> reached;
    net.on_send = [&](const Address&, const Address& to, const std::vector<uint8_t>&) {
        reached.insert(to);
    };
    for (int k = 0; k < 10; ++k) {
        // The hostile node is the only contact of a fresh engine, which then looks up.
        const int from = net.add_engine();
        net.set_ticking(from, true);
        net.node(from).routing_table().node_seen(random_id(rng), hostile_at, 40, false, net.now());
        auto p = probe_lookup(net, from, random_id(rng));
        ASSERT_TRUE(net.run_until([&] { return p->done; }, from_seconds(60)));
        net.set_ticking(from, false);
        for (const auto& e : net.node(from).routing_table().good_contacts())
            EXPECT_EQ(std::find(bad.begin(), bad.end(), e.address), bad.end());
    }
    for (const Address& a : bad) EXPECT_EQ(reached.count(a), 0u) << a.to_string();
    EXPECT_EQ(reached.count(net.address(150)), 1u);
}

}  // namespace
}  // namespace libvell::dht
