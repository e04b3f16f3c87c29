// vell-test-labels: unit threaded
// The flat relay functions: their result codes, and three nodes on loopback where one reaches
// another through the third and both see a peer with transport relay.
#include <gtest/gtest.h>

#include <string>

#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using test_support::wait_until;
using testing::node_id;

vell_node_t* tcp_node() {
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    c.enable_udp = 0;
    c.prefer_udp = 0;
    return vell_create_config(&c);
}

TEST(CapiRelayTest, ResultCodesAndARelayedPeer) {
    vell_node_t* a = tcp_node();
    vell_node_t* r = tcp_node();
    vell_node_t* t = tcp_node();
    const std::string t_id = node_id(t), a_id = node_id(a);
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    auto run = [](std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    };
    run({
        {"NULL id", vell_connect_via_relay(a, nullptr), 1},
        {"not enabled", vell_connect_via_relay(a, t_id.c_str()), 4},
        {"enable", vell_enable_relay(a, 0), 0},
        {"enable again", vell_enable_relay(a, 1), 0},
        {"malformed id", vell_connect_via_relay(a, "abc"), 1},
        {"not started", vell_connect_via_relay(a, t_id.c_str()), 5},
        {"enable relay", vell_enable_relay(r, 1), 0},
        {"enable target", vell_enable_relay(t, 0), 0},
    });
    ASSERT_EQ(vell_start(a), VELL_OK);
    ASSERT_EQ(vell_start(r), VELL_OK);
    ASSERT_EQ(vell_start(t), VELL_OK);
    run({
        {"enable while started", vell_enable_relay(a, 0), 3},
        {"no neighbour yet", vell_connect_via_relay(a, t_id.c_str()), 5},
        {"own id", vell_connect_via_relay(a, a_id.c_str()), 5},
    });
    const std::string r_id = node_id(r);
    ASSERT_EQ(vell_connect(a, "127.0.0.1", vell_listen_port(r)), VELL_OK);
    ASSERT_EQ(vell_connect(t, "127.0.0.1", vell_listen_port(r)), VELL_OK);
    // Both ends of both links: the relay, which answers the handshakes, registers its peers a
    // moment after they register it, and a probe that comes first finds no way to the target.
    ASSERT_TRUE(wait_until([&] {
        return vell_peer_transport(a, r_id.c_str()) == 0 &&
               vell_peer_transport(t, r_id.c_str()) == 0 &&
               vell_peer_transport(r, a_id.c_str()) == 0 &&
               vell_peer_transport(r, t_id.c_str()) == 0;
    }));
    EXPECT_EQ(vell_connect_via_relay(a, t_id.c_str()), VELL_OK);
    ASSERT_TRUE(wait_until([&] {
        return vell_peer_transport(a, t_id.c_str()) == 2 &&
               vell_peer_transport(t, a_id.c_str()) == 2;
    }));
    EXPECT_EQ(vell_connect_via_relay(a, t_id.c_str()), 5);  // already connected
    for (vell_node_t* n : {a, r, t}) {
        vell_stop(n);
        vell_destroy(n);
    }
}

}  // namespace
}  // namespace libvell
