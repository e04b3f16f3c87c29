#include "p2p/dht/routing_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <set>

#include "p2p/tests/base/net_test_support.h"

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(1 * 3600);

Address addr(const char* ip, uint16_t port = 6881) {
    return Address(*IpAddress::parse(ip), port);
}
Address private_addr(uint32_t n, uint16_t port = 6881) {
    return Address(IpAddress::from_v4({10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}), port);
}

// An id sharing exactly `shared` leading bits with `self` (the rest random).
NodeId id_in_bucket(const NodeId& self, int shared, std::mt19937& rng) {
    NodeId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    for (int bit = 0; bit <= shared && bit < 160; ++bit) {
        const uint8_t mask = uint8_t(0x80 >> (bit % 8));
        const bool want = (self[bit / 8] & mask) != 0;
        const bool flip = bit == shared;
        if (want != flip)
            id[bit / 8] |= mask;
        else
            id[bit / 8] &= uint8_t(~mask);
    }
    return id;
}

NodeId id_from_byte(uint8_t first, uint8_t last = 0) {
    NodeId id{};
    id[0] = first;
    id[19] = last;
    return id;
}

const NodeEntry* find(const RoutingTable& t, const NodeId& id, bool* live = nullptr) {
    for (const auto& b : t.buckets()) {
        for (const auto& c : b.live)
            if (c.id == id) {
                if (live) *live = true;
                return &c;
            }
        for (const auto& c : b.replacements)
            if (c.id == id) {
                if (live) *live = false;
                return &c;
            }
    }
    return nullptr;
}

void check_invariants(const RoutingTable& t, const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(t.ip_index_consistent());
    ASSERT_LE(t.buckets().size(), RoutingTable::kMaxBuckets);
    ASSERT_GE(t.buckets().size(), 1u);
    std::set<NodeId> ids;
    const int last = static_cast<int>(t.buckets().size()) - 1;
    for (int i = 0; i <= last; ++i) {
        const auto& b = t.buckets()[i];
        ASSERT_LE(static_cast<int>(b.live.size()), t.bucket_limit(i));
        ASSERT_LE(b.replacements.size(), RoutingTable::kReplacements);
        for (const auto* list : {&b.live, &b.replacements})
            for (const NodeEntry& c : *list) {
                ASSERT_NE(c.id, t.self_id());
                ASSERT_TRUE(ids.insert(c.id).second) << "id twice";
                ASSERT_EQ(t.bucket_index(c.id), i) << "contact in the wrong bucket";
            }
    }
}

// Fixed seeds, so a run is repeatable and reaches the deep splits every time; VELL_TEST_SEED
// adds one of the caller's choosing.
std::vector<uint32_t> property_seeds() {
    std::vector<uint32_t> seeds = {1, 2, 3};
    if (const char* extra = std::getenv("VELL_TEST_SEED"))
        seeds.push_back(static_cast<uint32_t>(std::strtoul(extra, nullptr, 10)));
    return seeds;
}

void random_operations(uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    NodeId self = id_from_byte(0x5a, 0xa5);
    RoutingTable t(self, true);
    std::vector<std::pair<NodeId, Address>> known;
    auto some_address = [&]() -> Address {
        switch (rng() % 4) {
            case 0:
                return Address(IpAddress::from_v4({192, 0, 2, uint8_t(rng() % 8)}),
                               uint16_t(1000 + rng() % 3));
            case 1:
                return Address(IpAddress::from_v4({198, 51, 100, uint8_t(rng() % 8)}), 6881);
            case 2:
                return Address(IpAddress::from_v4({203, 0, 113, uint8_t(rng() % 8)}), 6881);
            default:
                return private_addr(rng() % 4000, uint16_t(2000 + rng() % 2));
        }
    };
    for (int step = 0; step < 6000; ++step) {
        const unsigned op = rng() % 100;
        const Nanos now = kT0 + from_seconds(step);
        if (op < 35 || known.empty()) {
            // Mostly deep ids so buckets split far, sometimes any bucket.
            const int shared =
                rng() % 3 == 0 ? static_cast<int>(rng() % 160) : static_cast<int>(rng() % 12);
            known.emplace_back(id_in_bucket(t.self_id(), shared, rng), some_address());
            t.heard_about(known.back().first, known.back().second, rng() % 2 == 0);
        } else if (op < 75) {
            auto& [id, a] = known[rng() % known.size()];
            if (rng() % 5 == 0) a = some_address();  // answers from elsewhere
            t.node_seen(id, a, static_cast<uint16_t>(rng() % 3 == 0 ? kRttUnknown : rng() % 500),
                        rng() % 2, now);
        } else if (op < 95) {
            const auto& [id, a] = known[rng() % known.size()];
            t.node_failed(id, a);
        } else if (op < 97) {
            t.set_self(id_in_bucket(t.self_id(), static_cast<int>(rng() % 8), rng));
        } else {
            std::vector<NodeEntry> batch;
            for (int k = 0; k < 20; ++k) {
                NodeEntry e;
                e.id = id_in_bucket(t.self_id(), static_cast<int>(rng() % 10), rng);
                e.address = some_address();
                e.last_seen = now;
                e.fail_count = static_cast<uint8_t>(rng() % 2 == 0 ? 0 : kNeverAnswered);
                batch.push_back(e);
            }
            t.load_contacts(batch);
        }
        check_invariants(t, "step " + std::to_string(step));
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(t.buckets().size(), 3u);
}

TEST(RoutingTable, RandomOperationsKeepTheInvariants) {
    for (uint32_t seed : property_seeds()) random_operations(seed);
}

// The split whose nested insert evicts the only contact of the new bucket, which is then pruned:
// nothing may touch the bucket that is gone.
TEST(RoutingTable, SplitThenPruneOfTheNewBucket) {
    RoutingTable t(NodeId{}, false);
    for (uint8_t k = 0; k < 7; ++k)
        ASSERT_TRUE(t.node_seen(id_from_byte(0x80, k + 1), private_addr(k), 50, false, kT0));
    const Address shared = addr("203.0.113.9");
    const NodeId stale = id_from_byte(0x40);
    ASSERT_TRUE(t.node_seen(stale, shared, 50, false, kT0));
    const NodeId newcomer = id_from_byte(0x90, 1);
    t.heard_about(newcomer, addr("198.51.100.7", 1000), false);  // waits as a replacement
    // It answers from the stale contact's endpoint: a split, then the eviction empties bucket 1.
    testing::LogCapture log;
    EXPECT_FALSE(t.node_seen(newcomer, shared, 40, false, kT0));
    EXPECT_TRUE(log.has("bucket split \xe2\x86\x92 2 bucket(s): #0 keeps 7, #1 gets 1 live"))
        << log.text();
    EXPECT_EQ(t.buckets().size(), 1u);
    EXPECT_EQ(find(t, stale), nullptr);
    EXPECT_TRUE(t.ip_index_consistent());
    EXPECT_TRUE(t.node_seen(newcomer, shared, 40, false, kT0));  // next time it gets in
    check_invariants(t, "after");
}

TEST(RoutingTable, ReportsMergeIntoOneContact) {
    std::mt19937 rng(3);
    RoutingTable t(NodeId{}, true);
    const NodeId id = id_in_bucket(t.self_id(), 0, rng);
    t.heard_about(id, addr("192.0.2.1"), true);
    t.heard_about(id, addr("192.0.2.1"), false);
    ASSERT_TRUE(t.node_seen(id, addr("192.0.2.1"), kRttUnknown, false, kT0));
    EXPECT_TRUE(find(t, id)->verified);
    // A second-hand report of a live contact changes neither address nor last_seen.
    t.heard_about(id, addr("192.0.2.99", 1), false);
    EXPECT_EQ(find(t, id)->address, addr("192.0.2.1"));
    EXPECT_EQ(find(t, id)->last_seen, kT0);
    // rtt: first sample as is, then floor(2*old/3) + floor(new/3), unknown leaves it.
    const struct {
        uint16_t sample;
        uint16_t expected;
    } rtts[] = {{90, 90}, {30, 70}, {kRttUnknown, 70}, {1, 46}};
    for (const auto& r : rtts) {
        t.node_seen(id, addr("192.0.2.1"), r.sample, false, kT0);
        EXPECT_EQ(find(t, id)->rtt, r.expected) << r.sample;
    }
    // Answering from a new address moves the contact and its IP count.
    t.node_seen(id, addr("192.0.2.2", 7), kRttUnknown, false, kT0 + from_seconds(5));
    EXPECT_EQ(find(t, id)->address, addr("192.0.2.2", 7));
    EXPECT_EQ(find(t, id)->last_seen, kT0 + from_seconds(5));
    EXPECT_TRUE(t.ip_index_consistent());
}

TEST(RoutingTable, IpDiversity) {
    std::mt19937 rng(4);
    RoutingTable t(NodeId{}, true);
    const NodeId a = id_in_bucket(t.self_id(), 0, rng), b = id_in_bucket(t.self_id(), 0, rng);
    const NodeId c = id_in_bucket(t.self_id(), 0, rng);
    ASSERT_TRUE(t.node_seen(a, addr("203.0.113.5", 1000), 10, false, kT0));
    EXPECT_FALSE(t.node_seen(b, addr("203.0.113.5", 2000), 10, false, kT0)) << "same public IP";
    EXPECT_FALSE(t.node_seen(c, addr("203.0.113.200"), 10, false, kT0)) << "same /24, same bucket";
    EXPECT_TRUE(t.node_seen(b, addr("192.168.1.2"), 10, false, kT0));
    EXPECT_TRUE(t.node_seen(c, addr("192.168.1.3"), 10, false, kT0))
        << "private addresses are not limited";
    // The /24 rule holds per bucket: after a split the same /24 gets into the other bucket.
    RoutingTable narrow(NodeId{}, false);
    for (uint8_t k = 0; k < 7; ++k)
        narrow.node_seen(id_from_byte(0x80, k), private_addr(k), 10, false, kT0);
    ASSERT_TRUE(narrow.node_seen(id_from_byte(0x40), addr("203.0.113.5"), 10, false, kT0));
    ASSERT_TRUE(narrow.node_seen(id_from_byte(0x20), private_addr(50), 10, false, kT0));
    ASSERT_EQ(narrow.buckets().size(), 2u);
    EXPECT_TRUE(narrow.node_seen(id_from_byte(0x81, 9), addr("203.0.113.6"), 10, false, kT0));
    EXPECT_FALSE(narrow.node_seen(id_from_byte(0x30), addr("203.0.113.7"), 10, false, kT0));

    // A new id answering from a stored contact's endpoint evicts it but is refused this time.
    const NodeId fresh = id_in_bucket(t.self_id(), 1, rng);
    EXPECT_FALSE(t.node_seen(fresh, addr("203.0.113.5", 1000), 10, false, kT0));
    EXPECT_EQ(find(t, a), nullptr);
    EXPECT_TRUE(t.node_seen(fresh, addr("203.0.113.5", 1000), 10, false, kT0));
    // Only an answer evicts: a second-hand report at an endpoint in use changes nothing.
    const NodeId rumour = id_in_bucket(t.self_id(), 2, rng);
    t.heard_about(rumour, addr("203.0.113.5", 1000), false);
    EXPECT_NE(find(t, fresh), nullptr);
    EXPECT_EQ(find(t, rumour), nullptr);
    EXPECT_TRUE(t.ip_index_consistent());
}

TEST(RoutingTable, SplitRules) {
    // Wide: the first bucket takes 128 before it can split; narrow: 8.
    for (bool wide : {true, false}) {
        RoutingTable t(NodeId{}, wide);
        const int limit = wide ? 128 : 8;
        for (int k = 0; k < limit; ++k) {
            NodeId id = id_from_byte(uint8_t(0x80 | (k & 0x3f)), uint8_t(k));
            id[1] = uint8_t(k >> 6);
            ASSERT_TRUE(t.node_seen(id, private_addr(k), 10, false, kT0));
        }
        EXPECT_EQ(t.buckets().size(), 1u);
        // All contacts agree on bit 0 with the newcomer: no split (it takes a crowded slot
        // instead).
        t.node_seen(id_from_byte(0xff, 0xff), private_addr(999), 10, false, kT0);
        EXPECT_EQ(t.buckets().size(), 1u);
        EXPECT_EQ(static_cast<int>(t.size()), limit);
        // A heard-about contact never splits.
        t.heard_about(id_from_byte(0x01), private_addr(1000), false);
        EXPECT_EQ(t.buckets().size(), 1u);
        EXPECT_TRUE(t.node_seen(id_from_byte(0x01), private_addr(1000), 10, false, kT0));
        EXPECT_EQ(t.buckets().size(), 2u) << wide;
    }
    // Bucket 1 may split only while bucket 0 holds at least two live contacts.
    RoutingTable t(NodeId{}, false);
    t.node_seen(id_from_byte(0x80), private_addr(1), 10, false, kT0);
    for (uint8_t k = 0; k < 7; ++k)
        t.node_seen(id_from_byte(0x40 | (k & 1) << 5, k), private_addr(10 + k), 10, false, kT0);
    ASSERT_TRUE(t.node_seen(id_from_byte(0x60, 0x77), private_addr(20), 10, false,
                            kT0));  // splits 0 -> 0,1
    ASSERT_EQ(t.buckets().size(), 2u);
    ASSERT_EQ(t.buckets()[0].live.size(), 1u);
    ASSERT_EQ(t.buckets()[1].live.size(), 8u);
    t.node_seen(id_from_byte(0x70, 0x01), private_addr(30), 10, false, kT0);
    EXPECT_EQ(t.buckets().size(), 2u);
}

TEST(RoutingTable, WideSplitTrimsToTheBest) {
    // 128 contacts in bucket 0, 100 of them deeper than bit 0: after the split bucket 1 (limit 64)
    // keeps the 64 best; of the 36 moved down only the 8 best stay as replacements.
    RoutingTable t(NodeId{}, true);
    int n = 0;
    for (int k = 0; k < 100; ++k, ++n) {
        NodeId id = id_from_byte(uint8_t(0x40 | (k & 0x3f)), uint8_t(k));
        // rtt rises with k, so the early ones are better.
        ASSERT_TRUE(t.node_seen(id, private_addr(n), uint16_t(100 + k / 2), false, kT0));
    }
    for (int k = 0; k < 28; ++k, ++n)
        ASSERT_TRUE(t.node_seen(id_from_byte(uint8_t(0x80 | k), uint8_t(k)), private_addr(n), 10,
                                false, kT0));
    ASSERT_TRUE(t.node_seen(id_from_byte(0x90, 0xEE), private_addr(n), 10, false, kT0));
    ASSERT_EQ(t.buckets().size(), 2u);
    const auto& deep = t.buckets()[1];
    ASSERT_EQ(deep.live.size(), 64u);
    ASSERT_EQ(deep.replacements.size(), 8u);
    // Kept live: k = 0..63 (rtt up to 131); moved down: 64..99, of which 64..71 stay.
    for (const NodeEntry& c : deep.live) EXPECT_LE(c.rtt, 131);
    for (const NodeEntry& c : deep.replacements) EXPECT_LE(c.rtt, 135);
    EXPECT_TRUE(t.ip_index_consistent());
}

// A full bucket that cannot split takes an answering contact by spreading over id slots (the
// first bits of the id): a failing contact goes first; in an occupied slot only a strictly better
// newcomer replaces that slot's worst; an empty slot takes the worst of a crowded one.
TEST(RoutingTable, FullBucketSpreadsOverIdSlots) {
    RoutingTable t(NodeId{}, false);
    // Bucket 0 of 2 (after a split), full: six contacts 0x80.. and two 0xA0...
    for (uint8_t k = 0; k < 7; ++k)
        t.node_seen(id_from_byte(0x40, k), private_addr(100 + k), 10, false, kT0);
    for (uint8_t k = 0; k < 6; ++k)
        t.node_seen(id_from_byte(0x80, k), private_addr(k), uint16_t(20 + k), false, kT0);
    for (uint8_t k = 0; k < 2; ++k)
        t.node_seen(id_from_byte(0xA0, k), private_addr(10 + k), 50, false, kT0);
    ASSERT_EQ(t.buckets().size(), 2u);
    ASSERT_EQ(t.buckets()[0].live.size(), 8u);
    // Slots are bits 1..3 here (bit 0 is shared by the whole bucket): 0x80.. is slot 0, 0xA0..
    // slot 2. A failing contact makes room before any slot is considered.
    t.node_failed(id_from_byte(0x80, 0), private_addr(0));
    EXPECT_TRUE(t.node_seen(id_from_byte(0xE0, 2), private_addr(33), 900, false, kT0));
    EXPECT_EQ(find(t, id_from_byte(0x80, 0)), nullptr);
    // Slot 0 is occupied: a newcomer no better than its worst (rtt 25) is refused, a better one
    // wins.
    EXPECT_FALSE(t.node_seen(id_from_byte(0x81, 1), private_addr(30), 25, false, kT0));
    EXPECT_TRUE(t.node_seen(id_from_byte(0x82, 1), private_addr(31), 24, false, kT0));
    EXPECT_EQ(find(t, id_from_byte(0x80, 5)), nullptr);
    // An empty slot (0xC0..: slot 4): the worst of all crowded slots leaves, whatever the newcomer.
    EXPECT_TRUE(t.node_seen(id_from_byte(0xC0, 1), private_addr(32), 900, false, kT0));
    EXPECT_EQ(find(t, id_from_byte(0xA0, 0)), nullptr);  // rtt 50, the first of the two worst
    EXPECT_NE(find(t, id_from_byte(0xA0, 1)), nullptr);
    EXPECT_TRUE(t.ip_index_consistent());
}

TEST(RoutingTable, FailuresAgeContactsOut) {
    std::mt19937 rng(5);
    // Without replacements a live contact survives four failures and goes at the fifth.
    RoutingTable t(NodeId{}, true);
    const NodeId id = id_in_bucket(t.self_id(), 0, rng);
    t.node_seen(id, addr("192.0.2.1"), 10, false, kT0);
    t.node_failed(id, addr("192.0.2.1", 9999));  // another endpoint: ignored
    EXPECT_EQ(find(t, id)->fail_count, 0);
    for (int k = 1; k <= 4; ++k) {
        t.node_failed(id, addr("192.0.2.1"));
        ASSERT_NE(find(t, id), nullptr);
        EXPECT_EQ(find(t, id)->fail_count, k);
    }
    t.node_failed(id, addr("192.0.2.1"));
    EXPECT_EQ(find(t, id), nullptr);

    // A contact that never answered goes at its first failure.
    t.heard_about(id, addr("192.0.2.1"), false);
    ASSERT_NE(find(t, id), nullptr);
    t.node_failed(id, addr("192.0.2.1"));
    EXPECT_EQ(find(t, id), nullptr);

    // With a replacement waiting, one failure is enough and the best replacement moves up.
    RoutingTable n(NodeId{}, false);
    for (uint8_t k = 0; k < 8; ++k)
        n.node_seen(id_from_byte(0x80, k), private_addr(k), 10, false, kT0);
    n.heard_about(id_from_byte(0x81, 1), private_addr(100), false);
    n.heard_about(id_from_byte(0x81, 2), private_addr(101), true);  // verified: better
    n.node_failed(id_from_byte(0x80, 3), private_addr(3));
    bool live = false;
    EXPECT_EQ(find(n, id_from_byte(0x80, 3)), nullptr);
    ASSERT_NE(find(n, id_from_byte(0x81, 2), &live), nullptr);
    EXPECT_TRUE(live);
    EXPECT_EQ(n.buckets()[0].replacements.size(), 1u);
    EXPECT_TRUE(n.ip_index_consistent());
}

TEST(RoutingTable, FindClosestEqualsBruteForce) {
    std::mt19937 rng(6);
    RoutingTable t(id_from_byte(0x33, 0x44), true);
    for (int k = 0; k < 3000; ++k) {
        const NodeId id = id_in_bucket(t.self_id(), static_cast<int>(rng() % 14), rng);
        if (k % 3 == 0)
            t.heard_about(id, private_addr(k), false);
        else
            t.node_seen(id, private_addr(k), 10, false, kT0);
    }
    std::vector<NodeEntry> live;
    for (const auto& b : t.buckets()) live.insert(live.end(), b.live.begin(), b.live.end());
    ASSERT_GT(live.size(), 300u);
    for (int round = 0; round < 200; ++round) {
        NodeId target;
        if (round % 2 == 0) {
            for (auto& x : target) x = static_cast<uint8_t>(rng());
        } else {
            target = id_in_bucket(t.self_id(), static_cast<int>(rng() % 20), rng);
        }
        for (bool unanswered : {false, true}) {
            std::vector<NodeEntry> all;
            for (const NodeEntry& c : live)
                if (unanswered || c.fail_count == 0) all.push_back(c);
            std::sort(all.begin(), all.end(), [&](const NodeEntry& a, const NodeEntry& b) {
                return distance_less(a.id, b.id, target);
            });
            all.resize(std::min<size_t>(all.size(), 8));
            const auto got = t.find_closest(target, 8, unanswered);
            ASSERT_EQ(got.size(), all.size());
            for (size_t k = 0; k < got.size(); ++k)
                ASSERT_EQ(got[k].id, all[k].id) << "round " << round;
        }
    }
    EXPECT_EQ(t.find_closest(NodeId{}, 0, true).size(), 0u);
    EXPECT_EQ(t.find_closest(NodeId{}, 100000, true).size(), live.size());
}

TEST(RoutingTable, RefreshWalksOldestFirstAndSetSelfKeepsContacts) {
    std::mt19937 rng(7);
    RoutingTable t(NodeId{}, true);
    std::vector<NodeId> ids;
    for (int k = 0; k < 5; ++k) {
        ids.push_back(id_in_bucket(t.self_id(), k % 2, rng));
        t.node_seen(ids.back(), private_addr(k), 10, false, kT0 + from_seconds(10 - k));
    }
    for (int k = 4; k >= 0; --k) {
        auto next = t.next_to_refresh(kT0 + from_seconds(3600) + from_seconds(4 - k));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->id, ids[k]);
    }
    EXPECT_FALSE(RoutingTable(NodeId{}, true).next_to_refresh(kT0));

    const std::string before = t.describe();
    t.set_self(t.self_id());
    EXPECT_EQ(t.describe(), before);
    t.set_self(id_from_byte(0xF0));
    EXPECT_EQ(t.size(), 5u);
    EXPECT_TRUE(t.ip_index_consistent());
    for (const NodeId& id : ids) EXPECT_NE(find(t, id), nullptr);
}

// set_self must leave exactly what adding every contact again to an empty table gives: the same
// contacts, live or waiting, in the same buckets and order.
TEST(RoutingTable, SetSelfEqualsAddingEveryContactAgain) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        RoutingTable t(id_from_byte(0x33), true);
        for (int k = 0; k < 4000; ++k) {
            const int shared =
                rng() % 4 == 0 ? static_cast<int>(rng() % 40) : static_cast<int>(rng() % 6);
            const NodeId id = id_in_bucket(t.self_id(), shared, rng);
            const Address a =
                rng() % 3 == 0
                    ? private_addr(k)
                    : Address(IpAddress::from_v4({uint8_t(1 + rng() % 200), uint8_t(rng()),
                                                  uint8_t(rng()), uint8_t(rng())}),
                              6881);
            const uint16_t rtt = static_cast<uint16_t>(rng() % 4 == 0 ? kRttUnknown : rng() % 400);
            if (rng() % 4 == 0)
                t.heard_about(id, a, rng() % 2 == 0);
            else
                t.node_seen(id, a, rtt, rng() % 2 == 0, kT0 + from_seconds(k));
        }
        for (int round = 0; round < 3; ++round) {
            NodeId next;
            for (auto& b : next) b = static_cast<uint8_t>(rng());
            std::vector<NodeEntry> all;
            for (const auto& b : t.buckets()) {
                all.insert(all.end(), b.live.begin(), b.live.end());
                all.insert(all.end(), b.replacements.begin(), b.replacements.end());
            }
            RoutingTable expected(next, true);
            expected.load_contacts(all);
            t.set_self(next);
            ASSERT_EQ(t.buckets().size(), expected.buckets().size());
            for (size_t i = 0; i < t.buckets().size(); ++i) {
                for (bool live : {true, false}) {
                    const auto& got = live ? t.buckets()[i].live : t.buckets()[i].replacements;
                    const auto& want =
                        live ? expected.buckets()[i].live : expected.buckets()[i].replacements;
                    ASSERT_EQ(got.size(), want.size()) << "bucket " << i << (live ? " live" : "");
                    for (size_t k = 0; k < got.size(); ++k) {
                        EXPECT_EQ(got[k].id, want[k].id);
                        EXPECT_EQ(got[k].address, want[k].address);
                        EXPECT_EQ(got[k].rtt, want[k].rtt);
                        EXPECT_EQ(got[k].fail_count, want[k].fail_count);
                        EXPECT_EQ(got[k].last_seen, want[k].last_seen);
                    }
                }
            }
            EXPECT_TRUE(t.ip_index_consistent());
            EXPECT_GT(t.size(), 100u);
        }
    }
}

TEST(RoutingTable, Describe) {
    NodeId self{};
    self.fill(0xAB);
    RoutingTable t(self, true);
    EXPECT_EQ(t.describe(),
              "routing table: 0 node(s) / 1 bucket(s)  self abababab\n"
              "  # 0  0/128  repl  0  [..........]  (empty)");
    t.node_seen(id_from_byte(0x01, 1), addr("192.0.2.1", 10), 40, true, kT0);
    t.heard_about(id_from_byte(0x02, 2), addr("198.51.100.2", 20), false);
    t.node_seen(id_from_byte(0x03, 3), addr("2001:db8::3", 30), kRttUnknown, false, kT0);
    t.node_failed(id_from_byte(0x03, 3), addr("2001:db8::3", 30));
    EXPECT_EQ(t.describe(),
              "routing table: 3 node(s) / 1 bucket(s)  self abababab\n"
              "  # 0  3/128  repl  0  [..........]  best 01000000 192.0.2.1:10 40ms v"
              "  worst 02000000 198.51.100.2:20 -ms ?");
    for (int k = 0; k < 62; ++k)
        t.node_seen(id_from_byte(0x10, uint8_t(k)), private_addr(k), 5, false, kT0);
    EXPECT_NE(t.describe().find("  # 0  65/128 repl  0  [#####.....]  best "), std::string::npos)
        << t.describe();
}

}  // namespace
}  // namespace libvell::dht
