/*
 * Writes and reads the identify message, with take_entry as the mirror of put_entry. decode moves
 * one cursor through the buffer, checks what is left before it reads, and gives up on the whole
 * message at the first entry that does not fit.
 */
#include "p2p/node/identify.h"

#include "p2p/base/byte_order.h"

namespace libvell {

namespace {

void put_entry(std::vector<uint8_t>& out, const Address& a) {
    // Whatever is not IPv4 is written as 16 bytes, so encode filters out addresses without a
    // family beforehand.
    const uint8_t length = a.ip.is_v4() ? 4 : 16;
    out.push_back(length);
    out.insert(out.end(), a.ip.bytes.begin(), a.ip.bytes.begin() + length);
    append_u16_be(out, a.port);
}

// Reads one address entry whose length byte is at `pos`; advances past it. Length 0 is left to
// the caller (it means "none" only for the observed entry).
std::optional<Address> take_entry(ByteView in, size_t& pos) {
    const uint8_t length = in.data[pos];
    if (length != 4 && length != 16) return std::nullopt;
    // Callers make sure that pos is below the size, so the subtraction cannot wrap. An IPv4 entry
    // needs 6 bytes after its length byte: 4 of address and 2 of port.
    if (in.size - pos - 1 < static_cast<size_t>(length) + 2) return std::nullopt;
    std::optional<IpAddress> ip = IpAddress::from_bytes(in.data + pos + 1, length);
    if (!ip) return std::nullopt;
    const size_t port_at = pos + 1 + length;
    const uint16_t port = read_u16_be(in.data + port_at);
    pos = port_at + 2;
    return Address(*ip, port);
}

}  // namespace

std::vector<uint8_t> IdentifyMessage::encode() const {
    std::vector<uint8_t> out;
    out.push_back(kVersion);
    append_u16_be(out, listen_port);
    // The count is filled in afterwards, since skipped addresses make it smaller than the list.
    const size_t count_at = out.size();
    out.push_back(0);
    uint8_t n = 0;
    for (const Address& a : addresses) {
        if (n == kMaxAddresses) break;
        if (a.ip.family == IpFamily::None || a.port == 0) continue;
        put_entry(out, a);
        ++n;
    }
    out[count_at] = n;
    if (has_observed && observed.ip.family != IpFamily::None)
        put_entry(out, observed);
    else
        out.push_back(0);
    out.push_back(transports);
    return out;
}

std::optional<IdentifyMessage> IdentifyMessage::decode(ByteView in) {
    if (in.data == nullptr || in.size < 4 || in.data[0] != kVersion) return std::nullopt;
    IdentifyMessage m;
    m.listen_port = read_u16_be(in.data + 1);
    const uint8_t n = in.data[3];
    if (n > kMaxAddresses) return std::nullopt;
    size_t pos = 4;
    for (uint8_t i = 0; i < n; ++i) {
        if (pos >= in.size) return std::nullopt;
        std::optional<Address> a = take_entry(in, pos);
        if (!a) return std::nullopt;
        m.addresses.push_back(*a);
    }
    if (pos >= in.size) return std::nullopt;
    if (in.data[pos] == 0) {
        ++pos;
    } else {
        std::optional<Address> a = take_entry(in, pos);
        if (!a) return std::nullopt;
        m.observed = *a;
        m.has_observed = true;
    }
    // A message that ends before the transports byte is still accepted and leaves the mask at 0.
    if (pos < in.size) m.transports = in.data[pos];
    return m;
}

}  // namespace libvell
