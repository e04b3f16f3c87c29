// vell-test-labels: unit
#include "app/send/connection_code.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>

namespace bv {
namespace {

// An encoder of our own, written from the code's layout, to make codes the decoder never saw.
std::string encode(std::array<uint32_t, 4> address, uint32_t port, int checkDelta = 0) {
    // Four address bytes and the port, high byte first, make 48 bits. Two check bits follow, and
    // the resulting 50 bits fill ten symbols of five bits each.
    uint32_t bytes[6] = {address[0], address[1], address[2], address[3], port >> 8, port & 0xFF};
    uint64_t v = 0;
    uint32_t sum = 0;
    for (uint32_t b : bytes) {
        v = (v << 8) | b;
        sum += b;
    }
    v = (v << 2) | ((sum + static_cast<uint32_t>(checkDelta)) % 4);
    std::string code(10, '0');
    // Filled from the last symbol to the first, since the lowest five bits are taken off first.
    for (int i = 9; i >= 0; --i, v >>= 5)
        code[static_cast<size_t>(i)] = connectionCodeAlphabet[v & 31];
    return code;
}

TEST(ConnectionCode, KnownCodeDecodesInEverySpelling) {
    // Ties the encoder above to a written-out code; the other tests rely on it.
    ASSERT_EQ(encode({192, 168, 1, 42}, 48123), "R2M02ANVZD");
    for (const char* spelling :
         {"R2M02ANVZD", "r2m02-anvzd", "R 2 M 0 2\tA N V Z D", " r2mO2anvzd\n"}) {
        auto decoded = decodeConnectionCode(spelling);
        ASSERT_TRUE(decoded) << spelling;
        EXPECT_EQ(*decoded, (HostPort{"192.168.1.42", 48123})) << spelling;
        in_addr parsed{};
        // The host must also be an address that the system's own parser accepts.
        EXPECT_EQ(inet_pton(AF_INET, decoded->host.c_str(), &parsed), 1);
    }
}

TEST(ConnectionCode, IAndLReadAsOne) {
    std::string code = encode({10, 1, 1, 1}, 1111);
    std::string spelled = code;
    for (char& c : spelled) {
        if (c == '1') c = (&c - spelled.data()) % 2 ? 'I' : 'l';
        if (c == '0') c = 'o';
    }
    // Without a 0 or a 1 in the code nothing would have been replaced, and the test would prove
    // nothing.
    ASSERT_NE(spelled, code);
    EXPECT_EQ(decodeConnectionCode(spelled), decodeConnectionCode(code));
    EXPECT_EQ(decodeConnectionCode(code), (HostPort{"10.1.1.1", 1111}));
}

TEST(ConnectionCode, InvalidCodes) {
    const std::string good = encode({192, 168, 1, 42}, 48123);
    const std::string cases[] = {
        "R2M02ANVZE",                         // last symbol changed: check fails
        encode({192, 168, 1, 42}, 48123, 1),  // wrong check bits
        "R2M02ANVZ",                          // 9 symbols
        "R2M02ANVZD0",                        // 11 symbols
        "R2M02ANVZD" + std::string(40, '7'),  // far more than 10 (no overflow into a valid value)
        "R2M02ANVUD",                         // U is not a symbol
        "R2M02ANV.D",                         // nor is a dot
        encode({192, 168, 1, 42}, 0),         // port 0 with a matching check
        "",
    };
    for (const std::string& code : cases) EXPECT_FALSE(decodeConnectionCode(code)) << code;
    // The unchanged code decodes, so the rejections come from the changes made to it.
    EXPECT_TRUE(decodeConnectionCode(good));
}

TEST(ConnectionCode, EveryByteRoundTrips) {
    // The values sit at the edges of a byte and around its top bit. The port varies as well: 255
    // gives 65280, whose low byte is 0.
    for (uint32_t b : {0u, 1u, 127u, 128u, 255u}) {
        auto decoded = decodeConnectionCode(encode({b, 255 - b, b, 7}, 65535 - b));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->host, std::to_string(b) + "." + std::to_string(255 - b) + "." +
                                     std::to_string(b) + ".7");
        EXPECT_EQ(decoded->port, 65535 - b);
    }
}

// Without brackets the last colon separates the port, so "fe80::1:8080" splits into "fe80::1" and
// 8080. Ports run from 1 to 65535; a plus sign is accepted, a minus sign is not, and a number too
// large for 64 bits must fail rather than wrap round.
TEST(HostPortParsing, Table) {
    struct Case {
        const char* text;
        std::optional<HostPort> expected;
    } cases[] = {
        {"192.168.1.42:48123", HostPort{"192.168.1.42", 48123}},
        {"  192.168.1.42:48123 \n", HostPort{"192.168.1.42", 48123}},
        {"phone.local:8080", HostPort{"phone.local", 8080}},
        {"[fe80::1]:8080", HostPort{"fe80::1", 8080}},
        {"fe80::1:8080", HostPort{"fe80::1", 8080}},
        {"host:+80", HostPort{"host", 80}},
        {"host:65535", HostPort{"host", 65535}},
        {"192.168.1.42", std::nullopt},
        {":8080", std::nullopt},
        {"host:", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:80a", std::nullopt},
        {"host:-80", std::nullopt},
        {"host:99999999999999999999", std::nullopt},
        {"[fe80::1]8080", std::nullopt},
        {"[]:8080", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseHostPort(c.text), c.expected) << c.text;
}

// A host that contains colons is shown in brackets, so that its port stays recognisable. With an
// empty port text, the address text may carry the port itself.
TEST(HostPortParsing, DisplayFormAndKeys) {
    EXPECT_EQ(hostPortText("fe80::1", 8080), "[fe80::1]:8080");
    EXPECT_EQ(hostPortText("192.168.1.42", 48123), "192.168.1.42:48123");
    EXPECT_EQ(HostPort::fromTexts(" [fe80::1] ", "8080"), (HostPort{"fe80::1", 8080}));
    EXPECT_EQ(HostPort::fromTexts("10.0.0.2:9", ""), (HostPort{"10.0.0.2", 9}));
    EXPECT_EQ(HostPort::fromTexts("10.0.0.2", "x"), std::nullopt);
    EXPECT_EQ(HostPort::fromTexts("[]", "80"), std::nullopt);
}

}  // namespace
}  // namespace bv
