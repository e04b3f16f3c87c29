#pragma once

// Value types for IP addresses and endpoints, the host:port text helpers and the printed names of
// the connection enumerations. Everything here is a pure function of its inputs: no state, no
// locks, no logging, no exceptions; any thread may call anything.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/base/byte_view.h"

struct sockaddr;
struct sockaddr_storage;

namespace libvell {

enum class IpFamily : uint8_t { None = 0, V4 = 1, V6 = 2 };

// 16 address bytes in network order (an IPv4 address in the first 4, the other 12 zero) and the
// family. Every maker writes all 16 bytes, so comparing the whole array is exact. An IPv4 address
// and its IPv4-mapped IPv6 form are different values; only from_sockaddr folds the mapped form.
struct IpAddress {
    std::array<uint8_t, 16> bytes{};
    IpFamily family = IpFamily::None;

    static IpAddress from_v4(const std::array<uint8_t, 4>& b);
    static IpAddress from_v6(const std::array<uint8_t, 16>& b);
    // Exactly 4 bytes give V4, exactly 16 give V6; any other length gives nothing.
    static std::optional<IpAddress> from_bytes(ByteView b);
    static std::optional<IpAddress> from_bytes(const uint8_t* data, size_t len);
    // Numeric literals only (IPv4 dotted quad first, then IPv6): no names, brackets, ports, zone
    // suffixes or blanks.
    static std::optional<IpAddress> parse(std::string_view text);
    // AF_INET, or AF_INET6 with ::ffff:a.b.c.d folded to V4; null or any other family: nothing.
    // Port, flow label and scope id are dropped.
    static std::optional<IpAddress> from_sockaddr(const sockaddr* sa);

    bool is_v4() const { return family == IpFamily::V4; }
    bool is_v6() const { return family == IpFamily::V6; }

    // The literal without brackets or port; empty for family None.
    std::string to_string() const;
    // Fills a sockaddr_in (returns 16) or sockaddr_in6 (returns 28) with the port in network
    // order; family None writes nothing and returns 0. The storage must hold a sockaddr_in6.
    uint32_t to_sockaddr(sockaddr_storage* out, uint16_t port) const;
    uint32_t to_sockaddr(sockaddr_storage& out, uint16_t port) const {
        return to_sockaddr(&out, port);
    }

    // FNV-1a 64 over the family byte then the 16 bytes. For hash tables only: never stored or sent.
    uint64_t hash() const;

    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.family == b.family && a.bytes == b.bytes;
    }
    // Family first, then the bytes lexicographically.
    friend std::strong_ordering operator<=>(const IpAddress& a, const IpAddress& b) {
        if (auto c = a.family <=> b.family; c != 0) return c;
        return a.bytes <=> b.bytes;
    }
};

// An IP address and a port in host order (0: no port). An Address of family None counts as absent.
struct Address {
    IpAddress ip;
    uint16_t port = 0;

    Address() = default;
    Address(const IpAddress& addr, uint16_t p) : ip(addr), port(p) {}
    // Takes an IP literal; any other text leaves the family None (no name resolution), port set.
    Address(std::string_view host, uint16_t p);

    // host:port or [v6]:port with an IP literal host; names are refused, not resolved.
    static std::optional<Address> parse(std::string_view text);

    // 192.0.2.7:4000, [2001:db8::1]:4000, or :4000 for family None.
    std::string to_string() const;
    uint64_t hash() const;

    friend bool operator==(const Address& a, const Address& b) {
        return a.ip == b.ip && a.port == b.port;
    }
    friend std::strong_ordering operator<=>(const Address& a, const Address& b) {
        if (auto c = a.ip <=> b.ip; c != 0) return c;
        return a.port <=> b.port;
    }
};

// A decimal port in 1..65535; leading zeros are accepted, signs and blanks are not.
std::optional<uint16_t> parse_port(std::string_view text);

struct HostPort {
    std::string_view host;  // a view into the text given to split_host_port
    uint16_t port = 0;
};
// Splits host:port or [host]:port. The host is not validated; an IPv6 literal must be bracketed.
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace libvell

template <>
struct std::hash<libvell::IpAddress> {
    size_t operator()(const libvell::IpAddress& a) const noexcept {
        return static_cast<size_t>(a.hash());
    }
};

template <>
struct std::hash<libvell::Address> {
    size_t operator()(const libvell::Address& a) const noexcept {
        return static_cast<size_t>(a.hash());
    }
};
