// vell-test-labels: unit threaded
// The flat hole-punching functions: their result codes; two datagram-only nodes on loopback that
// punch to each other through a third; and a relayed peer upgraded to a direct connection without
// a second peer-connected callback.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>

#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using test_support::wait_until;
using testing::node_id;

vell_node_t* udp_node() {
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    c.enable_tcp = 0;
    c.enable_udp = 1;
    return vell_create_config(&c);
}

using Counter = testing::PeerConnectedCounter;

// A and T connected to the rendezvous R over UDP, each with an external endpoint R observed.
struct Trio {
    vell_node_t* a = udp_node();
    vell_node_t* r = udp_node();
    vell_node_t* t = udp_node();
    std::string a_id = node_id(a), r_id = node_id(r), t_id = node_id(t);
    Counter t_at_a;

    explicit Trio(bool relay) {
        t_at_a.peer = t_id;
        for (vell_node_t* n : {a, r, t}) {
            EXPECT_EQ(vell_enable_hole_punch(n, n == r), VELL_OK);
            if (relay) {
                EXPECT_EQ(vell_enable_relay(n, n == r), VELL_OK);
            }
        }
        EXPECT_EQ(vell_on_peer_connected(a, &Counter::on, &t_at_a), VELL_OK);
        for (vell_node_t* n : {a, r, t}) EXPECT_EQ(vell_start(n), VELL_OK);
        EXPECT_EQ(vell_connect(a, "127.0.0.1", vell_listen_port(r)), VELL_OK);
        EXPECT_EQ(vell_connect(t, "127.0.0.1", vell_listen_port(r)), VELL_OK);
        EXPECT_TRUE(wait_until([&] {
            // Both ends of both links: the rendezvous registers its peers a moment after they
            // register it.
            return vell_peer_transport(a, r_id.c_str()) == 1 &&
                   vell_peer_transport(t, r_id.c_str()) == 1 &&
                   vell_peer_transport(r, a_id.c_str()) == 1 &&
                   vell_peer_transport(r, t_id.c_str()) == 1 && vell_nat_mapping(a) != 0 &&
                   vell_nat_mapping(t) != 0;
        }));
    }
    ~Trio() {
        for (vell_node_t* n : {a, r, t}) {
            vell_stop(n);
            vell_destroy(n);
        }
    }
    bool direct_both_ways() {
        return vell_peer_transport(a, t_id.c_str()) == 1 &&
               vell_peer_transport(t, a_id.c_str()) == 1;
    }
};

TEST(CapiHolePunchTest, ResultCodes) {
    vell_node_t* a = udp_node();
    const std::string a_id = node_id(a);
    const std::string other(64, 'a');
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    auto run = [](std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    };
    run({
        {"NULL node", vell_enable_hole_punch(nullptr, 0), 1},
        {"NULL id", vell_punch_peer(a, nullptr), 1},
        {"not enabled", vell_punch_peer(a, other.c_str()), 4},
        {"not enabled, malformed", vell_punch_peer(a, "abc"), 4},
        {"enable", vell_enable_hole_punch(a, 0), 0},
        {"enable again", vell_enable_hole_punch(a, 1), 0},
        {"malformed id", vell_punch_peer(a, "abc"), 1},
        {"not started", vell_punch_peer(a, other.c_str()), 5},
    });
    ASSERT_EQ(vell_start(a), VELL_OK);
    run({
        {"enable while started", vell_enable_hole_punch(a, 0), 3},
        {"own id", vell_punch_peer(a, a_id.c_str()), 5},
        {"no endpoint, no neighbour", vell_punch_peer(a, other.c_str()), 5},
    });
    vell_stop(a);
    vell_destroy(a);
}

TEST(CapiHolePunchTest, TwoNodesPunchThroughARendezvous) {
    Trio n(false);
    EXPECT_EQ(vell_punch_peer(n.a, n.t_id.c_str()), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return n.direct_both_ways(); }));
    EXPECT_EQ(vell_punch_peer(n.a, n.t_id.c_str()), 5);  // directly connected now
}

TEST(CapiHolePunchTest, RelayedPeerIsUpgradedWithoutASecondConnectedCallback) {
    Trio n(true);
    EXPECT_EQ(vell_connect_via_relay(n.a, n.t_id.c_str()), VELL_OK);
    // The relay asks for a punch once the relayed peer is up; the direct connection replaces it.
    ASSERT_TRUE(wait_until([&] { return n.direct_both_ways(); }));
    EXPECT_EQ(n.t_at_a.get(), 1);
}

}  // namespace
}  // namespace libvell
