/*
 * Converts IP addresses and endpoints between raw bytes, text and socket structures, and hashes
 * them for tables. Each maker of an IpAddress starts from a zeroed value and fills in the bytes
 * before it sets the family, so an IPv4 address ends in twelve zero bytes and comparing or hashing
 * the whole array works. Text for an Address goes through split_host_port, which has parse_port
 * check the number, and then through IpAddress::parse for the host. Input that does not fit gives
 * an empty result, or family None from the constructor that takes text.
 */
#include "p2p/base/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <type_traits>

namespace libvell {

// Both are plain values: copied, compared and hashed as bytes.
static_assert(std::is_trivially_copyable_v<IpAddress>);
static_assert(std::is_trivially_copyable_v<Address>);

namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Longer than any literal inet_pton accepts, so a longer text can be refused before copying.
constexpr size_t kMaxLiteral = 64;

// Reads 12 bytes, the prefix of ::ffff:0:0/96; the IPv4 address is in the 4 bytes after it.
bool is_v4_mapped(const uint8_t* b) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(b, prefix, sizeof prefix) == 0;
}

}  // namespace

IpAddress IpAddress::from_v4(const std::array<uint8_t, 4>& b) {
    IpAddress a;
    std::memcpy(a.bytes.data(), b.data(), 4);
    a.family = IpFamily::V4;
    return a;
}

IpAddress IpAddress::from_v6(const std::array<uint8_t, 16>& b) {
    IpAddress a;
    a.bytes = b;
    a.family = IpFamily::V6;
    return a;
}

std::optional<IpAddress> IpAddress::from_bytes(const uint8_t* data, size_t len) {
    IpAddress a;
    if (len == 4) {
        std::memcpy(a.bytes.data(), data, 4);
        a.family = IpFamily::V4;
        return a;
    }
    if (len == 16) {
        std::memcpy(a.bytes.data(), data, 16);
        a.family = IpFamily::V6;
        return a;
    }
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_bytes(ByteView b) {
    return from_bytes(b.data, b.size);
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // At most 63 characters get past this, which leaves room in buf for the terminator.
    if (text.size() >= kMaxLiteral) return std::nullopt;
    // inet_pton needs a terminated string; an embedded NUL would cut the text short and accept
    // a literal followed by anything.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    char buf[kMaxLiteral];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    IpAddress a;
    if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) {
        a.family = IpFamily::V4;
        return a;
    }
    if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
        a.family = IpFamily::V6;
        return a;
    }
    return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* sa) {
    if (sa == nullptr) return std::nullopt;
    IpAddress a;
    if (sa->sa_family == AF_INET) {
        // Copied into a local of the right type, so sa needs no particular alignment. The caller
        // must have a whole structure of the stated family behind the pointer.
        sockaddr_in sin;
        std::memcpy(&sin, sa, sizeof sin);
        std::memcpy(a.bytes.data(), &sin.sin_addr, 4);
        a.family = IpFamily::V4;
        return a;
    }
    if (sa->sa_family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, sa, sizeof sin6);
        const auto* b = reinterpret_cast<const uint8_t*>(&sin6.sin6_addr);
        if (is_v4_mapped(b)) {
            std::memcpy(a.bytes.data(), b + 12, 4);
            a.family = IpFamily::V4;
        } else {
            std::memcpy(a.bytes.data(), b, 16);
            a.family = IpFamily::V6;
        }
        return a;
    }
    return std::nullopt;
}

std::string IpAddress::to_string() const {
    // Large enough for the longest IPv6 text and its terminator, and so for IPv4 too.
    char buf[INET6_ADDRSTRLEN];
    if (family == IpFamily::V4) {
        if (inet_ntop(AF_INET, bytes.data(), buf, sizeof buf) == nullptr) return {};
        return buf;
    }
    if (family == IpFamily::V6) {
        if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
        return buf;
    }
    return {};
}

uint32_t IpAddress::to_sockaddr(sockaddr_storage* out, uint16_t port) const {
    if (family == IpFamily::V4) {
        sockaddr_in sin;
        std::memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, bytes.data(), 4);
        std::memcpy(out, &sin, sizeof sin);
        return sizeof sin;
    }
    if (family == IpFamily::V6) {
        sockaddr_in6 sin6;
        // Also leaves the scope id at 0, so a link-local address carries no interface.
        std::memset(&sin6, 0, sizeof sin6);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(&sin6.sin6_addr, bytes.data(), 16);
        std::memcpy(out, &sin6, sizeof sin6);
        return sizeof sin6;
    }
    return 0;
}

uint64_t IpAddress::hash() const {
    uint64_t h = kFnvOffset;
    h = (h ^ static_cast<uint8_t>(family)) * kFnvPrime;
    for (uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
    return h;
}

Address::Address(std::string_view host, uint16_t p) : port(p) {
    // A failed parse goes unreported here; the caller has to look at the family, or use
    // Address::parse.
    if (auto a = IpAddress::parse(host)) ip = *a;
}

std::optional<Address> Address::parse(std::string_view text) {
    auto hp = split_host_port(text);
    if (!hp) return std::nullopt;
    auto a = IpAddress::parse(hp->host);
    if (!a) return std::nullopt;
    return Address(*a, hp->port);
}

// The brackets let parse tell the port from the colons of an IPv6 address. The text reads back
// through parse unless the port is 0 or the family None, which parse refuses.
std::string Address::to_string() const {
    std::string text;
    if (ip.family == IpFamily::V6) text += '[';
    text += ip.to_string();
    if (ip.family == IpFamily::V6) text += ']';
    text += ':';
    text += std::to_string(port);
    return text;
}

uint64_t Address::hash() const {
    uint64_t h = ip.hash();
    // For one IP the port is the only part that varies, and adding it before the xor gives each
    // port a different 64-bit value.
    return h ^ ((h << 6) + (h >> 2) + 0x9E3779B97F4A7C15ull + port);
}

std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 * 10 + 9 = 655359 before it is
        // refused, and a long run of digits cannot overflow it.
        if (value > 65535) return std::nullopt;
    }
    // Catches "0" and "000"; leading zeros before another digit are fine, so "0080" gives 80.
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

std::optional<HostPort> split_host_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view host;
    std::string_view port_text;
    if (text.front() == '[') {
        size_t close = text.find(']');
        // "[::1]" and "[::1]80" stop here. "[::1]:" passes with an empty port text, which
        // parse_port refuses.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return std::nullopt;
        }
        // For "[::1]:80" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6.
        host = text.substr(1, close - 1);
        if (host.empty()) return std::nullopt;
        port_text = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        // An unbracketed "::1:80" would split into "::1" and 80, yet the whole is also a valid
        // IPv6 address, so a second colon is refused.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
        port_text = text.substr(colon + 1);
    }
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    return HostPort{host, *port};
}

}  // namespace libvell
