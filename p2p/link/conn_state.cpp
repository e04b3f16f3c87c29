/*
 * Turns connection enum values into text by using each value as an index into a fixed table.
 */
#include "p2p/link/conn_state.h"

#include <cstddef>
#include <iterator>

namespace libvell {

const char* to_string(ConnState s) {
    static const char* const names[] = {"Connecting", "Handshaking", "Established", "Closing",
                                        "Closed"};
    auto i = static_cast<size_t>(s);
    // The enum's base type is unsigned, so this one bound suffices: a ConnState of 5 yields "?".
    return i < std::size(names) ? names[i] : "?";
}

const char* to_string(CloseReason r) {
    // Only position ties a text to its reason: 9 gives "PeerLimit", so a new text belongs at its
    // enumerator's number.
    static const char* const names[] = {"LocalClose",    "PeerClosed",      "PeerReset",
                                        "ConnectFailed", "HandshakeFailed", "ProtocolError",
                                        "SlowConsumer",  "ReactorShutdown", "DuplicateConn",
                                        "PeerLimit",     "IdleTimeout",     "DialSuperseded"};
    auto i = static_cast<size_t>(r);
    return i < std::size(names) ? names[i] : "?";
}

const char* to_string(TransportKind k) {
    static const char* const names[] = {"tcp", "udp", "relay"};
    auto i = static_cast<size_t>(k);
    return i < std::size(names) ? names[i] : "?";
}

}  // namespace libvell
