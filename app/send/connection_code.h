#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bv {

// A receiver's address as typed or decoded: the host text (no brackets) and a port that is
// never 0. The key under which the send model remembers the peer met at a manual address.
struct HostPort {
    std::string host;
    uint16_t port = 0;

    // From a host text and a port text, both trimmed. An empty port text parses the host text as
    // "host:port"; otherwise "[host]" loses its brackets and the port reads like a typed port
    // (an unreadable one counts as 0). Nothing for an empty host or a port of 0.
    static std::optional<HostPort> fromTexts(std::string_view hostText, std::string_view portText);

    bool operator==(const HostPort&) const = default;
    auto operator<=>(const HostPort&) const = default;
};

// The 32 symbols of a connection code, by value (I, L, O and U are left out).
inline constexpr std::string_view connectionCodeAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Decodes a ten-symbol connection code: four address bytes, two port bytes and a two-bit check
// (the six bytes' sum modulo 4). Case, "-" and white space are ignored; O reads as 0, I and L
// as 1. Input stops being read at the eleventh symbol. Nothing for an invalid code or port 0.
std::optional<HostPort> decodeConnectionCode(std::string_view code);

// "host:port", "[v6host]:port" or "v6host:port" (the last colon splits). The port is decimal,
// an optional leading "+", 1 to 65535. The host is not checked further.
std::optional<HostPort> parseHostPort(std::string_view text);

// The display form: "[host]:port" when the host contains a colon, else "host:port".
std::string hostPortText(std::string_view host, uint16_t port);

}  // namespace bv
