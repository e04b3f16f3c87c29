// vell-test-labels: threaded needs-netns
// The flat reconnection functions: their result codes, and real nodes redialling each other in a
// network namespace of the test's own (only loopback there: nodes advertise every interface
// address they have, and the address book would otherwise seed from the host's).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

vell_node_t* tcp_node(uint16_t port, const char* data_dir) {
    vell_config_t c;
    vell_config_default(&c);
    c.port = port;
    c.bind_address = "127.0.0.1";
    c.enable_udp = 0;
    c.prefer_udp = 0;
    c.data_dir = data_dir;
    return vell_create_config(&c);
}

TEST(CapiReconnectTest, ResultCodes) {
    test_support::TempDir dir;
    vell_node_t* n = tcp_node(0, nullptr);
    struct Case {
        const char* what;
        int result;
        int expected;
    };
    auto run = [](std::initializer_list<Case> cases) {
        for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    };
    run({
        {"add NULL host", vell_add_reconnect(n, nullptr, 1), 1},
        {"add, not enabled", vell_add_reconnect(n, "127.0.0.1", 1), 4},
        {"remove, not enabled", vell_remove_reconnect(n, "127.0.0.1", 1), 4},
        {"enable", vell_enable_reconnect(n), 0},
        {"enable again", vell_enable_reconnect(n), 0},
        {"remove NULL host", vell_remove_reconnect(n, nullptr, 1), 1},
        {"bracketed IPv6 literal", vell_add_reconnect(n, "[::1]", 4000), 1},
        {"IPv6 literal", vell_add_reconnect(n, "::1", 4000), 0},
        {"IPv4 literal", vell_add_reconnect(n, "127.0.0.1", 4000), 0},
        {"remove", vell_remove_reconnect(n, "::1", 4000), 0},
    });
    ASSERT_EQ(vell_start(n), VELL_OK);
    run({{"enable while started", vell_enable_reconnect(n), 3}});
    vell_stop(n);
    vell_destroy(n);
}

std::string self_path() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    return self;
}

// Runs the scenario below in a fresh user and network namespace.
TEST(CapiReconnectTest, RedialsInANetworkNamespace) {
    if (std::getenv("VELL_IN_NETNS") == nullptr) {
        std::string out;
        const int rc = test_support::run_program(
            {"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
             "ip link set lo up || exit 77; exec env VELL_IN_NETNS=1 \"$0\" \"$@\"", self_path(),
             "--gtest_filter=CapiReconnectTest.RedialsInANetworkNamespace"},
            "", out);
        if (rc == 77 || out.find("unshare:") != std::string::npos)
            GTEST_SKIP() << "no network namespace here: " << out;
        EXPECT_EQ(rc, 0) << out;
        return;
    }
    test_support::TempDir dir;
    const uint16_t port = test_support::free_tcp_port();
    vell_node_t* b = tcp_node(port, nullptr);
    vell_node_t* a = tcp_node(0, dir.path().c_str());
    ASSERT_EQ(vell_enable_reconnect(a), VELL_OK);
    ASSERT_EQ(vell_start(b), VELL_OK);
    ASSERT_EQ(vell_start(a), VELL_OK);
    ASSERT_EQ(vell_add_reconnect(a, "127.0.0.1", port), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(a) == 1; }, 10s));

    // B goes away and comes back on its port: A redials it.
    vell_stop(b);
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(a) == 0; }, 10s));
    ASSERT_EQ(vell_start(b), VELL_OK);
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(a) == 1; }, 15s));

    // A restarted on the same data folder finds B in its address book.
    vell_stop(a);
    vell_destroy(a);
    ASSERT_TRUE(wait_until([&] { return vell_peer_count(b) == 0; }, 10s));
    a = tcp_node(0, dir.path().c_str());
    ASSERT_EQ(vell_enable_reconnect(a), VELL_OK);
    ASSERT_EQ(vell_start(a), VELL_OK);
    EXPECT_TRUE(wait_until([&] { return vell_peer_count(a) == 1; }, 15s));
    vell_stop(a);
    vell_stop(b);
    vell_destroy(a);
    vell_destroy(b);
}

}  // namespace
}  // namespace libvell
