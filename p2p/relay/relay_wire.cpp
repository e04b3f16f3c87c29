/*
 * Converts relay frames between their byte form and typed values, keeping no state between calls.
 * parse checks size, version and kind, then hands back the body as an uninterpreted view into the
 * payload. The caller picks the body parser that fits the frame's kind; parse does not check that
 * the body suits it. Each body parser reads from the front and yields nothing if the bytes run
 * out. build works the other way, writing the header and then the body parts in order.
 */
#include "p2p/relay/relay_wire.h"

#include "p2p/base/byte_order.h"
#include "p2p/base/wire_reader.h"

namespace libvell::relay_wire {

namespace {

bool read_peer(WireReader& r, PeerId& peer) {
    ByteView bytes;
    if (!r.bytes(PeerId::size(), bytes)) return false;
    // The dereference relies on from_bytes accepting a view of exactly PeerId::size() bytes, which
    // the read above asked for.
    peer = *PeerId::from_bytes(bytes);
    return true;
}

}  // namespace

std::optional<Frame> parse(ByteView payload) {
    // The limit covers header and body together: 6 + 16384 = 16390 bytes pass, 16391 do not.
    if (payload.size > kHeaderSize + kMaxBody) return std::nullopt;
    WireReader r(payload);
    uint8_t version;
    Frame f;
    if (!r.u8(version) || !r.u8(f.kind) || !r.u32(f.id)) return std::nullopt;
    if (version != kVersion || f.kind < Open || f.kind > ProbeOk) return std::nullopt;
    f.body = r.rest();
    return f;
}

std::optional<Request> parse_request(ByteView body) {
    WireReader r(body);
    Request request;
    if (!read_peer(r, request.peer) || !r.u32(request.window)) return std::nullopt;
    return request;
}

std::optional<PeerId> parse_peer(ByteView body) {
    WireReader r(body);
    PeerId peer;
    if (!read_peer(r, peer)) return std::nullopt;
    return peer;
}

std::optional<uint32_t> parse_grant(ByteView body) {
    WireReader r(body);
    uint32_t bytes;
    if (!r.u32(bytes)) return std::nullopt;
    return bytes;
}

std::optional<uint8_t> parse_reason(ByteView body) {
    WireReader r(body);
    uint8_t reason;
    if (!r.u8(reason)) return std::nullopt;
    return reason;
}

std::vector<uint8_t> build(uint8_t kind, uint32_t id, ByteView body) {
    return build(kind, id, &body, 1);
}

// The views are joined without separators, so their order is the body's order; a count of 0 gives
// the bare six-byte header.
std::vector<uint8_t> build(uint8_t kind, uint32_t id, const ByteView* views, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += views[i].size;
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + total);
    out.push_back(kVersion);
    out.push_back(kind);
    append_u32_be(out, id);
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), views[i].begin(), views[i].end());
    return out;
}

const char* deny_text(uint8_t reason) {
    switch (reason) {
        case NoTarget:
            return "the relay does not hold the target";
        case NotOffered:
            return "relaying is not offered";
        case AtLimit:
            return "the relay is at its limit";
        case TargetRefused:
            return "the target refused";
        case RelayedEnd:
            return "one end is itself relayed";
        default:
            return "unspecified";
    }
}

}  // namespace libvell::relay_wire
