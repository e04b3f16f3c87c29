// vell-test-labels: unit
#include "p2p/node/listener_set.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

enum class Held { Tcp, Udp };

// Sockets of "another program" on ports base+offset, closed when it goes.
class Holder {
  public:
    ~Holder() {
        for (int fd : fds_) close_socket(fd);
    }
    bool hold(uint16_t port, Held kind) {
        const int fd =
            kind == Held::Tcp
                ? create_tcp_server(port, 1, "127.0.0.1", AddressFamily::IPv4)
                : create_udp_socket(port, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Exclusive);
        if (fd >= 0) fds_.push_back(fd);
        return fd >= 0;
    }

  private:
    std::vector<int> fds_;
};

ListenConfig loopback(bool tcp, bool udp, uint16_t port) {
    return ListenConfig{.bind_address = "127.0.0.1",
                        .family = AddressFamily::IPv4,
                        .tcp = tcp,
                        .udp = udp,
                        .port = port};
}

// A configured port held by another socket moves the search up, one port per try; a TCP node
// whose UDP port stays held through the last try runs TCP-only; a held port on every try fails
// with the bind's error.
TEST(ListenerSet, HeldPortsMoveTheSearchUpwardWithinItsTries) {
    struct Case {
        const char* name;
        bool tcp, udp;
        std::vector<std::pair<int, Held>> held;  // offsets from the configured port
        ListenError error;
        int offset;  // of the port listened on
        uint8_t transports;
    };
    const std::vector<std::pair<int, Held>> all_udp = {
        {0, Held::Udp}, {1, Held::Udp}, {2, Held::Udp}, {3, Held::Udp}, {4, Held::Udp}};
    const std::vector<std::pair<int, Held>> all_tcp = {
        {0, Held::Tcp}, {1, Held::Tcp}, {2, Held::Tcp}, {3, Held::Tcp}, {4, Held::Tcp}};
    const Case cases[] = {
        {"TCP held", true, true, {{0, Held::Tcp}}, ListenError::None, 1, 3},
        {"UDP held", true, true, {{0, Held::Udp}}, ListenError::None, 1, 3},
        {"TCP-only, held", true, false, {{0, Held::Tcp}}, ListenError::None, 1, 1},
        {"UDP-only, held", false, true, {{0, Held::Udp}}, ListenError::None, 1, 2},
        {"UDP held on every try", true, true, all_udp, ListenError::None, 4, 1},
        {"TCP held on every try", true, true, all_tcp, ListenError::Tcp, 4, 0},
        {"UDP-only, held on every try", false, true, all_udp, ListenError::Udp, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Five ports in a row that nothing else holds (another program may take one meanwhile:
        // then look again).
        Holder holder;
        uint16_t base = 0;
        for (int look = 0; look < 20 && base == 0; ++look) {
            const uint16_t p = test_support::free_tcp_port();
            if (p == 0 || p > 65535 - 8) continue;
            Holder held;
            bool free = true;
            for (int k = 0; k < 5 && free; ++k)
                free =
                    held.hold(uint16_t(p + k), Held::Tcp) && held.hold(uint16_t(p + k), Held::Udp);
            if (free) base = p;
        }
        ASSERT_NE(base, 0);
        for (const auto& [offset, kind] : c.held)
            ASSERT_TRUE(holder.hold(uint16_t(base + offset), kind));

        ListenerSet set;
        const ListenResult result = set.open(loopback(c.tcp, c.udp, base));
        EXPECT_EQ(result.error, c.error);
        if (c.error != ListenError::None) {
            EXPECT_EQ(result.system_error, EADDRINUSE);
            EXPECT_EQ(result.port, uint32_t(base + c.offset));
            EXPECT_LT(set.tcp_fd(), 0);
            EXPECT_LT(set.udp_fd(), 0);
            continue;
        }
        EXPECT_EQ(set.port(), base + c.offset);
        EXPECT_EQ(set.transports(), c.transports);
        if (set.tcp_fd() >= 0) {
            EXPECT_EQ(get_bound_port(set.tcp_fd()), set.port());
        }
        if (set.udp_fd() >= 0) {
            EXPECT_EQ(get_bound_port(set.udp_fd()), set.port());
        }
        EXPECT_EQ(set.tcp_fd() >= 0, (c.transports & 1) != 0);
        EXPECT_EQ(set.udp_fd() >= 0, (c.transports & 2) != 0);
    }
}

// What needs no held port: any free port shared by both transports, the dial-only socket, and
// the failures that no other port can mend.
TEST(ListenerSet, OpensOrSaysWhy) {
    {
        ListenerSet set;
        ASSERT_TRUE(set.open(loopback(true, true, 0)));
        EXPECT_NE(set.port(), 0);
        EXPECT_EQ(set.transports(), 3);
        EXPECT_EQ(get_bound_port(set.tcp_fd()), set.port());
        EXPECT_EQ(get_bound_port(set.udp_fd()), set.port());
        set.close();
        EXPECT_LT(set.tcp_fd(), 0);
        EXPECT_EQ(set.transports(), 0);
    }
    {
        ListenConfig dial_only = loopback(true, true, 0);
        dial_only.listen = false;
        ListenerSet set;
        ASSERT_TRUE(set.open(dial_only));
        EXPECT_GE(set.udp_fd(), 0);
        EXPECT_LT(set.tcp_fd(), 0);
        EXPECT_EQ(set.port(), 0);
        EXPECT_EQ(set.transports(), 0);
    }
    {
        ListenerSet set;
        EXPECT_EQ(set.open(loopback(false, false, 0)).error, ListenError::NoTransport);
        ListenConfig bad = loopback(true, true, 0);
        bad.bind_address = "not an address";
        // No other port mends a bad address, whatever errno an earlier call left behind.
        errno = EADDRINUSE;
        const ListenResult result = set.open(bad);
        EXPECT_EQ(result.error, ListenError::Tcp);
        EXPECT_NE(result.system_error, EADDRINUSE);
        EXPECT_LT(set.tcp_fd(), 0);
        EXPECT_LT(set.udp_fd(), 0);
    }
    // The last port held: no port above it to move to.
    Holder holder;
    if (holder.hold(65535, Held::Tcp)) {
        ListenerSet set;
        const ListenResult result = set.open(loopback(true, true, 65535));
        EXPECT_EQ(result.error, ListenError::NoFreePort);
        EXPECT_EQ(result.system_error, EADDRINUSE);
    }
}

}  // namespace
}  // namespace libvell
