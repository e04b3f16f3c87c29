#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/base/byte_view.h"

namespace libvell {

// A node's identity: the SHA-256 digest of its static X25519 public key. All zero means no
// identity yet (a connection's remote id before its handshake completes). A plain value type,
// free of side effects.
struct PeerId {
    std::array<uint8_t, 32> bytes{};

    static PeerId from_public_key(const uint8_t* key, size_t length);
    // Exactly 32 bytes, copied as they are.
    static std::optional<PeerId> from_bytes(ByteView bytes);
    // Exactly 64 hexadecimal digits, either case.
    static std::optional<PeerId> from_hex(std::string_view text);

    // 64 lowercase digits, first byte first.
    std::string to_hex() const;
    // The first 8 digits of to_hex(): the form every log line uses.
    std::string short_hex() const;
    bool is_zero() const;

    const uint8_t* data() const { return bytes.data(); }
    static constexpr size_t size() { return 32; }

    // Byte-wise, as unsigned values (a memory comparison).
    friend bool operator==(const PeerId& a, const PeerId& b) { return a.bytes == b.bytes; }
    friend bool operator!=(const PeerId& a, const PeerId& b) { return !(a == b); }
    friend bool operator<(const PeerId& a, const PeerId& b) {
        return std::memcmp(a.bytes.data(), b.bytes.data(), 32) < 0;
    }

    // For hash tables only: the first 8 bytes in native order; never persisted or sent.
    struct Hash {
        size_t operator()(const PeerId& id) const {
            uint64_t v;
            std::memcpy(&v, id.bytes.data(), sizeof v);
            return static_cast<size_t>(v);
        }
    };
};

}  // namespace libvell
