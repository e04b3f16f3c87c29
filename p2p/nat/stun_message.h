#pragma once

// The STUN message codec (RFC 5389, with the TURN attributes of RFC 5766): a plain message
// value, typed attribute adders and decoders, serialisation with or without MESSAGE-INTEGRITY
// and FINGERPRINT, and parsing. Pure values: no sockets, threads or logging; nothing throws.
// Decoders read the first attribute of their type and give nothing when it is missing or
// malformed. Encoders do not check sizes: callers keep messages far below 64 KiB.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libvell {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr uint32_t kStunFingerprintXor = 0x5354554E;
inline constexpr size_t kStunHeaderSize = 20;

enum class StunAttributeType : uint16_t {
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    ChannelNumber = 0x000C,
    Lifetime = 0x000D,
    XorPeerAddress = 0x0012,
    Data = 0x0013,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedTransport = 0x0019,
    XorMappedAddress = 0x0020,
    Software = 0x8022,
    Fingerprint = 0x8028,
};

// Message types the library builds or expects.
inline constexpr uint16_t kStunBindingRequest = 0x0001;
inline constexpr uint16_t kStunBindingSuccess = 0x0101;
inline constexpr uint16_t kStunBindingError = 0x0111;

using StunErrorCode = uint16_t;  // 400, 401, 500, ...

struct StunAttribute {
    StunAttributeType type{};
    std::vector<uint8_t> value;  // unpadded
};

// The decoded form of every address attribute.
struct StunMappedAddress {
    uint8_t family = 0;   // 1 IPv4, 2 IPv6; any other byte is carried through
    std::string address;  // dotted decimal or IPv6 text; empty where not decoded
    uint16_t port = 0;    // host order, un-XORed

    friend bool operator==(const StunMappedAddress&, const StunMappedAddress&) = default;
};

struct StunError {
    int code = 0;  // class * 100 + number
    std::string reason;

    friend bool operator==(const StunError&, const StunError&) = default;
};

struct StunMessage {
    uint16_t type = 0;
    std::array<uint8_t, 12> transaction_id{};
    std::vector<StunAttribute> attributes;  // wire order, duplicates kept

    // 12 bytes from the kernel's random source. False (id all zero) when the source fails.
    bool generate_transaction_id();

    // 0 request, 1 indication, 2 success response, 3 error response.
    int get_class() const;
    int get_method() const;

    const StunAttribute* find_attribute(StunAttributeType type) const;

    void add_attribute(StunAttributeType type, std::vector<uint8_t> value);
    // The XOR address forms use the transaction id as it is when they are called.
    void add_xor_mapped_address(const StunMappedAddress& address);
    void add_xor_relayed_address(const StunMappedAddress& address);
    void add_xor_peer_address(const StunMappedAddress& address);
    void add_error_code(StunErrorCode code, const std::string& reason);
    void add_username(const std::string& username);
    void add_realm(const std::string& realm);
    void add_nonce(const std::string& nonce);
    void add_software(const std::string& software);
    void add_lifetime(uint32_t seconds);
    void add_requested_transport(uint8_t protocol);
    void add_data(const std::vector<uint8_t>& data);
    void add_channel_number(uint16_t channel);

    std::optional<StunMappedAddress> get_xor_mapped_address() const;
    std::optional<StunMappedAddress> get_mapped_address() const;
    std::optional<StunMappedAddress> get_xor_relayed_address() const;
    std::optional<StunMappedAddress> get_xor_peer_address() const;
    std::optional<StunError> get_error() const;
    std::optional<uint32_t> get_lifetime() const;
    std::optional<std::vector<uint8_t>> get_data() const;
    std::optional<std::string> get_realm() const;
    std::optional<std::string> get_nonce() const;

    std::vector<uint8_t> serialize() const;
    // Appends MESSAGE-INTEGRITY (HMAC-SHA1 keyed with the key's bytes as given) and
    // FINGERPRINT, each with the header length covering it as RFC 5389 requires.
    std::vector<uint8_t> serialize_with_integrity(const std::string& key) const;

    static bool is_stun_message(const std::vector<uint8_t>& data);
    static bool is_stun_message(const uint8_t* data, size_t size);
    static std::optional<StunMessage> deserialize(const std::vector<uint8_t>& data);
    static std::optional<StunMessage> deserialize(const uint8_t* data, size_t size);
};

// CRC-32 of ISO 3309 / ITU-T V.42 (reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF).
uint32_t stun_crc32(const uint8_t* data, size_t length);
// HMAC-SHA1 (RFC 2104), 20 bytes.
std::vector<uint8_t> stun_hmac_sha1(const std::vector<uint8_t>& key,
                                    const std::vector<uint8_t>& message);
// RFC 5389 long-term credential key: MD5(username ":" realm ":" password), 16 bytes.
std::vector<uint8_t> stun_compute_long_term_key(const std::string& username,
                                                const std::string& realm,
                                                const std::string& password);
// The address in XOR form for the transaction id (port XOR 0x2112; IPv4 XOR the cookie; any
// other family as IPv6, XOR the cookie and the id).
StunMappedAddress stun_xor_address(const StunMappedAddress& address,
                                   const std::array<uint8_t, 12>& transaction_id);

}  // namespace libvell
