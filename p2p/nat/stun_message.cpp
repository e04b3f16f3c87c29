/*
 * Builds and parses STUN messages and computes the hashes and checksum that go with them. A
 * message is a type, a 12-byte transaction id and an ordered attribute list: the add methods
 * append encoded values, serialize() lays them out with padding, deserialize() splits a datagram
 * back into the same form, and the getters decode values on demand. Absent or too short values
 * come back as nullopt. The transaction id has to be set before an IPv6 XOR address is added or
 * read, since it is part of the key. serialize_with_integrity() extends the plain bytes with an
 * HMAC and then a CRC.
 */
#include "p2p/nat/stun_message.h"

#include <arpa/inet.h>

#include <cstring>

#include "p2p/base/byte_order.h"
#include "p2p/crypto/md5.h"
#include "p2p/crypto/secure_random.h"
#include "p2p/crypto/sha1.h"

namespace libvell {
namespace {

// The magic cookie in wire order, so addresses are XOR-ed byte by byte whatever the host's byte
// order.
constexpr uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};

std::vector<uint8_t> text_bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// The 16-byte XOR key of an IPv6 address: the cookie, then the transaction id.
std::array<uint8_t, 16> v6_key(const std::array<uint8_t, 12>& id) {
    std::array<uint8_t, 16> key;
    std::memcpy(key.data(), kCookieBytes, 4);
    std::memcpy(key.data() + 4, id.data(), 12);
    return key;
}

// Dotted decimal without the C library's formatting: responses are parsed on a hot path.
std::string v4_text(const uint8_t* b) {
    std::string out;  // at most 15 characters: no allocation
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out.push_back('.');
        const unsigned v = b[i];
        if (v >= 100) out.push_back(char('0' + v / 100));
        // Tests v, not the remaining digits, so an inner zero survives: 105 gives '1', then 105 /
        // 10 % 10 = '0', then '5'.
        if (v >= 10) out.push_back(char('0' + v / 10 % 10));
        out.push_back(char('0' + v % 10));
    }
    return out;
}
std::string v6_text(const uint8_t* b) {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, b, text, sizeof text);
    return text;
}

// The XOR address value: reserved byte, family, XOR-ed port, then the XOR-ed address (4 bytes
// for family 1, 16 for any other family whose text is an IPv6 literal; nothing otherwise).
std::vector<uint8_t> xor_address_value(const StunMappedAddress& address,
                                       const std::array<uint8_t, 12>& id) {
    std::vector<uint8_t> value;
    value.push_back(0);
    value.push_back(address.family);
    // The port is XOR-ed with the cookie's upper half, 0x2112: port 3478 (0x0D96) goes out as
    // 0x2C84.
    append_u16_be(value, uint16_t(address.port ^ (kStunMagicCookie >> 16)));
    if (address.family == 1) {
        uint8_t b[4] = {};  // a text that is not a dotted quad counts as 0.0.0.0
        inet_pton(AF_INET, address.address.c_str(), b);
        for (int i = 0; i < 4; ++i) value.push_back(b[i] ^ kCookieBytes[i]);
    } else {
        uint8_t b[16];
        // Text that does not parse leaves a 4-byte value, which decode_xor_address rejects as too
        // short.
        if (inet_pton(AF_INET6, address.address.c_str(), b) == 1) {
            const auto key = v6_key(id);
            for (int i = 0; i < 16; ++i) value.push_back(b[i] ^ key[i]);
        }
    }
    return value;
}

// Undoes xor_address_value, as XOR with the same key restores the input. The id must be that of
// the message the attribute came in; it matters for IPv6 alone.
std::optional<StunMappedAddress> decode_xor_address(const StunAttribute* attr,
                                                    const std::array<uint8_t, 12>& id) {
    // 4 bytes of reserved byte, family and port plus an IPv4 address make 8; the IPv6 branch needs
    // 4 + 16 = 20. A family other than 1 or 2 still returns its port, with the address text left
    // empty.
    if (attr == nullptr || attr->value.size() < 8) return std::nullopt;
    const uint8_t* v = attr->value.data();
    StunMappedAddress out;
    out.family = v[1];
    out.port = uint16_t(read_u16_be(v + 2) ^ (kStunMagicCookie >> 16));
    if (out.family == 1) {
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = v[4 + i] ^ kCookieBytes[i];
        out.address = v4_text(b);
    } else if (out.family == 2) {
        if (attr->value.size() < 20) return std::nullopt;
        const auto key = v6_key(id);
        uint8_t b[16];
        for (int i = 0; i < 16; ++i) b[i] = v[4 + i] ^ key[i];
        out.address = v6_text(b);
    }
    return out;
}

std::optional<std::string> text_of(const StunAttribute* attr) {
    if (attr == nullptr) return std::nullopt;
    return std::string(attr->value.begin(), attr->value.end());
}

// Byte-wise CRC tables, sixteen of them so that the main loop takes sixteen bytes per step.
struct Crc32Tables {
    // t[0][i] is the CRC step for byte i; t[s][i] is the effect of that byte once s zero bytes
    // have followed it.
    uint32_t t[16][256];
    constexpr Crc32Tables() : t{} {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Bits are processed lowest first, hence the right shift and the reflected polynomial.
            // For i = 128 seven shifts leave 1, and the eighth step gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // A separate pass, because each later table looks up arbitrary entries of t[0], which has
        // to be complete first.
        for (uint32_t i = 0; i < 256; ++i)
            for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};
constexpr Crc32Tables kCrc;

}  // namespace

// Call before adding XOR addresses: an IPv6 value already encoded with another id would decode
// wrongly. On false the id must not be used.
bool StunMessage::generate_transaction_id() {
    return crypto::secure_random_bytes(transaction_id.data(), transaction_id.size());
}

int StunMessage::get_class() const {
    // The class is split over bits 8 and 4 of the type: 0 request, 1 indication, 2 success, 3
    // error. 0x0101 gives 2 and 0x0111 gives 3.
    return ((type >> 7) & 2) | ((type >> 4) & 1);
}

int StunMessage::get_method() const {
    // Closes the gaps the two class bits leave: bits 0-3 stay, bits 5-7 move down one, bits 9-13
    // move down two. Type 0x0020 is thus method 0x10, and 0x0111 is method 1.
    return (type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80);
}

// With duplicates the first one wins. The pointer goes into attributes, so adding an attribute may
// invalidate it.
const StunAttribute* StunMessage::find_attribute(StunAttributeType t) const {
    for (const auto& a : attributes)
        if (a.type == t) return &a;
    return nullptr;
}

void StunMessage::add_attribute(StunAttributeType t, std::vector<uint8_t> value) {
    attributes.push_back(StunAttribute{t, std::move(value)});
}

void StunMessage::add_xor_mapped_address(const StunMappedAddress& address) {
    add_attribute(StunAttributeType::XorMappedAddress, xor_address_value(address, transaction_id));
}
void StunMessage::add_xor_relayed_address(const StunMappedAddress& address) {
    add_attribute(StunAttributeType::XorRelayedAddress, xor_address_value(address, transaction_id));
}
void StunMessage::add_xor_peer_address(const StunMappedAddress& address) {
    add_attribute(StunAttributeType::XorPeerAddress, xor_address_value(address, transaction_id));
}

void StunMessage::add_error_code(StunErrorCode code, const std::string& reason) {
    // The hundreds and the rest travel in separate bytes: 438 is stored as 4 and 38, and
    // get_error() joins them as 4 * 100 + 38.
    std::vector<uint8_t> value = {0, 0, uint8_t(code / 100), uint8_t(code % 100)};
    value.insert(value.end(), reason.begin(), reason.end());
    add_attribute(StunAttributeType::ErrorCode, std::move(value));
}

void StunMessage::add_username(const std::string& v) {
    add_attribute(StunAttributeType::Username, text_bytes(v));
}
void StunMessage::add_realm(const std::string& v) {
    add_attribute(StunAttributeType::Realm, text_bytes(v));
}
void StunMessage::add_nonce(const std::string& v) {
    add_attribute(StunAttributeType::Nonce, text_bytes(v));
}
void StunMessage::add_software(const std::string& v) {
    add_attribute(StunAttributeType::Software, text_bytes(v));
}
void StunMessage::add_lifetime(uint32_t seconds) {
    std::vector<uint8_t> value;
    append_u32_be(value, seconds);
    add_attribute(StunAttributeType::Lifetime, std::move(value));
}
void StunMessage::add_requested_transport(uint8_t protocol) {
    add_attribute(StunAttributeType::RequestedTransport, {protocol, 0, 0, 0});
}
void StunMessage::add_data(const std::vector<uint8_t>& data) {
    add_attribute(StunAttributeType::Data, data);
}
void StunMessage::add_channel_number(uint16_t channel) {
    std::vector<uint8_t> value;
    append_u16_be(value, channel);
    append_u16_be(value, 0);
    add_attribute(StunAttributeType::ChannelNumber, std::move(value));
}

std::optional<StunMappedAddress> StunMessage::get_xor_mapped_address() const {
    return decode_xor_address(find_attribute(StunAttributeType::XorMappedAddress), transaction_id);
}
std::optional<StunMappedAddress> StunMessage::get_xor_relayed_address() const {
    return decode_xor_address(find_attribute(StunAttributeType::XorRelayedAddress), transaction_id);
}
std::optional<StunMappedAddress> StunMessage::get_xor_peer_address() const {
    return decode_xor_address(find_attribute(StunAttributeType::XorPeerAddress), transaction_id);
}

// The un-XOR-ed form, which StunClient falls back to when a response has no usable XOR address.
// Size and family rules match decode_xor_address, but no transaction id is involved.
std::optional<StunMappedAddress> StunMessage::get_mapped_address() const {
    const StunAttribute* attr = find_attribute(StunAttributeType::MappedAddress);
    if (attr == nullptr || attr->value.size() < 8) return std::nullopt;
    const uint8_t* v = attr->value.data();
    StunMappedAddress out;
    out.family = v[1];
    out.port = read_u16_be(v + 2);
    if (out.family == 1) {
        out.address = v4_text(v + 4);
    } else if (out.family == 2) {
        if (attr->value.size() < 20) return std::nullopt;
        out.address = v6_text(v + 4);
    }
    return out;
}

std::optional<StunError> StunMessage::get_error() const {
    const StunAttribute* attr = find_attribute(StunAttributeType::ErrorCode);
    if (attr == nullptr || attr->value.size() < 4) return std::nullopt;
    // The class byte is taken whole, as servers send it; a well-formed one is 3..6.
    StunError out;
    out.code = attr->value[2] * 100 + attr->value[3];
    // A value of exactly 4 bytes is valid and yields an empty reason.
    out.reason.assign(attr->value.begin() + 4, attr->value.end());
    return out;
}

std::optional<uint32_t> StunMessage::get_lifetime() const {
    const StunAttribute* attr = find_attribute(StunAttributeType::Lifetime);
    if (attr == nullptr || attr->value.size() < 4) return std::nullopt;
    return read_u32_be(attr->value.data());
}

std::optional<std::vector<uint8_t>> StunMessage::get_data() const {
    const StunAttribute* attr = find_attribute(StunAttributeType::Data);
    // An absent attribute gives nullopt; a present but empty one gives an empty vector.
    if (attr == nullptr) return std::nullopt;
    return attr->value;
}
std::optional<std::string> StunMessage::get_realm() const {
    return text_of(find_attribute(StunAttributeType::Realm));
}
std::optional<std::string> StunMessage::get_nonce() const {
    return text_of(find_attribute(StunAttributeType::Nonce));
}

std::vector<uint8_t> StunMessage::serialize() const {
    // The header's length leaves out the 20 header bytes but counts padding: a 5-byte value adds 4
    // + 8 = 12. It is a 16-bit field, so the padded attributes together have to stay below 65536
    // bytes.
    uint16_t length = 0;
    for (const auto& a : attributes)
        length = uint16_t(length + 4 + ((a.value.size() + 3) & ~size_t(3)));
    std::vector<uint8_t> out;
    out.reserve(1500);
    append_u16_be(out, type);
    append_u16_be(out, length);
    append_u32_be(out, kStunMagicCookie);
    out.insert(out.end(), transaction_id.begin(), transaction_id.end());
    for (const auto& a : attributes) {
        append_u16_be(out, uint16_t(a.type));
        // The unpadded size is written; a reader rounds it up itself to find the next attribute.
        append_u16_be(out, uint16_t(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        // The outer % 4 turns a full 4 into 0: a 5-byte value gets 3 zero bytes, an 8-byte value
        // none.
        out.resize(out.size() + ((4 - a.value.size() % 4) % 4), 0);
    }
    return out;
}

// The order is fixed: the HMAC covers the message before it, the CRC covers the HMAC too, and
// nothing may be appended afterwards. The key is used as raw bytes, so the string may hold a
// binary digest.
std::vector<uint8_t> StunMessage::serialize_with_integrity(const std::string& key) const {
    std::vector<uint8_t> out = serialize();
    // The HMAC is taken over a header that already counts its own attribute, 4 + 20 = 24 bytes,
    // although that is appended later. Without attributes the length is 24 here, then 32 for the
    // CRC.
    write_u16_be(out.data() + 2, uint16_t(out.size() - kStunHeaderSize + 24));
    const std::vector<uint8_t> mac = stun_hmac_sha1(text_bytes(key), out);
    append_u16_be(out, uint16_t(StunAttributeType::MessageIntegrity));
    append_u16_be(out, 20);
    out.insert(out.end(), mac.begin(), mac.end());
    // Likewise the length counts the 8-byte fingerprint attribute before the CRC is computed;
    // otherwise a receiver checking the finished message would get another checksum.
    write_u16_be(out.data() + 2, uint16_t(out.size() - kStunHeaderSize + 8));
    const uint32_t crc = stun_crc32(out.data(), out.size()) ^ kStunFingerprintXor;
    append_u16_be(out, uint16_t(StunAttributeType::Fingerprint));
    append_u16_be(out, 4);
    append_u32_be(out, crc);
    // Gives the same number as before the CRC, so the checksum still matches the header.
    write_u16_be(out.data() + 2, uint16_t(out.size() - kStunHeaderSize));
    return out;
}

bool StunMessage::is_stun_message(const uint8_t* data, size_t size) {
    // The size test comes first because the cookie read touches bytes 4 to 7. A first byte up to
    // 63 means the top two bits are zero, which sets STUN apart from TURN channel data, whose
    // first byte starts at 64.
    return size >= kStunHeaderSize && data[0] <= 63 && read_u32_be(data + 4) == kStunMagicCookie;
}
bool StunMessage::is_stun_message(const std::vector<uint8_t>& data) {
    return is_stun_message(data.data(), data.size());
}

// Returns nullopt for a foreign or truncated datagram. Integrity and fingerprint attributes are
// returned like the others, without being verified here.
std::optional<StunMessage> StunMessage::deserialize(const uint8_t* data, size_t size) {
    if (!is_stun_message(data, size)) return std::nullopt;
    const size_t length = read_u16_be(data + 2);
    if (size < kStunHeaderSize + length) return std::nullopt;
    StunMessage msg;
    msg.type = read_u16_be(data);
    std::memcpy(msg.transaction_id.data(), data + 8, 12);
    // Attributes are read within the declared length only; bytes after it are not the
    // message's and never end up in a value.
    const size_t end = kStunHeaderSize + length;
    msg.attributes.reserve(length / 8 +
                           1);  // at most one attribute per 4 header bytes, usually far fewer
    size_t at = kStunHeaderSize;
    while (at + 4 <= end) {
        const uint16_t t = read_u16_be(data + at);
        const size_t n = read_u16_be(data + at + 2);
        // An attribute that claims more than is left ends the parsing; those read before it are
        // kept and the message is still returned.
        if (at + 4 + n > end) break;
        msg.attributes.push_back(StunAttribute{
            StunAttributeType(t), std::vector<uint8_t>(data + at + 4, data + at + 4 + n)});
        // Skips the padding: a 5-byte value advances by 4 + 8 = 12. If the last attribute lacks
        // its padding, at passes end and the loop stops.
        at += 4 + ((n + 3) & ~size_t(3));
    }
    return msg;
}
std::optional<StunMessage> StunMessage::deserialize(const std::vector<uint8_t>& data) {
    return deserialize(data.data(), data.size());
}

uint32_t stun_crc32(const uint8_t* data, size_t length) {
    // Assembles the word from single bytes, so neither alignment nor the host's byte order
    // matters.
    auto le32 = [](const uint8_t* p) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    };
    const auto& t = kCrc.t;
    uint32_t c = 0xFFFFFFFFu;
    // 44 bytes take two 16-byte steps, and the remaining 12 go through the bytewise loop, which
    // gives the same result more slowly.
    while (length >= 16) {
        const uint32_t a = c ^ le32(data), b = le32(data + 4), d = le32(data + 8),
                       e = le32(data + 12);
        // The running CRC is mixed into the first word alone. The table number is the count of
        // bytes still to follow in the block: 15 for the first byte, 0 for the last.
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
        data += 16;
        length -= 16;
    }
    while (length-- > 0) c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
    // With the all-ones start this is the common CRC-32: the text 123456789 gives 0xCBF43926, and
    // empty input gives 0.
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> stun_hmac_sha1(const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& message) {
    uint8_t block[SHA1::kBlockSize] = {};
    // A key longer than a block is replaced by its 20-byte digest; one of exactly block size is
    // used as it is, and a shorter one keeps the zero fill behind it.
    if (key.size() > sizeof block) {
        const auto digest = SHA1::hash_raw(key.data(), key.size());
        std::memcpy(block, digest.data(), digest.size());
    } else if (!key.empty()) {
        // Skipped for an empty key, whose data() may be null, which memcpy does not allow even for
        // zero bytes.
        std::memcpy(block, key.data(), key.size());
    }
    uint8_t pad[SHA1::kBlockSize];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA1 inner;
    inner.update(pad, sizeof pad);
    inner.update(message.data(), message.size());
    const auto inner_digest = inner.finalize_bytes();
    // Rebuilt from block, not from the inner pad, which already carries the 0x36 XOR.
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5C;
    SHA1 outer;
    outer.update(pad, sizeof pad);
    outer.update(inner_digest.data(), inner_digest.size());
    return outer.finalize_bytes();
}

std::vector<uint8_t> stun_compute_long_term_key(const std::string& username,
                                                const std::string& realm,
                                                const std::string& password) {
    // The three texts are joined exactly as given, without normalization, so realm has to match
    // the server's string byte for byte. The result is the raw 16-byte digest, not hex.
    const std::string joined = username + ":" + realm + ":" + password;
    const auto digest =
        md5_detail::md5(reinterpret_cast<const uint8_t*>(joined.data()), joined.size());
    return std::vector<uint8_t>(digest.begin(), digest.end());
}

StunMappedAddress stun_xor_address(const StunMappedAddress& address,
                                   const std::array<uint8_t, 12>& transaction_id) {
    StunMappedAddress out;
    out.family = address.family;
    out.port = uint16_t(address.port ^ (kStunMagicCookie >> 16));
    // Families other than 1 are treated as IPv6. Unlike in xor_address_value, text that does not
    // parse still gives a result, namely the key itself.
    if (address.family == 1) {
        uint8_t b[4] = {};  // a text that is not a dotted quad counts as 0.0.0.0
        inet_pton(AF_INET, address.address.c_str(), b);
        for (int i = 0; i < 4; ++i) b[i] ^= kCookieBytes[i];
        out.address = v4_text(b);
    } else {
        uint8_t b[16] = {};  // likewise ::
        inet_pton(AF_INET6, address.address.c_str(), b);
        const auto key = v6_key(transaction_id);
        for (int i = 0; i < 16; ++i) b[i] ^= key[i];
        out.address = v6_text(b);
    }
    return out;
}

}  // namespace libvell
