// vell-test-labels: unit
#include "p2p/node/peer_table.h"

#include <gtest/gtest.h>

#include "p2p/link/conn_state.h"

namespace libvell {
namespace {

// Checks how PeerTable keeps one entry per peer when connections come, compete and go. Each test
// adds a PeerInfo under a PeerRoute that stands for one connection, then reads the entry back by
// peer id. The route decides what a later call may do: the same route updates the entry, another
// one competes for it through add(), and other changes made under a route that does not own the
// entry are ignored. The id depends on the tag alone, so infos with equal tags describe the same
// peer.
PeerInfo info_of(uint8_t tag, ConnRole role, TransportKind transport) {
    PeerInfo info;
    info.id.bytes.fill(tag);
    info.role = role;
    info.transport = transport;
    return info;
}

constexpr auto In = ConnRole::Inbound;
constexpr auto Out = ConnRole::Outbound;
constexpr auto Tcp = TransportKind::Tcp;
constexpr auto Udp = TransportKind::Udp;
constexpr auto Relay = TransportKind::Relay;

// Adds two connections to one peer and checks which survives. Direct beats relayed whatever the
// roles; between connections of the same role UDP beats TCP, and a full tie goes to the newer.
TEST(PeerTableTest, DuplicateTieBreak) {
    struct Case {
        const char* name;
        ConnRole old_role;
        TransportKind old_kind;
        ConnRole new_role;
        TransportKind new_kind;
        // Makes both ends choose alike. The node with the lower id keeps its outbound connection,
        // and the other node sees that same connection as inbound and keeps it too, so they never
        // close one each.
        bool own_id_lower;
        bool new_wins;
    };
    const Case cases[] = {
        {"direct replaces relayed", Out, Relay, In, Tcp, true, true},
        {"relayed never replaces direct", In, Udp, Out, Relay, true, false},
        {"lower id keeps its outbound", In, Tcp, Out, Tcp, true, true},
        {"lower id refuses an inbound", Out, Tcp, In, Tcp, true, false},
        {"higher id keeps the inbound", Out, Tcp, In, Tcp, false, true},
        {"higher id refuses its outbound", In, Tcp, Out, Tcp, false, false},
        {"same role, same transport: newer", Out, Tcp, Out, Tcp, true, true},
        {"both relayed: newer", Out, Relay, Out, Relay, false, true},
        {"UDP replaces TCP", Out, Tcp, Out, Udp, true, true},
        {"TCP never replaces UDP", Out, Udp, Out, Tcp, false, false},
    };
    for (const Case& c : cases) {
        PeerTable table;
        const PeerRoute first{0, 1}, second{0, 2};
        ASSERT_EQ(table.add(info_of(9, c.old_role, c.old_kind), first, c.own_id_lower).outcome,
                  PeerTable::Outcome::Added);
        // Marks the first connection as blocked, so that a replacement which wrongly inherited the
        // flag would show up as not writable below.
        table.set_writable(info_of(9, In, Tcp).id, first, false);
        PeerTable::AddResult r =
            table.add(info_of(9, c.new_role, c.new_kind), second, c.own_id_lower);
        // Either way one connection is surplus, and close names the route of the loser: the old
        // one when replaced, the new one when rejected.
        ASSERT_TRUE(r.close) << c.name;
        const PeerId id = info_of(9, In, Tcp).id;
        if (c.new_wins) {
            EXPECT_EQ(r.outcome, PeerTable::Outcome::Replaced) << c.name;
            EXPECT_EQ(*r.close, first) << c.name;
            EXPECT_EQ(*table.route(id), second) << c.name;
            EXPECT_TRUE(table.destination(id)->writable) << c.name;
        } else {
            EXPECT_EQ(r.outcome, PeerTable::Outcome::Rejected) << c.name;
            EXPECT_EQ(*r.close, second) << c.name;
            EXPECT_EQ(*table.route(id), first) << c.name;
        }
        EXPECT_EQ(table.count(), 1u) << c.name;
    }
}

// Adding a peer again under its own route refreshes the info but keeps the state of sending. After
// that, calls with a stale route must leave everything as it was.
TEST(PeerTableTest, UpdateKeepsFlagAndCounterAndStaleRoutesChangeNothing) {
    PeerTable table;
    const PeerInfo p = info_of(3, Out, Tcp);
    const PeerRoute route{1, 7}, stale{1, 8};
    table.add(p, route, true);
    table.set_writable(p.id, route, false);
    auto counter = table.destination(p.id)->queued;
    counter->store(100);
    PeerInfo updated = p;
    updated.transports = 3;
    EXPECT_EQ(table.add(updated, route, true).outcome, PeerTable::Outcome::Updated);
    EXPECT_FALSE(table.destination(p.id)->writable);
    // Compares the pointers, not the values: a new counter, even one holding 100, would cut off
    // those who still hold the old one.
    EXPECT_EQ(table.destination(p.id)->queued, counter);
    EXPECT_EQ(table.info(p.id)->transports, 3);
    EXPECT_FALSE(table.all_writable());

    // Each call here would change something visible if the route were not checked. Above all, a
    // late remove() for an old connection must not drop the entry of the one now in use.
    table.set_writable(p.id, stale, true);
    table.set_supported_transports(p.id, stale, 1);
    EXPECT_TRUE(table.add_addresses(p.id, stale, {Address("10.0.0.1", 1)}).empty());
    EXPECT_FALSE(table.remove(p.id, stale));
    EXPECT_FALSE(table.destination(p.id)->writable);
    EXPECT_EQ(table.info(p.id)->transports, 3);
    EXPECT_TRUE(table.remove(p.id, route));
    EXPECT_EQ(table.count(), 0u);
    // With the only blocked peer gone, an empty table counts as writable.
    EXPECT_TRUE(table.all_writable());
    EXPECT_EQ(counter->load(), 100u);  // the counter outlives the entry for its other owners
}

TEST(PeerTableTest, AddressesAreMergedUpToThirtyTwo) {
    PeerTable table;
    PeerInfo p = info_of(4, In, Udp);
    for (int i = 0; i < 30; ++i) p.addresses.push_back(Address("10.0.0." + std::to_string(i), 1));
    const PeerRoute route{0, 1};
    table.add(p, route, false);
    const std::vector<Address> candidates = {Address("10.0.0.3", 1), Address("10.1.0.1", 1),
                                             Address("10.1.0.2", 1), Address("10.1.0.3", 1),
                                             Address("10.1.0.4", 1)};
    EXPECT_EQ(table.add_addresses(p.id, route, candidates),
              (std::vector<Address>{Address("10.1.0.1", 1), Address("10.1.0.2", 1)}));
    EXPECT_EQ(table.info(p.id)->addresses.size(), 32u);
}

}  // namespace
}  // namespace libvell
