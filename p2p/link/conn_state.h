#pragma once

#include <cstdint>

namespace libvell {

// Connection enumerations; the numbers are fixed (the flat C API and the wire use them).
enum class ConnState : uint8_t {
    Connecting = 0,
    Handshaking = 1,
    Established = 2,
    Closing = 3,
    Closed = 4
};

enum class CloseReason : uint8_t {
    LocalClose = 0,
    PeerClosed = 1,
    PeerReset = 2,
    ConnectFailed = 3,
    HandshakeFailed = 4,
    ProtocolError = 5,
    SlowConsumer = 6,
    ReactorShutdown = 7,
    DuplicateConn = 8,
    PeerLimit = 9,
    IdleTimeout = 10,
    DialSuperseded = 11,
};

enum class TransportKind : uint8_t { Tcp = 0, Udp = 1, Relay = 2 };

// Static texts; "?" for a value outside the table.
const char* to_string(ConnState s);
const char* to_string(CloseReason r);
const char* to_string(TransportKind k);

}  // namespace libvell
