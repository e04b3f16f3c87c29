#include "p2p/relay/relay_wire.h"

#include "p2p/base/byte_order.h"

namespace libvell::relay_wire {

std::optional<Frame> parse(ByteView payload) {
    if (payload.size < kHeaderSize || payload.size - kHeaderSize > kMaxBody) return std::nullopt;
    if (payload[0] != kVersion || payload[1] < Open || payload[1] > ProbeOk) return std::nullopt;
    Frame f;
    f.kind = payload[1];
    f.id = read_u32_be(payload.data + 2);
    f.body = ByteView(payload.data + kHeaderSize, payload.size - kHeaderSize);
    return f;
}

std::vector<uint8_t> build(uint8_t kind, uint32_t id, ByteView body) {
    return build(kind, id, &body, 1);
}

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
