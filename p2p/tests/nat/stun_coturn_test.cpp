// vell-test-labels: integration
// Against a real STUN server (coturn's turnserver, STUN-only on loopback): the mapped address
// is our socket's own address and port, over IPv4 and IPv6, and coturn's own client agrees.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/nat/stun_client.h"
#include "p2p/tests/support/coturn_server.h"

namespace libvell::testing {
namespace {

uint16_t local_port(int fd) {
    sockaddr_in6 sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin6_port);  // same offset in sockaddr_in
}

TEST(StunAgainstCoturn, MappedAddressIsOurSocket) {
    CoturnServer server;
    ASSERT_TRUE(server.ok()) << "turnserver did not come up (installed by scripts/setup)\n"
                             << server.log();
    const StunClient client(StunClientConfig{200, 4, 5000, "libvell"});
    const int fd = create_udp_socket(0, "", AddressFamily::DualStack);
    ASSERT_GE(fd, 0);
    const struct {
        const char* host;
        uint8_t family;
    } servers[] = {{"127.0.0.1", 1}, {"::1", 2}};
    for (const auto& s : servers) {
        const StunResult r = client.binding_request_with_socket(fd, s.host, server.port());
        ASSERT_TRUE(r.success) << s.host << "\n" << server.log();
        EXPECT_EQ(r.mapped_address->family, s.family);
        EXPECT_EQ(r.mapped_address->address, s.host);
        EXPECT_EQ(r.mapped_address->port, local_port(fd)) << s.host;
        EXPECT_FALSE(r.error);
    }
    close_socket(fd, false);

    // Our own socket per call works the same.
    const StunResult own = client.binding_request("127.0.0.1", server.port());
    ASSERT_TRUE(own.success);
    EXPECT_EQ(own.mapped_address->address, "127.0.0.1");

    // coturn's client sees the same server answer with its own reflexive address.
    for (const auto& s : servers) {
        std::string out;
        ASSERT_EQ(
            test_support::run_program(
                {CoturnServer::kStunclient, "-p", std::to_string(server.port()), s.host}, "", out),
            0)
            << out;
        EXPECT_NE(out.find(std::string("UDP reflexive addr: ") + s.host + ":"), std::string::npos)
            << out;
    }
}

}  // namespace
}  // namespace libvell::testing
