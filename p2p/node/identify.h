#pragma once

// The identify message (frame type 2) each side sends once a connection is registered: the
// sender's listen port, the addresses it advertises, where it sees the receiver connecting from
// and the transports it runs. Pure codec; no state.
//
// Wire (big-endian): u8 version 1, u16 listen port, u8 n (0..32), n address entries, the observed
// entry or the single byte 0, u8 transports. Address entry: u8 length (4 or 16), the address
// bytes, u16 port.

#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"

namespace libvell {

struct IdentifyMessage {
    static constexpr uint8_t kVersion = 1;
    static constexpr size_t kMaxAddresses = 32;

    uint16_t listen_port = 0;
    std::vector<Address> addresses;
    Address observed;
    bool has_observed = false;
    uint8_t transports = 0;  // bit 0 TCP listener, bit 1 UDP socket

    // Skips addresses without a family or with port 0 and writes at most 32.
    std::vector<uint8_t> encode() const;
    // Empty for a malformed message; bytes after the transports byte are ignored.
    static std::optional<IdentifyMessage> decode(ByteView bytes);
};

}  // namespace libvell
