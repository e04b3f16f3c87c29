// vell-test-labels: unit threaded
#include "p2p/base/wake_socket.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <thread>

#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"

namespace libvell {
namespace {

// The zero timeout makes this a check of the present state, never a wait.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Nothing is sent to the quiet socket, so only the wake or the 20 s timeout can end the receive.
// The wake may come before the wait starts; it must still end it.
TEST(WakeSocket, WakeFromAnotherThreadEndsAReceiveWait) {
    WakeSocket wake;
    ASSERT_NE(wake.fd(), -1);
    ASSERT_NE(wake.port(), 0);
    int quiet = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4);
    ASSERT_NE(quiet, -1);

    auto start = std::chrono::steady_clock::now();
    std::thread waker([&] { wake.wake(); });
    Address from;
    bool error = true;
    auto got = receive_udp_data(quiet, 64, from, 20000, wake.fd(), &error);
    waker.join();
    EXPECT_TRUE(got.empty());
    EXPECT_FALSE(error);
    // A timeout would also give an empty result without error, so the elapsed time is what tells a
    // wake from a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    close_socket(quiet);
}

TEST(WakeSocket, OneDrainEmptiesManyWakes) {
    WakeSocket wake;
    ASSERT_NE(wake.fd(), -1);
    for (int i = 0; i < 50; ++i) wake.wake();
    pollfd p{wake.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    wake.drain();
    EXPECT_FALSE(readable(wake.fd()));
    wake.drain();  // an empty socket returns at once
    // Draining must leave the socket usable: a later wake makes it readable again.
    wake.wake();
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

}  // namespace
}  // namespace libvell
