/*
 * Ties a node id to the address its node speaks from: a checksum over the masked address and three
 * random bits fills the first 21 bits, and the random byte is stored last so that a check can
 * repeat the computation. Generation and verification both go through node_id_prefix_for_ip and so
 * cannot drift apart.
 */
#include "p2p/dht/node_id.h"

#include "p2p/base/network_utils.h"

namespace libvell {

std::string node_id_to_hex(const NodeId& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * id.size(), '0');
    for (size_t i = 0; i < id.size(); ++i) {
        out[2 * i] = kDigits[id[i] >> 4];
        out[2 * i + 1] = kDigits[id[i] & 0x0F];
    }
    return out;
}

std::string node_id_short_hex(const NodeId& id) {
    return node_id_to_hex(id).substr(0, 8);
}

namespace dht {
namespace {

constexpr std::array<uint8_t, 4> kMaskV4 = {0x03, 0x0f, 0x3f, 0xff};
constexpr std::array<uint8_t, 8> kMaskV6 = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f, 0xff};

struct Crc32cTable {
    std::array<uint32_t, 256> t{};
    constexpr Crc32cTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight single-bit steps are folded into one table entry, which lets crc32c take a
            // whole byte at a time.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
    }
};
constexpr Crc32cTable kCrcTable;

uint8_t draw_byte(std::mt19937& rng) {
    // The distribution is over int because the standard does not allow uint8_t as its type.
    return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
}

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t len) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) c = kCrcTable.t[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

std::optional<std::array<uint8_t, 3>> node_id_prefix_for_ip(const IpAddress& ip, uint8_t r) {
    uint8_t masked[8];
    size_t n = 0;
    if (ip.is_v4()) {
        n = kMaskV4.size();
        for (size_t i = 0; i < n; ++i) masked[i] = ip.bytes[i] & kMaskV4[i];
    } else if (ip.is_v6()) {
        n = kMaskV6.size();
        for (size_t i = 0; i < n; ++i) masked[i] = ip.bytes[i] & kMaskV6[i];
    } else {
        return std::nullopt;
    }
    // The first mask byte of either family leaves the top three bits clear, so r's low three bits
    // fit there without touching address bits: r = 6 adds 0xC0. One address thus has at most eight
    // valid prefixes.
    masked[0] |= static_cast<uint8_t>((r & 0x07) << 5);
    const uint32_t crc = crc32c(masked, n);
    // A checksum of 0x12345678 would give 0x12, 0x34 and 0x56 & 0xF8 = 0x50.
    return std::array<uint8_t, 3>{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                  static_cast<uint8_t>((crc >> 8) & 0xF8)};
}

bool is_public_address(const IpAddress& ip) {
    return network_utils::is_public_ip(ip);
}

bool generate_node_id_from_ip(const IpAddress& ip, NodeId& out, std::mt19937& rng) {
    // Drawn before the family is checked, so the generator advances even when the call returns
    // false.
    const uint8_t r = draw_byte(rng);
    const auto prefix = node_id_prefix_for_ip(ip, r);
    if (!prefix) return false;
    NodeId id;
    id[0] = (*prefix)[0];
    id[1] = (*prefix)[1];
    id[2] = static_cast<uint8_t>((*prefix)[2] | (draw_byte(rng) & 0x07));
    for (size_t i = 3; i < 19; ++i) id[i] = draw_byte(rng);
    // The whole byte is kept, although just its low three bits enter the checksum;
    // verify_node_id_for_ip reads it from here.
    id[19] = r;
    out = id;
    return true;
}

bool verify_node_id_for_ip(const NodeId& id, const IpAddress& ip) {
    if (!is_public_address(ip)) return true;
    const auto prefix = node_id_prefix_for_ip(ip, id[19]);
    if (!prefix) return true;
    // The low three bits of byte 2 are random filler and must be masked out of the comparison.
    return id[0] == (*prefix)[0] && id[1] == (*prefix)[1] && (id[2] & 0xF8) == (*prefix)[2];
}

bool verify_node_id_for_ip(const NodeId& id, std::string_view ip_text) {
    const auto ip = IpAddress::parse(ip_text);
    return ip ? verify_node_id_for_ip(id, *ip) : true;
}

bool ip_too_close(const IpAddress& a, const IpAddress& b) {
    if (a.family != b.family) return false;
    size_t n = a.is_v4() ? 3 : a.is_v6() ? 8 : 0;
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (a.bytes[i] != b.bytes[i]) return false;
    return true;
}

}  // namespace dht
}  // namespace libvell
