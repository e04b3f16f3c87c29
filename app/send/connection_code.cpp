/*
 * Turns typed or encoded receiver addresses into a HostPort and back into display text.
 * decodeConnectionCode() unpacks a fixed-length code, parseHostPort() splits one text, and
 * HostPort::fromTexts() takes two fields and hands over to parseHostPort() when the port field is
 * empty. Both text routes read the port with readPort(), whose 0 stands for unreadable, so a port
 * of 0 is refused on every route.
 */
#include "app/send/connection_code.h"

#include "platform/text/unicode_text.h"

#include <cctype>

namespace bv {
namespace {

constexpr int kCodeSymbols = 10;

// The value of one code character, -1 for a separator to skip, -2 for an invalid character.
int symbolValue(char c) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
        return -1;
    // The cast matters: toupper() is undefined for a negative char, which a byte of a non-ASCII
    // character can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    size_t index = connectionCodeAlphabet.find(c);
    return index == std::string_view::npos ? -2 : static_cast<int>(index);
}

// A port text: decimal, optional leading "+", at most 65535; 0 when it does not read.
uint32_t readPort(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        // Testing after each digit keeps `value` at 655359 or less, so a long run of digits cannot
        // wrap round to a valid port.
        if (value > 65535) return 0;
    }
    return value;
}

}  // namespace

std::optional<HostPort> decodeConnectionCode(std::string_view code) {
    uint64_t v = 0;
    int count = 0;
    for (char c : code) {
        int value = symbolValue(c);
        if (value == -1) continue;
        if (value == -2 || count == kCodeSymbols) return std::nullopt;  // never more than 50 bits
        v = v * 32 + static_cast<uint64_t>(value);
        ++count;
    }
    if (count != kCodeSymbols) return std::nullopt;
    uint32_t bytes[6];
    uint32_t sum = 0;
    for (int i = 0; i < 6; ++i) {
        // Ten symbols of 5 bits make 50: the six bytes sit in bits 49 to 2, the check in bits 1
        // and 0. The shift thus runs from 42 for the first byte down to 2 for the last.
        bytes[i] = static_cast<uint32_t>((v >> (42 - 8 * i)) & 0xFF);
        sum += bytes[i];
    }
    if (sum % 4 != (v & 3)) return std::nullopt;
    uint32_t port = bytes[4] * 256 + bytes[5];
    if (port == 0) return std::nullopt;
    std::string host = std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
                       std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
    return HostPort{std::move(host), static_cast<uint16_t>(port)};
}

std::optional<HostPort> parseHostPort(std::string_view input) {
    std::string text = platform::trimmedWhitespace(input);
    if (text.empty()) return std::nullopt;
    std::string host;
    std::string portText;
    size_t close = text.find(']');
    if (text.front() == '[' && close != std::string::npos) {
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        portText = rest.substr(1);
    } else {
        // The last colon, so that an IPv6 host without brackets keeps its own: "fe80::1:80" gives
        // "fe80::1" and 80.
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.empty() || portText.empty()) return std::nullopt;
    uint32_t port = readPort(portText);
    if (port == 0) return std::nullopt;
    return HostPort{std::move(host), static_cast<uint16_t>(port)};
}

std::string hostPortText(std::string_view host, uint16_t port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]:";
    } else {
        out = std::string(host) + ":";
    }
    return out + std::to_string(port);
}

std::optional<HostPort> HostPort::fromTexts(std::string_view hostText, std::string_view portText) {
    std::string host = platform::trimmedWhitespace(hostText);
    std::string port = platform::trimmedWhitespace(portText);
    if (port.empty()) return parseHostPort(host);
    // parseHostPort() drops the brackets too, so both routes give equal HostPort keys for one
    // address. "[]" becomes empty and is refused below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    uint32_t value = readPort(port);
    if (value == 0) return std::nullopt;
    return HostPort{std::move(host), static_cast<uint16_t>(value)};
}

}  // namespace bv
