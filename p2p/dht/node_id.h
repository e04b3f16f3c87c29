#pragma once

// DHT node ids (20 bytes, as info-hashes) and their binding to the address a node speaks from:
// an id whose first 21 bits derive from a CRC-32C of the masked public address and whose last
// byte is the random value mixed into it. Stateless free functions; any thread. The generator
// passed to generate_node_id_from_ip belongs to the caller, who serialises its use.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "p2p/base/address.h"

namespace libvell {

inline constexpr size_t kNodeIdSize = 20;
// A node id or an info-hash.
using NodeId = std::array<uint8_t, kNodeIdSize>;

// 40 lowercase hex digits, high nibble first. Log lines show the first 8.
std::string node_id_to_hex(const NodeId& id);
// The first 8 digits of node_id_to_hex.
std::string node_id_short_hex(const NodeId& id);

namespace dht {

// CRC-32C (Castagnoli, reflected 0x82F63B78, initial and final complement).
uint32_t crc32c(const uint8_t* data, size_t len);

// The three checked bytes for an address and a random value r: checksum bits 31..16, then bits
// 15..11 in the top five bits of the third byte. Nothing for an address without family.
std::optional<std::array<uint8_t, 3>> node_id_prefix_for_ip(const IpAddress& ip, uint8_t r);

// Globally routable: network_utils::is_public_ip.
bool is_public_address(const IpAddress& ip);

// Draws r, one byte for the low bits of byte 2 and bytes 3..18 in that order (each uniform in
// 0..255). False for an address without family; `out` is then untouched.
bool generate_node_id_from_ip(const IpAddress& ip, NodeId& out, std::mt19937& rng);

// True when the id fits the address, and for every address that is not public (nothing to check).
bool verify_node_id_for_ip(const NodeId& id, const IpAddress& ip);
// As above after IpAddress::parse; a text that does not parse gives true.
bool verify_node_id_for_ip(const NodeId& id, std::string_view ip_text);

// Same /24 (IPv4) or /64 (IPv6); false across families or for an address without family.
bool ip_too_close(const IpAddress& a, const IpAddress& b);

}  // namespace dht
}  // namespace libvell
