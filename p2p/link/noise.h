#pragma once

// Noise_XX_25519_ChaChaPoly_SHA256, with the framework's CipherState, SymmetricState and
// HandshakeState, and a NoiseSession that runs the XX pattern with empty payloads:
//
//   message 0  initiator -> responder   e                       32 bytes
//   message 1  responder -> initiator   e, ee, s, es            96 bytes
//   message 2  initiator -> responder   s, se                   64 bytes
//
// then transport messages: ChaCha20-Poly1305 with empty associated data and the 12-byte nonce
// of four zero bytes and the 64-bit counter little-endian.
//
// A session belongs to one connection and is used on that connection's thread only. Every key,
// chaining key, hash and temporary is wiped when used up, by clear() and by the destructors.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/link/noise_keypair.h"

namespace libvell {

enum class NoiseError : uint32_t {
    Ok = 0,
    InvalidState = 1,
    DecryptFailed = 2,
    MessageTooLarge = 3,
    HandshakeNotComplete = 4,
    HandshakeAlreadyComplete = 5,
    InvalidKey = 6,
    InternalError = 7,  // the random source failed: no key could be made
};

const char* to_string(NoiseError error);

constexpr char kNoiseProtocolName[] = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr size_t kNoiseKeySize = 32;
constexpr size_t kNoiseTagSize = 16;
constexpr size_t kNoiseMaxHandshakeMessage = 65535;
constexpr size_t kNoiseMaxHandshakePayload = 256;
constexpr int64_t kNoiseDecryptFailed = -1;

class NoiseCipherState {
  public:
    ~NoiseCipherState() { clear(); }

    void initialize_key(const uint8_t key[32]);
    // size + 16 with a key, or 0 on failure (nonce unchanged); without a key the plaintext is
    // copied and its size returned.
    size_t encrypt_with_ad(const uint8_t* ad, size_t ad_size, const uint8_t* plain, size_t size,
                           uint8_t* out);
    // size - 16 with a key, or -1 when shorter than a tag or not authentic (nonce unchanged);
    // without a key the input is copied and its size returned. `out` may equal `cipher`.
    int64_t decrypt_with_ad(const uint8_t* ad, size_t ad_size, const uint8_t* cipher, size_t size,
                            uint8_t* out);
    void clear();

    bool has_key() const { return has_key_; }
    uint64_t nonce() const { return nonce_; }

  private:
    void make_nonce(uint8_t out[12]) const;

    uint8_t key_[32] = {};
    uint64_t nonce_ = 0;
    bool has_key_ = false;
};

class NoiseSymmetricState {
  public:
    ~NoiseSymmetricState() { clear(); }

    void initialize_symmetric(const char* protocol_name);
    void mix_key(const uint8_t* input, size_t size);
    void mix_hash(const uint8_t* data, size_t size);
    // Returns the bytes written (size + 16 with a key), 0 on failure.
    size_t encrypt_and_hash(const uint8_t* plain, size_t size, uint8_t* out);
    // Returns the plaintext size, or -1 (too large for `capacity`, or not authentic).
    int64_t decrypt_and_hash(const uint8_t* cipher, size_t size, uint8_t* out, size_t capacity);
    void split(NoiseCipherState& c1, NoiseCipherState& c2);
    void clear();

    bool has_key() const { return cipher_.has_key(); }
    const uint8_t* handshake_hash() const { return h_; }

  private:
    uint8_t ck_[32] = {};
    uint8_t h_[32] = {};
    NoiseCipherState cipher_;
};

class NoiseHandshakeState {
  public:
    ~NoiseHandshakeState() { clear(); }

    // A null or invalid static key pair makes a new one; InternalError when the random source
    // fails.
    NoiseError initialize(bool initiator, const NoiseKeyPair* static_keypair,
                          const uint8_t* prologue, size_t prologue_size);
    // out_size: capacity on entry, the message size on return.
    NoiseError write_message(const uint8_t* payload, size_t payload_size, uint8_t* out,
                             size_t& out_size);
    // payload_size: capacity on entry, the payload size on return.
    NoiseError read_message(const uint8_t* message, size_t size, uint8_t* payload,
                            size_t& payload_size);
    NoiseError split(NoiseCipherState& c1, NoiseCipherState& c2);
    void clear();

    // Test seam: the next ephemeral key pair is made from this private key instead of the
    // random source, so that published vectors can be reproduced.
    void set_fixed_ephemeral_for_test(const uint8_t private_key[32]);

    bool is_initiator() const { return initiator_; }
    bool is_complete() const { return complete_; }
    int message_index() const { return message_index_; }
    const NoiseKeyPair& local_static() const { return s_; }
    const NoiseKeyPair& remote_static() const { return rs_; }
    const uint8_t* handshake_hash() const { return ss_.handshake_hash(); }

  private:
    bool generate_ephemeral();
    bool write_e(uint8_t* out);
    size_t write_s(uint8_t* out);
    bool read_e(const uint8_t* message, size_t size);
    bool read_s(const uint8_t* message, size_t size, size_t& consumed);
    void mix_dh(const uint8_t private_key[32], const uint8_t public_key[32]);
    const char* role() const { return initiator_ ? "initiator" : "responder"; }

    NoiseSymmetricState ss_;
    NoiseKeyPair s_, e_, rs_, re_;
    NoiseKeyPair fixed_ephemeral_;
    bool initiator_ = false;
    int message_index_ = 0;
    bool initialized_ = false;
    bool complete_ = false;
};

class NoiseSession {
  public:
    ~NoiseSession() { clear(); }

    NoiseError start(bool initiator, const NoiseKeyPair* static_keypair, const uint8_t* prologue,
                     size_t prologue_size);
    // Reads `in` (when present and non-empty), then writes this side's next message when the
    // handshake is not complete, and splits into transport ciphers once it is. out_size gives
    // the capacity on entry and the written size on return. A failure to write is an error.
    NoiseError handshake_step(const uint8_t* in, size_t in_size, uint8_t* out, size_t& out_size,
                              bool& has_output);
    bool is_handshake_complete() const { return transport_ready_; }

    // size + 16, or 0 on failure (also before the transport is ready).
    size_t encrypt(const uint8_t* plain, size_t size, uint8_t* out);
    // The plaintext size; SIZE_MAX (-1) when not authentic; 0 before the transport is ready.
    size_t decrypt(const uint8_t* cipher, size_t size, uint8_t* out);

    const uint8_t* get_remote_static_public() const { return hs_.remote_static().public_key; }
    std::vector<uint8_t> get_handshake_hash() const;
    void clear();

    NoiseHandshakeState& handshake_state() { return hs_; }

  private:
    NoiseHandshakeState hs_;
    NoiseCipherState send_, recv_;
    bool transport_ready_ = false;
};

}  // namespace libvell
