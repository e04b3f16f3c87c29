/*
 * Encodes and decodes hole-punch frames and keeps no state between calls. A sender makes an inner
 * message with build_connect or build_sync and wraps it with build; a receiver runs parse first,
 * then hands the inner bytes of a CONNECT to parse_connect. Both decoders return empty at the
 * first field that does not fit, so a caller gets a whole message or none.
 */
#include "p2p/punch/punch_wire.h"

#include "p2p/base/byte_order.h"
#include "p2p/base/wire_reader.h"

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
    // The count is patched in last because skipped addresses do not count: of 10 endpoints with
    // one of family None, the first 8 usable ones go out and this byte is 8.
    out[2] = n;
    return out;
}

std::vector<uint8_t> build_sync() {
    return {kSync};
}

std::optional<Payload> parse(ByteView payload) {
    // A bare header is refused too; a SYNC, 34 + 1 bytes, just passes.
    if (payload.size <= kHeader || payload.size > kMaxPayload) return std::nullopt;
    WireReader r(payload);
    uint8_t version;
    ByteView id;
    Payload p;
    if (!r.u8(version) || version != kVersion || !r.u8(p.kind) || !r.bytes(p.id.bytes.size(), id))
        return std::nullopt;
    std::copy(id.begin(), id.end(), p.id.bytes.begin());
    // A view into the caller's buffer, which must outlive the Payload.
    p.inner = r.rest();
    return p;
}

std::optional<Connect> parse_connect(ByteView inner) {
    WireReader r(inner);
    uint8_t type, reply, n;
    if (!r.u8(type) || type != kConnect || !r.u8(reply) || !r.u8(n)) return std::nullopt;
    if (reply > 1 || n > kMaxEndpoints) return std::nullopt;
    Connect c;
    c.reply = reply == 1;
    for (size_t i = 0; i < n; ++i) {
        uint8_t len;
        ByteView ip_bytes;
        uint16_t port;
        if (!r.u8(len) || (len != 4 && len != 16)) return std::nullopt;
        if (!r.bytes(len, ip_bytes) || !r.u16(port)) return std::nullopt;
        std::optional<IpAddress> ip = IpAddress::from_bytes(ip_bytes.data, len);
        if (!ip) return std::nullopt;
        c.endpoints.emplace_back(*ip, port);
    }
    return c;
}

}  // namespace libvell::punch_wire
