/*
 * Builds node identities by hashing a public key, copying raw bytes or parsing hex, and prints
 * them as hex. The two parsing functions return nullopt for input of the wrong size, so a PeerId
 * is never partly filled.
 */
#include "p2p/link/peer_id.h"

#include "vell/vell_crypto.h"

namespace libvell {
namespace {

const char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Negative, so it cannot be mistaken for a digit's value.
    return -1;
}

std::string hex_of(const uint8_t* data, size_t size) {
    std::string out(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 15];
    }
    return out;
}

}  // namespace

PeerId PeerId::from_public_key(const uint8_t* key, size_t length) {
    PeerId id;
    vell_sha256_hash(id.bytes.data(), key, length);
    return id;
}

std::optional<PeerId> PeerId::from_bytes(ByteView view) {
    if (view.size != 32) return std::nullopt;
    PeerId id;
    std::memcpy(id.bytes.data(), view.data, 32);
    return id;
}

std::optional<PeerId> PeerId::from_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    PeerId id;
    for (size_t i = 0; i < 32; ++i) {
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 0xa7.
        id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return id;
}

std::string PeerId::to_hex() const {
    return hex_of(bytes.data(), 32);
}

std::string PeerId::short_hex() const {
    return hex_of(bytes.data(), 4);
}

bool PeerId::is_zero() const {
    // ORs all 32 bytes together, so one set bit anywhere makes the result nonzero.
    uint8_t any = 0;
    for (uint8_t b : bytes) any |= b;
    return any == 0;
}

}  // namespace libvell
