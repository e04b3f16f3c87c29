// vell-test-labels: unit
// The STUN codec: the RFC 5769 messages (parsed values, MESSAGE-INTEGRITY and FINGERPRINT
// recomputed), the digests and checksum against their published vectors and against OpenSSL
// and zlib on random inputs, the bytes we write, and malformed input.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "p2p/crypto/md5.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/nat/stun_message.h"
#include "p2p/tests/support/vector_file.h"

namespace libvell::testing {
namespace {

using Bytes = std::vector<uint8_t>;
const char* kVectors = "p2p/tests/nat/vectors";

// Independent reference for stun_hmac_sha1: a SHA-1 MAC is 20 bytes, so both the buffer and len
// start at that size.
Bytes openssl_hmac_sha1(const Bytes& key, const Bytes& data) {
    Bytes out(20);
    unsigned len = 20;
    static const uint8_t nothing = 0;  // OpenSSL refuses a null key even of length 0
    HMAC(EVP_sha1(), key.empty() ? &nothing : key.data(), int(key.size()),
         data.empty() ? &nothing : data.data(), data.size(), out.data(), &len);
    return out;
}

// The inner crc32 call with a null buffer yields zlib's starting value, 0. Empty input therefore
// gives 0, the same answer stun_crc32 is held to.
uint32_t zlib_crc(const Bytes& data) {
    return uint32_t(crc32(crc32(0, nullptr, 0), data.data(), uInt(data.size())));
}

// Reads big-endian, so 0x21 0x12 gives 0x2112. There is no bounds check: the caller must know that
// at + 1 lies inside the vector.
uint16_t be16(const Bytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(be16(b, at)) << 16 | be16(b, at + 2);
}

// Checks MESSAGE-INTEGRITY (keyed with `key`) and FINGERPRINT of whole message bytes the way a
// receiver does: each over the bytes before it, with the header length covering it.
void expect_integrity_and_fingerprint(const Bytes& wire, const Bytes& key, bool has_fingerprint,
                                      const std::string& name) {
    // Attributes start after the 20-byte header, so no attribute can sit at offset 0 and 0 can
    // mean "not found" for both mi and fp.
    size_t at = 20, mi = 0, fp = 0;
    // Needs four bytes left for an attribute's type and length, which is just what the two be16
    // reads touch.
    while (at + 4 <= wire.size()) {
        const uint16_t type = be16(wire, at), len = be16(wire, at + 2);
        if (type == 0x0008) mi = at;
        if (type == 0x8028) fp = at;
        // The length field leaves out the padding, so the step rounds it up to 4: a length of 7
        // advances 4 + 8 = 12 bytes.
        at += 4 + ((len + 3) & ~3);
    }
    // A failing ASSERT returns from this helper only; the calling test carries on.
    ASSERT_NE(mi, 0u) << name;
    Bytes signed_part(wire.begin(), wire.begin() + long(mi));
    // The MAC was computed with a header length that ends at MESSAGE-INTEGRITY: 4 bytes of
    // attribute header plus 20 of MAC, without FINGERPRINT. With mi at 48 it is 48 - 20 + 24 = 52,
    // while the finished message, 8 bytes longer, says 60. Hashing the header as received would
    // not match.
    const uint16_t covered = uint16_t(mi - 20 + 24);
    signed_part[2] = uint8_t(covered >> 8);
    signed_part[3] = uint8_t(covered);
    const Bytes mac(wire.begin() + long(mi) + 4, wire.begin() + long(mi) + 24);
    // Checked with our HMAC and then with OpenSSL's, so a mistake shared by our writer and our own
    // digest still shows.
    EXPECT_EQ(to_hex(stun_hmac_sha1(key, signed_part)), to_hex(mac)) << name;
    EXPECT_EQ(to_hex(openssl_hmac_sha1(key, signed_part)), to_hex(mac)) << name;
    ASSERT_EQ(fp != 0, has_fingerprint) << name;
    if (has_fingerprint) {
        // No length rewrite is needed here: with FINGERPRINT as the last attribute, the header
        // already counts it.
        const Bytes before(wire.begin(), wire.begin() + long(fp));
        EXPECT_EQ(stun_crc32(before.data(), before.size()) ^ kStunFingerprintXor,
                  be32(wire, fp + 4))
            << name;
    }
}

TEST(StunVectors, Rfc5769Messages) {
    for (const auto& r : read_vectors("stun_rfc5769.txt", kVectors)) {
        const Bytes wire = r.bytes("hex");
        ASSERT_TRUE(StunMessage::is_stun_message(wire)) << r.name();
        auto msg = StunMessage::deserialize(wire);
        ASSERT_TRUE(msg) << r.name();
        // SOFTWARE is compared only for the records that list it.
        if (r.has("software")) {
            const StunAttribute* sw = msg->find_attribute(StunAttributeType::Software);
            ASSERT_NE(sw, nullptr);
            EXPECT_EQ(sw->value, r.bytes("software"));
        }
        // With short-term credentials the password bytes are the HMAC key as they stand. The
        // long-term record replaces this value below.
        Bytes key = r.bytes("password");
        if (r.name() == "long_term_request") {
            EXPECT_EQ(msg->get_class(), 0);
            EXPECT_EQ(msg->get_realm(), "example.org");
            EXPECT_EQ(msg->get_nonce(), std::string("f//499k954d6OL34oL9FSTvy64sA"));
            const Bytes user = r.bytes("username");
            // Long-term credentials use MD5 of "username:realm:password" as the key; the joined
            // string below rebuilds it through OpenSSL to check our helper.
            key = stun_compute_long_term_key(std::string(user.begin(), user.end()), "example.org",
                                             "TheMatrIX");
            const std::string joined =
                std::string(user.begin(), user.end()) + ":example.org:TheMatrIX";
            Bytes md5(16);
            EVP_Digest(joined.data(), joined.size(), md5.data(), nullptr, EVP_md5(), nullptr);
            EXPECT_EQ(to_hex(key), to_hex(md5));
            // This message carries no FINGERPRINT, and the helper fails if one turns up. The
            // continue then skips the short-term checks, which expect one.
            expect_integrity_and_fingerprint(wire, key, false, r.name());
            continue;
        }
        if (r.name() == "request") {
            EXPECT_EQ(msg->type, kStunBindingRequest);
            const StunAttribute* user = msg->find_attribute(StunAttributeType::Username);
            ASSERT_NE(user, nullptr);
            EXPECT_EQ(std::string(user->value.begin(), user->value.end()), "evtj:h6vY");
        } else {
            // Any record with another name lands here and is treated as a success response, so a
            // new kind of vector needs its own branch.
            EXPECT_EQ(msg->type, kStunBindingSuccess);
            EXPECT_EQ(msg->get_class(), 2);
            EXPECT_EQ(msg->get_method(), 1);
            auto mapped = msg->get_xor_mapped_address();
            ASSERT_TRUE(mapped) << r.name();
            const Bytes address = r.bytes("address");
            EXPECT_EQ(mapped->address, std::string(address.begin(), address.end()));
            EXPECT_EQ(mapped->port, r.number("port"));
            EXPECT_EQ(mapped->family, r.name() == "ipv4_response" ? 1 : 2);
            // Written back with our encoder under the vector's id, the value is the vector's.
            StunMessage ours;
            // The id must be set before the address is added, because the adder encodes at once
            // and an IPv6 address is XORed with the id as well as the cookie.
            ours.transaction_id = msg->transaction_id;
            ours.add_xor_mapped_address(*mapped);
            EXPECT_EQ(to_hex(ours.attributes[0].value),
                      to_hex(msg->find_attribute(StunAttributeType::XorMappedAddress)->value));
        }
        expect_integrity_and_fingerprint(wire, key, true, r.name());
    }
}

TEST(StunVectors, DigestsAndChecksum) {
    for (const auto& r : read_vectors("hmac_sha1_rfc2202.txt", kVectors))
        EXPECT_EQ(to_hex(stun_hmac_sha1(r.bytes("key"), r.bytes("data"))), r.str("digest"))
            << r.name();
    for (const auto& r : read_vectors("md5_rfc1321.txt", kVectors)) {
        const Bytes text = r.bytes("text");
        const auto digest = md5_detail::md5(text.data(), text.size());
        EXPECT_EQ(to_hex(digest.data(), digest.size()), r.str("digest")) << r.name();
    }
    const std::string check = "123456789";
    EXPECT_EQ(stun_crc32(reinterpret_cast<const uint8_t*>(check.data()), check.size()),
              0xCBF43926u);
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(stun_crc32(nullptr, 0), 0u);
    // Trying each byte value alone pins a wrong result to the exact b that the failure prints.
    for (int b = 0; b < 256; ++b) {
        const Bytes one = {uint8_t(b)};
        EXPECT_EQ(stun_crc32(one.data(), 1), zlib_crc(one)) << b;
    }
}

TEST(StunVectors, RandomInputsAgainstOpensslAndZlib) {
    // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(5);
    auto random_bytes = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    };
    // HMAC pads keys up to SHA-1's 64-byte block and hashes longer ones first; 63, 64 and 65 stand
    // on both sides of that switch.
    for (size_t key_len : {0, 1, 20, 63, 64, 65, 200}) {
        // MD5 and SHA-1 append one marker byte and an 8-byte length: 55 + 9 = 64 just fills a
        // block, while 56 spills into another.
        for (size_t msg_len : {0, 1, 55, 56, 64, 100, 1000}) {
            const Bytes key = random_bytes(key_len), msg = random_bytes(msg_len);
            EXPECT_EQ(to_hex(stun_hmac_sha1(key, msg)), to_hex(openssl_hmac_sha1(key, msg)))
                << key_len << "/" << msg_len;
            EXPECT_EQ(stun_crc32(msg.data(), msg.size()), zlib_crc(msg)) << msg_len;
            Bytes md5(16);
            EVP_Digest(msg.data(), msg.size(), md5.data(), nullptr, EVP_md5(), nullptr);
            const auto ours = md5_detail::md5(msg.data(), msg.size());
            EXPECT_EQ(to_hex(ours.data(), 16), to_hex(md5)) << msg_len;
        }
    }
    // The streaming MD5 fed in pieces equals the one-shot.
    const Bytes big = random_bytes(5000);
    md5_detail::Md5 pieces;
    // Each 77-byte piece moves the position within a 64-byte block by 13, so the first 64 pieces
    // start at all 64 offsets. The last piece is short: 5000 - 64 * 77 = 72 bytes.
    for (size_t at = 0; at < big.size(); at += 77)
        pieces.update(big.data() + at, std::min<size_t>(77, big.size() - at));
    const auto a = pieces.finish(), b = md5_detail::md5(big.data(), big.size());
    EXPECT_EQ(a, b);
}

TEST(StunCodec, GoldenBytes) {
    StunMessage empty;
    empty.type = kStunBindingRequest;
    // Distinct id bytes, a0 to ab, make a swapped or shifted byte visible in the expected hex.
    for (int i = 0; i < 12; ++i) empty.transaction_id[size_t(i)] = uint8_t(0xA0 + i);
    EXPECT_EQ(to_hex(empty.serialize()), "000100002112a442a0a1a2a3a4a5a6a7a8a9aaab");

    StunMessage binding = empty;
    binding.add_software("libvell");
    const Bytes wire = binding.serialize();
    // 20 header + 4 attribute header + 7 value + 1 pad. The message length (0x000c = 12) counts
    // the pad byte; the attribute length (7) does not.
    EXPECT_EQ(wire.size(), 32u);
    EXPECT_EQ(to_hex(wire),
              "0001000c2112a442a0a1a2a3a4a5a6a7a8a9aaab"
              "80220007" +
                  to_hex(Bytes{'l', 'i', 'b', 'v', 'e', 'l', 'l'}) + "00");

    StunMessage xor_v4;
    xor_v4.add_xor_mapped_address({1, "192.0.2.1", 32853});
    // The port 32853 is 0x8055, and 0x8055 ^ 0x2112 = 0xa147. The address c0000201 ^ 2112a442
    // gives e112a643. IPv4 uses the cookie alone, so no id has to be set.
    EXPECT_EQ(to_hex(xor_v4.attributes[0].value), "0001a147e112a643");
    EXPECT_EQ(xor_v4.get_xor_mapped_address(), (StunMappedAddress{1, "192.0.2.1", 32853}));

    // Typed adders and their decoders round-trip through the wire form.
    StunMessage all;
    all.type = 0x0003;
    // Comes before the address adders: their IPv6 values are XORed with this id, and a later
    // change of id would make them decode to other addresses.
    ASSERT_TRUE(all.generate_transaction_id());
    all.add_xor_relayed_address({2, "2001:db8::7", 4000});
    all.add_xor_peer_address({2, "2001:db8::9", 5000});  // IPv6 peers are written in full
    all.add_error_code(438, "Stale Nonce");
    all.add_lifetime(600);
    // Five bytes need three of padding on the wire; get_data must give back five, not eight.
    all.add_data({1, 2, 3, 4, 5});
    all.add_realm("example.org");
    all.add_nonce("abc");
    all.add_username("u");
    all.add_requested_transport(17);
    all.add_channel_number(0x4001);
    auto back = StunMessage::deserialize(all.serialize());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->attributes.size(), all.attributes.size());
    EXPECT_EQ(back->get_xor_relayed_address(), (StunMappedAddress{2, "2001:db8::7", 4000}));
    EXPECT_EQ(back->get_xor_peer_address(), (StunMappedAddress{2, "2001:db8::9", 5000}));
    EXPECT_EQ(back->get_error(), (StunError{438, "Stale Nonce"}));
    EXPECT_EQ(back->get_lifetime(), 600u);
    EXPECT_EQ(back->get_data(), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(back->get_realm(), "example.org");
    EXPECT_EQ(back->get_nonce(), "abc");
    // The protocol number 17 (0x11, UDP) fills the first byte and three zero bytes follow; the
    // channel number below likewise takes two bytes and two zeros.
    EXPECT_EQ(to_hex(back->find_attribute(StunAttributeType::RequestedTransport)->value),
              "11000000");
    EXPECT_EQ(to_hex(back->find_attribute(StunAttributeType::ChannelNumber)->value), "40010000");
}

TEST(StunCodec, IntegrityLayout) {
    StunMessage m;
    m.type = kStunBindingRequest;
    ASSERT_TRUE(m.generate_transaction_id());
    m.add_username("evtj:h6vY");
    m.add_software("libvell");
    const Bytes plain = m.serialize(), wire = m.serialize_with_integrity("secret");
    // MESSAGE-INTEGRITY adds 4 + 20 bytes and FINGERPRINT 4 + 4.
    ASSERT_EQ(wire.size(), plain.size() + 32);
    EXPECT_EQ(be16(wire, 2), wire.size() - 20);
    // Starts at byte 4 to step over the length field, which rightly differs: 28 in plain, 60 in
    // wire. The cookie, id and earlier attributes must be unchanged.
    EXPECT_TRUE(std::equal(plain.begin() + 4, plain.end(), wire.begin() + 4));
    expect_integrity_and_fingerprint(wire, Bytes{'s', 'e', 'c', 'r', 'e', 't'}, true, "ours");
    // FINGERPRINT is the last 8 bytes, and its value the last 4.
    const Bytes before(wire.begin(), wire.end() - 8);
    EXPECT_EQ(be32(wire, wire.size() - 4), zlib_crc(before) ^ kStunFingerprintXor);
}

TEST(StunCodec, ClassAndMethod) {
    // The class bits sit inside the method bits: bit 8 is the high class bit and bit 4 the low
    // one. So 0x0111 is class 3, method 1, and in 0x0020 bit 5 closes up over the gap to become
    // method 0x010.
    const struct {
        uint16_t type;
        int cls, method;
    } cases[] = {{0x0001, 0, 1}, {0x0011, 1, 1},     {0x0101, 2, 1},    {0x0111, 3, 1},
                 {0x0003, 0, 3}, {0x3FFF, 3, 0xFFF}, {0x0020, 0, 0x010}};
    for (const auto& c : cases) {
        StunMessage m;
        m.type = c.type;
        EXPECT_EQ(m.get_class(), c.cls) << c.type;
        EXPECT_EQ(m.get_method(), c.method) << c.type;
    }
}

// Header bytes with the cookie, a zero id and the given length.
Bytes header(uint16_t type, uint16_t length) {
    Bytes b = {uint8_t(type >> 8),
               uint8_t(type),
               uint8_t(length >> 8),
               uint8_t(length),
               0x21,
               0x12,
               0xA4,
               0x42};
    // Zero-fills the 12 id bytes to reach the 20-byte header size.
    b.resize(20, 0);
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(StunCodec, MalformedInput) {
    const Bytes ok = header(0x0101, 0);
    // 19 bytes is one short of a header. Each of the three inputs breaks a single rule, so a pass
    // can't hide behind another check.
    Bytes short_input(ok.begin(), ok.begin() + 19), high_bits = ok, bad_cookie = ok;
    // The top two bits of a STUN message must be zero; 0x40 sets one of them.
    high_bits[0] = 0x40;
    bad_cookie[7] = 0x43;
    for (const Bytes& bad : {short_input, high_bits, bad_cookie}) {
        EXPECT_FALSE(StunMessage::is_stun_message(bad)) << to_hex(bad);
        EXPECT_FALSE(StunMessage::deserialize(bad)) << to_hex(bad);
    }
    EXPECT_FALSE(StunMessage::deserialize(header(0x0101, 8)));  // length beyond the input
    // A bare header with length 0 is a complete message.
    EXPECT_TRUE(StunMessage::deserialize(ok));

    // The second attribute claims 16 value bytes where 4 remain: the first is kept.
    const Bytes attrs = {0x80, 0x22, 0x00, 0x02, 'h', 'i', 0, 0,
                         0x00, 0x13, 0x00, 0x10, 1,   2,   3, 4};
    // An overlong attribute ends the parse without failing it: the result is a message holding the
    // attributes read so far.
    auto m = StunMessage::deserialize(cat(header(0x0101, 16), attrs));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->attributes.size(), 1u);
    EXPECT_EQ(m->attributes[0].value, (Bytes{'h', 'i'}));

    // Bytes after the declared length are not the message's: an attribute may not reach into them.
    const Bytes data_attr = {0x00, 0x13, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
    // All 12 attribute bytes are in the input, but the header declares 8, which leaves 4 for a
    // value that claims 8.
    m = StunMessage::deserialize(cat(header(0x0101, 8), data_attr));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->attributes.empty());
    m = StunMessage::deserialize(cat(cat(header(0x0101, 12), data_attr), {9, 9, 9}));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get_data(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(StunCodec, AttributeDecoders) {
    const struct {
        const char* name;
        Bytes attribute;
        // Expected result of each getter; an empty optional means the getter must return nothing.
        // An unknown family keeps its port (0xA147 ^ 0x2112 = 32853) with an empty address.
        std::optional<StunMappedAddress> xor_mapped, mapped;
        // The code is class * 100 + number: 4 and 1 give 401, and 0x0C and 1 give 1201. A value
        // under 4 bytes gives no error at all.
        std::optional<StunError> error;
    } cases[] = {
        {"xor v6 with 8 bytes", {0x00, 0x20, 0x00, 0x08, 0, 2, 0xA1, 0x47, 1, 2, 3, 4}, {}, {}, {}},
        {"xor family 7",
         {0x00, 0x20, 0x00, 0x08, 0, 7, 0xA1, 0x47, 1, 2, 3, 4},
         StunMappedAddress{7, "", 32853},
         {},
         {}},
        {"xor too short", {0x00, 0x20, 0x00, 0x04, 0, 1, 0xA1, 0x47}, {}, {}, {}},
        {"mapped v4",
         {0x00, 0x01, 0x00, 0x08, 0, 1, 0x0F, 0xA0, 10, 0, 0, 7},
         {},
         StunMappedAddress{1, "10.0.0.7", 4000},
         {}},
        {"mapped v6 decodes its 16 bytes",
         cat({0x00, 0x01, 0x00, 0x14, 0, 2, 0x0F, 0xA0},
             {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         {},
         StunMappedAddress{2, "2001:db8::1", 4000},
         {}},
        {"error 401",
         cat({0x00, 0x09, 0x00, 0x10, 0, 0, 4, 1},
             {'U', 'n', 'a', 'u', 't', 'h', 'o', 'r', 'i', 'z', 'e', 'd'}),
         {},
         {},
         StunError{401, "Unauthorized"}},
        {"error class byte taken whole",
         {0x00, 0x09, 0x00, 0x04, 0, 0, 0x0C, 1},
         {},
         {},
         StunError{1201, ""}},
        {"error of 3 bytes", {0x00, 0x09, 0x00, 0x03, 0, 0, 4, 0}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        Bytes attr = c.attribute;
        // Pads to a 4-byte boundary before the size goes into the header, so a row may leave out
        // its padding: 13 bytes would become 16.
        attr.resize((attr.size() + 3) & ~size_t(3), 0);
        auto m = StunMessage::deserialize(cat(header(0x0111, uint16_t(attr.size())), attr));
        ASSERT_TRUE(m) << c.name;
        // All three getters run on every row, so an XOR-MAPPED-ADDRESS that also showed up as a
        // plain mapped address would fail.
        EXPECT_EQ(m->get_xor_mapped_address(), c.xor_mapped) << c.name;
        EXPECT_EQ(m->get_mapped_address(), c.mapped) << c.name;
        EXPECT_EQ(m->get_error(), c.error) << c.name;
    }
}

TEST(StunCodec, XorAddressAndCredentials) {
    std::array<uint8_t, 12> id{};
    for (int i = 0; i < 12; ++i) id[size_t(i)] = uint8_t(i + 1);
    // Byte by byte with the cookie: 192 ^ 33 = 225, 0 ^ 18 = 18, 2 ^ 164 = 166, 1 ^ 66 = 67.
    EXPECT_EQ(stun_xor_address({1, "192.0.2.1", 32853}, id),
              (StunMappedAddress{1, "225.18.166.67", 0xA147}));
    EXPECT_EQ(stun_xor_address({1, "not an address", 1}, id).address, "33.18.164.66");
    // XOR twice gives the address back; for IPv6 the id is part of the key.
    const StunMappedAddress v6{2, "2001:db8:1234:5678:11:2233:4455:6677", 32853};
    EXPECT_EQ(stun_xor_address(stun_xor_address(v6, id), id), v6);
    auto other = id;
    // One flipped bit in the last id byte must be enough to change the IPv6 result.
    other[11] ^= 1;
    EXPECT_NE(stun_xor_address(v6, id), stun_xor_address(v6, other));

    auto md5_of = [](const std::string& s) {
        Bytes d(16);
        EVP_Digest(s.data(), s.size(), d.data(), nullptr, EVP_md5(), nullptr);
        return d;
    };
    EXPECT_EQ(stun_compute_long_term_key("user", "realm", "pass"), md5_of("user:realm:pass"));
    // An empty realm still keeps both colons.
    EXPECT_EQ(stun_compute_long_term_key("user", "", "pass"), md5_of("user::pass"));
}

// The whole id comes from the kernel's source, and a failing source gives no usable id.
TEST(StunCodec, TransactionIdFromTheSecureSource) {
    // The replacement source outlives this statement, so the test uses only EXPECT checks: an
    // ASSERT that failed would return before the reset at the end.
    crypto::set_random_source_for_test([](uint8_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = uint8_t(0xC0 + i);
        return true;
    });
    StunMessage m;
    EXPECT_TRUE(m.generate_transaction_id());
    // An unbroken run from c0 to cb shows that the id was filled by one 12-byte request; a second
    // request would start again at c0.
    EXPECT_EQ(to_hex(m.transaction_id.data(), 12), "c0c1c2c3c4c5c6c7c8c9cacb");
    crypto::set_random_source_for_test([](uint8_t*, size_t) { return false; });
    EXPECT_FALSE(m.generate_transaction_id());
    // m still held the id from the first call, so this shows that a failure wipes the old id to
    // zeros instead of leaving it in place.
    EXPECT_EQ(m.transaction_id, (std::array<uint8_t, 12>{}));
    // Drops the failing source so that later tests in the same process don't draw from it.
    crypto::set_random_source_for_test(nullptr);
}

}  // namespace
}  // namespace libvell::testing
