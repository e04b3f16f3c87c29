#pragma once

// The relay frames (message type 10): version 1, a kind, the circuit id on the link the frame
// travels (big-endian u32; 0 in probes), then a body of at most 16384 bytes. The bodies per kind:
//   OPEN, INCOMING     a peer id (32: the target; the opener) · the window its sender grants (u32)
//   PROBE, PROBE_OK    the target's id (32)
//   ACCEPT, CREDIT     bytes granted (u32)
//   DENY, CLOSE        a reason byte, which may be missing
//   DATA               the carried bytes, at least one
// Bytes after a body's fields are ignored. Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/byte_view.h"
#include "p2p/link/peer_id.h"

namespace libvell::relay_wire {

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 6;
constexpr size_t kMaxBody = 16384;

enum Kind : uint8_t {
    Open = 1,
    Incoming = 2,
    Accept = 3,
    Deny = 4,
    Data = 5,
    Credit = 6,
    Close = 7,
    Probe = 8,
    ProbeOk = 9,
};

enum DenyReason : uint8_t {
    NoTarget = 0,
    NotOffered = 1,
    AtLimit = 2,
    TargetRefused = 3,
    RelayedEnd = 4,
    Unspecified = 255,
};

struct Frame {
    uint8_t kind = 0;
    uint32_t id = 0;
    ByteView body;
};

// Empty for a payload shorter than the header, a body past 16384 bytes, another version or a
// kind outside 1 to 9. The body points into the payload.
std::optional<Frame> parse(ByteView payload);

// An OPEN's or INCOMING's body.
struct Request {
    PeerId peer;
    uint32_t window = 0;
};

// Each empty for a body too short for its fields.
std::optional<Request> parse_request(ByteView body);
std::optional<PeerId> parse_peer(ByteView body);
std::optional<uint32_t> parse_grant(ByteView body);
// Empty when the body holds no reason.
std::optional<uint8_t> parse_reason(ByteView body);

// Header and body in one vector, sized once.
std::vector<uint8_t> build(uint8_t kind, uint32_t id, ByteView body = {});
std::vector<uint8_t> build(uint8_t kind, uint32_t id, const ByteView* views, size_t count);

// The log text of a deny reason; "unspecified" for anything above 4.
const char* deny_text(uint8_t reason);

}  // namespace libvell::relay_wire
