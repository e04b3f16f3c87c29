#pragma once

// The hole-punch frame (message type 9): version 1, a kind (0 to the rendezvous, the id naming the
// target; 1 relayed by the rendezvous, the id naming the origin), a 32-byte id and an inner message
// that the rendezvous forwards unread. Inner messages: CONNECT (0, reply flag, count, endpoints of
// a length byte 4 or 16, the address and a big-endian port) and SYNC (1).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/base/byte_view.h"
#include "p2p/link/peer_id.h"

namespace libvell::punch_wire {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kToRendezvous = 0;
constexpr uint8_t kRelayed = 1;
constexpr uint8_t kConnect = 0;
constexpr uint8_t kSync = 1;
constexpr size_t kHeader = 34;
// 34 + a CONNECT with 8 IPv6 endpoints.
constexpr size_t kMaxPayload = 189;
constexpr size_t kMaxEndpoints = 8;

struct Payload {
    uint8_t kind = 0;
    PeerId id;
    ByteView inner;  // into the parsed bytes
};

struct Connect {
    bool reply = false;
    // Every endpoint the message lists, in order, unusable ones included.
    std::vector<Address> endpoints;
};

std::vector<uint8_t> build(uint8_t kind, const PeerId& id, ByteView inner);
// At most kMaxEndpoints endpoints are written; addresses of family None are not.
std::vector<uint8_t> build_connect(bool reply, const std::vector<Address>& endpoints);
std::vector<uint8_t> build_sync();

// Empty for a payload outside 35..189 bytes or of another version. The kind is not checked.
std::optional<Payload> parse(ByteView payload);
// Empty for a CONNECT shorter than 3 bytes, with a reply flag above 1, a count above 8, or an
// endpoint with a length other than 4 or 16 or cut short. Bytes after the last endpoint are
// ignored.
std::optional<Connect> parse_connect(ByteView inner);

}  // namespace libvell::punch_wire
