// vell-test-labels: needs-netns threaded
// Hole punching through real NATs: two homes behind nftables masquerade routers, a rendezvous and
// a second public node (so each home learns how its router maps), all in namespaces that this
// test creates and that die with it. Endpoint-independent routers let a punch through and let a
// relayed peer be upgraded to a direct one; a router with fully random ports makes its home refuse
// to punch and take the relay instead.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "p2p/capi/vell_handle.h"
#include "p2p/relay/relay.h"
#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/nat_lab.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using test_support::wait_until;
using testing::NatLab;
using testing::node_id;
using namespace std::chrono_literals;

using Counter = testing::PeerConnectedCounter;

void enable_all(vell_node_t* n, bool rendezvous) {
    vell_enable_hole_punch(n, rendezvous ? 1 : 0);
    vell_enable_relay(n, rendezvous ? 1 : 0);
}

// The rendezvous (also a relay) and a second public node, and pairs of home nodes connected to
// both.
struct World {
    NatLab lab;
    vell_node_t* r = nullptr;
    vell_node_t* p = nullptr;
    std::vector<vell_node_t*> nodes;

    World(bool random_first_router) : lab(random_first_router, 0) {
        if (!lab.skip_reason().empty()) return;
        r = add("pub", "203.0.113.10", [](vell_node_t* n) { enable_all(n, true); });
        p = add("pub", "203.0.113.11", {});
    }
    ~World() {
        for (vell_node_t* n : nodes) {
            vell_stop(n);
            vell_destroy(n);
        }
    }
    vell_node_t* add(const std::string& ns, const std::string& ip,
                     const std::function<void(vell_node_t*)>& setup) {
        vell_node_t* n = lab.start_node(ns, ip, setup);
        if (n != nullptr) nodes.push_back(n);
        return n;
    }
    // A home node in `ns`, connected over UDP to the rendezvous and the second public node.
    vell_node_t* home(const std::string& ns, const std::string& ip,
                      const std::function<void(vell_node_t*)>& setup = {}) {
        vell_node_t* n = add(ns, ip, [&](vell_node_t* node) {
            enable_all(node, false);
            if (setup) setup(node);
        });
        if (n == nullptr) return nullptr;
        vell_connect(n, "203.0.113.10", vell_listen_port(r));
        vell_connect(n, "203.0.113.11", vell_listen_port(p));
        return n;
    }
};

bool transport_both_ways(vell_node_t* a, vell_node_t* b, int transport) {
    return vell_peer_transport(a, node_id(b).c_str()) == transport &&
           vell_peer_transport(b, node_id(a).c_str()) == transport;
}

TEST(HolePunchNat, EndpointIndependentRoutersLetAPunchThroughAndUpgradeARelayedPeer) {
    World w(false);
    if (!w.lab.skip_reason().empty()) GTEST_SKIP() << w.lab.skip_reason();
    ASSERT_NE(w.r, nullptr);
    ASSERT_NE(w.p, nullptr);
    vell_node_t* a = w.home("h1", "10.0.1.2");
    vell_node_t* b = w.home("h2", "10.0.2.2");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(
        wait_until([&] { return vell_nat_mapping(a) == 2 && vell_nat_mapping(b) == 2; }, 15s))
        << vell_nat_mapping(a) << " " << vell_nat_mapping(b);
    EXPECT_EQ(vell_punch_peer(a, node_id(b).c_str()), VELL_OK);
    EXPECT_TRUE(wait_until([&] { return transport_both_ways(a, b, 1); }, 15s));

    // A second pair meets through the relay first; the relay asks for a punch, the direct
    // connection replaces the circuit (closed as a duplicate) and no second callback comes.
    Counter d_at_c;
    vell_node_t* c = w.home("h1", "10.0.1.2", [&](vell_node_t* n) {
        vell_on_peer_connected(n, &Counter::on, &d_at_c);
    });
    vell_node_t* d = w.home("h2", "10.0.2.2");
    ASSERT_TRUE(c && d);
    d_at_c.expect(node_id(d));  // c is already running: its callbacks may be reading
    ASSERT_TRUE(
        wait_until([&] { return vell_nat_mapping(c) == 2 && vell_nat_mapping(d) == 2; }, 15s));
    EXPECT_EQ(vell_connect_via_relay(c, node_id(d).c_str()), VELL_OK);
    EXPECT_TRUE(wait_until(
        [&] {
            return transport_both_ways(c, d, 1) && c->relay->circuits() == 0 &&
                   d->relay->circuits() == 0;
        },
        15s))
        << vell_peer_transport(c, node_id(d).c_str()) << " " << c->relay->circuits();
    EXPECT_EQ(d_at_c.get(), 1);
}

TEST(HolePunchNat, RandomPortsRefuseThePunchAndTheRelayCarriesThePeer) {
    World w(true);
    if (!w.lab.skip_reason().empty()) GTEST_SKIP() << w.lab.skip_reason();
    ASSERT_NE(w.r, nullptr);
    ASSERT_NE(w.p, nullptr);
    vell_node_t* a = w.home("h1", "10.0.1.2");
    vell_node_t* b = w.home("h2", "10.0.2.2");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(
        wait_until([&] { return vell_nat_mapping(a) == 3 && vell_nat_mapping(b) == 2; }, 15s))
        << vell_nat_mapping(a) << " " << vell_nat_mapping(b);
    EXPECT_EQ(vell_punch_peer(a, node_id(b).c_str()), VELL_ERR_NO_SUCH_PEER);
    EXPECT_TRUE(wait_until([&] { return transport_both_ways(a, b, 2); }, 15s));
}

}  // namespace
}  // namespace libvell
