#include "p2p/punch/punch_wire.h"

#include "p2p/base/byte_order.h"

namespace libvell::punch_wire {

std::vector<uint8_t> build(uint8_t kind, const PeerId& id, ByteView inner) {
    std::vector<uint8_t> out;
    out.reserve(kHeader + inner.size);
    out.push_back(kVersion);
    out.push_back(kind);
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
    out.insert(out.end(), inner.data, inner.data + inner.size);
    return out;
}

std::vector<uint8_t> build_connect(bool reply, const std::vector<Address>& endpoints) {
    std::vector<uint8_t> out{kConnect, static_cast<uint8_t>(reply ? 1 : 0), 0};
    uint8_t n = 0;
    for (const Address& a : endpoints) {
        if (n == kMaxEndpoints) break;
        if (a.ip.family == IpFamily::None) continue;
        const uint8_t len = a.ip.is_v4() ? 4 : 16;
        out.push_back(len);
        out.insert(out.end(), a.ip.bytes.begin(), a.ip.bytes.begin() + len);
        append_u16_be(out, a.port);
        ++n;
    }
    out[2] = n;
    return out;
}

std::vector<uint8_t> build_sync() {
    return {kSync};
}

std::optional<Payload> parse(ByteView payload) {
    if (payload.size <= kHeader || payload.size > kMaxPayload) return std::nullopt;
    if (payload.data[0] != kVersion) return std::nullopt;
    Payload p;
    p.kind = payload.data[1];
    std::copy(payload.data + 2, payload.data + kHeader, p.id.bytes.begin());
    p.inner = ByteView(payload.data + kHeader, payload.size - kHeader);
    return p;
}

std::optional<Connect> parse_connect(ByteView inner) {
    if (inner.size < 3 || inner.data[0] != kConnect) return std::nullopt;
    if (inner.data[1] > 1 || inner.data[2] > kMaxEndpoints) return std::nullopt;
    Connect c;
    c.reply = inner.data[1] == 1;
    const size_t n = inner.data[2];
    size_t at = 3;
    for (size_t i = 0; i < n; ++i) {
        if (at >= inner.size) return std::nullopt;
        const size_t len = inner.data[at];
        if (len != 4 && len != 16) return std::nullopt;
        if (inner.size - at < 1 + len + 2) return std::nullopt;
        std::optional<IpAddress> ip = IpAddress::from_bytes(inner.data + at + 1, len);
        if (!ip) return std::nullopt;
        c.endpoints.emplace_back(*ip, read_u16_be(inner.data + at + 1 + len));
        at += 1 + len + 2;
    }
    return c;
}

}  // namespace libvell::punch_wire
