#pragma once

#include <cstdint>

namespace libvell {

// Which side opened a connection. The dialler is the Noise initiator, the acceptor the responder.
enum class ConnRole : uint8_t { Inbound = 0, Outbound = 1 };

// How an outbound UDP stream repeats its SYN (chosen per dial by the dialler).
struct DialProfile {
    uint32_t syn_attempts = 3;      // transmissions before ConnectFailed; below 2 means 1
    uint32_t initial_rto_ms = 500;  // clamped to 100..6000; the timeout until the first RTT sample
    bool syn_backoff = true;        // double the timeout after each SYN timeout
};

}  // namespace libvell
