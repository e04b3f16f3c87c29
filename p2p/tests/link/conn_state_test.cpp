// vell-test-labels: unit
#include "p2p/link/conn_state.h"

#include <gtest/gtest.h>

namespace libvell {
namespace {

TEST(ConnNames, TablesAndOutOfRange) {
    EXPECT_STREQ(to_string(ConnState::Connecting), "Connecting");
    EXPECT_STREQ(to_string(ConnState::Closed), "Closed");
    EXPECT_STREQ(to_string(static_cast<ConnState>(5)), "?");
    // Listed in the order of the enum's values, since the loop casts each index to a CloseReason:
    // 0 is LocalClose, 11 is DialSuperseded. A reason inserted in the middle shifts those after
    // it, and one added at the end makes 12 a valid value, failing the "?" check below.
    const char* reasons[] = {"LocalClose",      "PeerClosed",    "PeerReset",    "ConnectFailed",
                             "HandshakeFailed", "ProtocolError", "SlowConsumer", "ReactorShutdown",
                             "DuplicateConn",   "PeerLimit",     "IdleTimeout",  "DialSuperseded"};
    for (int i = 0; i < 12; ++i) EXPECT_STREQ(to_string(static_cast<CloseReason>(i)), reasons[i]);
    EXPECT_STREQ(to_string(static_cast<CloseReason>(12)), "?");
    EXPECT_STREQ(to_string(TransportKind::Tcp), "tcp");
    EXPECT_STREQ(to_string(TransportKind::Udp), "udp");
    EXPECT_STREQ(to_string(static_cast<TransportKind>(2)), "relay");
    EXPECT_STREQ(to_string(static_cast<TransportKind>(3)), "?");
}

}  // namespace
}  // namespace libvell
