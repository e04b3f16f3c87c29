// vell-test-labels: unit threaded
#include "p2p/dht/udp_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2p/base/udp_socket.h"
#include "p2p/base/wake_socket.h"

namespace libvell::dht {
namespace {

TEST(UdpTransport, ATakenPortFallsBackToOneTheSystemChooses) {
    // Held with address reuse on, as a careless neighbour would: the DHT socket still refuses to
    // share it.
    const int holder = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
    ASSERT_GE(holder, 0);
    const uint16_t taken = get_bound_port(holder);
    // The holder must stay open until this constructor has run, or the port would be free and no
    // fallback would happen.
    UdpTransport t(taken, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(t.fd(), 0);
    EXPECT_NE(t.port(), taken);
    EXPECT_NE(t.port(), 0);
    close_socket(holder);
}

TEST(UdpTransport, DatagramsBothWaysAndLongOnesCut) {
    // Port 0 lets the system choose, so the two never collide with each other or with another
    // test.
    UdpTransport a(0, "127.0.0.1", AddressFamily::IPv4), b(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(a.fd(), 0);
    ASSERT_GE(b.fd(), 0);
    const Address to_b("127.0.0.1", b.port());
    EXPECT_TRUE(a.send(to_b, std::vector<uint8_t>{1, 2, 3}));
    // Both datagrams wait in b's socket buffer until it reads them, so one thread is enough. The
    // long one also counts as sent.
    EXPECT_TRUE(a.send(to_b, std::vector<uint8_t>(5000, 7)));
    Address from;
    auto first = b.recv(10000, from, -1);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(from, Address("127.0.0.1", a.port()));
    auto second = b.recv(10000, from, -1);
    ASSERT_TRUE(second);
    // Of the 5000 bytes sent, only the first kMaxDatagram come out.
    EXPECT_EQ(second->size(), UdpTransport::kMaxDatagram);
}

TEST(UdpTransport, AWakeEndsTheWaitAndAClosedTransportDoesNothing) {
    UdpTransport t(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_GE(t.fd(), 0);
    WakeSocket wake;
    ASSERT_GE(wake.fd(), 0);
    const auto start = std::chrono::steady_clock::now();
    // The thread may run before recv starts to wait, so a wake has to stay pending until it is
    // noticed.
    std::thread waker([&] { wake.wake(); });
    Address from;
    EXPECT_FALSE(t.recv(20000, from, wake.fd()));
    waker.join();
    // An empty result alone could also be the 20 second timeout; ending within 10 shows that the
    // wake caused it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    t.close();
    EXPECT_EQ(t.fd(), -1);
    EXPECT_FALSE(t.send(Address("127.0.0.1", 9), std::vector<uint8_t>{1}));
    const auto before = std::chrono::steady_clock::now();
    // With no socket and no wake descriptor, recv must return at once instead of sitting out its
    // timeout.
    EXPECT_FALSE(t.recv(20000, from, -1));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5)) << "no wait";
}

}  // namespace
}  // namespace libvell::dht
