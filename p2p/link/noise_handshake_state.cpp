// The XX handshake pattern: one line per token, as the pattern reads.
#include <cstring>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/crypto/wipe.h"
#include "p2p/link/noise.h"
#include "vell/vell_crypto.h"

namespace libvell {

// Runs one side of the XX handshake as a small state machine driven by the role and
// message_index_. After initialize, the initiator writes message 0, reads 1 and writes 2, while
// the responder does the opposite; split then yields the transport ciphers. Both sides must feed
// the same keys, ciphertexts and shared secrets into ss_ in the same order, because its running
// hash and key decide whether the peer's next encrypted field authenticates. The flag initialized_
// is raised only once a static key pair is in place, so a failed random source leaves reading and
// writing refused.
NoiseError NoiseHandshakeState::initialize(bool initiator, const NoiseKeyPair* static_keypair,
                                           const uint8_t* prologue, size_t prologue_size) {
    initiator_ = initiator;
    message_index_ = 0;
    complete_ = false;
    initialized_ = false;
    VELL_LOG(INFO, "noise", std::string("HandshakeState initializing as ") + role());
    ss_.initialize_symmetric(kNoiseProtocolName);
    ss_.mix_hash(prologue, prologue_size);
    VELL_LOG(DEBUG, "noise",
             "Mixed prologue into handshake hash: " + std::to_string(prologue_size) + " bytes");
    if (static_keypair != nullptr && static_keypair->valid) {
        s_ = *static_keypair;
        VELL_LOG(DEBUG, "noise",
                 "Using provided static keypair (pub: " + key_prefix(s_.public_key) + "...)");
    } else {
        if (!noise_generate_keypair(s_)) {
            VELL_LOG(ERROR, "noise", "Random source failed: no static keypair");
            return NoiseError::InternalError;
        }
        VELL_LOG(DEBUG, "noise",
                 "Generated new static keypair (pub: " + key_prefix(s_.public_key) + "...)");
    }
    initialized_ = true;
    VELL_LOG(INFO, "noise", "HandshakeState initialized successfully");
    return NoiseError::Ok;
}

void NoiseHandshakeState::set_fixed_ephemeral_for_test(const uint8_t private_key[32]) {
    std::memcpy(fixed_ephemeral_.private_key, private_key, 32);
    noise_derive_public_key(private_key, fixed_ephemeral_.public_key);
    fixed_ephemeral_.valid = true;
}

bool NoiseHandshakeState::generate_ephemeral() {
    // A fixed key serves one handshake only: it is wiped once copied, so the next call draws from
    // the random source again.
    if (fixed_ephemeral_.valid) {
        e_ = fixed_ephemeral_;
        fixed_ephemeral_.clear();
    } else if (!noise_generate_keypair(e_)) {
        VELL_LOG(ERROR, "noise", "Random source failed: no ephemeral keypair");
        return false;
    }
    VELL_LOG(DEBUG, "noise",
             "Generated ephemeral keypair (pub: " + key_prefix(e_.public_key) + "...)");
    return true;
}

// The ephemeral key travels in the clear, but hashing it binds it to the handshake: if it is
// altered on the way, the two hashes differ and the next authenticated field fails to decrypt.
bool NoiseHandshakeState::write_e(uint8_t* out) {
    if (!generate_ephemeral()) return false;
    std::memcpy(out, e_.public_key, 32);
    ss_.mix_hash(e_.public_key, 32);
    VELL_LOG(DEBUG, "noise", "Wrote ephemeral public key: " + key_prefix(e_.public_key) + "...");
    return true;
}

// Writes 48 bytes once a DH result has been mixed in (32 of key and a 16-byte tag), which in XX is
// the case for both static keys. A cipher failure shows as 0.
size_t NoiseHandshakeState::write_s(uint8_t* out) {
    const size_t written = ss_.encrypt_and_hash(s_.public_key, 32, out);
    VELL_LOG(DEBUG, "noise",
             "Wrote encrypted static public key: " + key_prefix(s_.public_key) + "... (" +
                 std::to_string(written) + " bytes)");
    return written;
}

// Takes the first 32 bytes and leaves the rest to the caller. Its hash step mirrors write_e and
// has to come before the DH that follows.
bool NoiseHandshakeState::read_e(const uint8_t* message, size_t size) {
    if (size < 32) {
        VELL_LOG(ERROR, "noise",
                 "Read ephemeral failed: input too short (" + std::to_string(size) + " < 32)");
        return false;
    }
    std::memcpy(re_.public_key, message, 32);
    re_.valid = true;
    ss_.mix_hash(re_.public_key, 32);
    VELL_LOG(DEBUG, "noise",
             "Read remote ephemeral public key: " + key_prefix(re_.public_key) + "...");
    return true;
}

bool NoiseHandshakeState::read_s(const uint8_t* message, size_t size, size_t& consumed) {
    // The tag is present only when a key has been mixed in, so the length is asked of the
    // symmetric state: 48 bytes here in both XX messages that carry a static key.
    const size_t need = ss_.has_key() ? 32 + kNoiseTagSize : 32;
    if (size < need) {
        VELL_LOG(ERROR, "noise",
                 "Read static failed: input too short (" + std::to_string(size) + " < " +
                     std::to_string(need) + ")");
        return false;
    }
    // Decrypted into a local first, so that rs_ changes only after the key has authenticated.
    uint8_t key[32];
    const int64_t got = ss_.decrypt_and_hash(message, need, key, sizeof key);
    if (got != 32) {
        VELL_LOG(ERROR, "noise",
                 "Read static failed: decryption returned " + std::to_string(got) +
                     " bytes (expected 32)");
        crypto::wipe(key, sizeof key);
        return false;
    }
    std::memcpy(rs_.public_key, key, 32);
    rs_.valid = true;
    consumed = need;
    VELL_LOG(DEBUG, "noise",
             "Read remote static public key: " + key_prefix(rs_.public_key) + "...");
    return true;
}

// Each call replaces the symmetric state's encryption key, so its place among the tokens decides
// which key protects the fields after it. The two sides pass opposite halves of the same two key
// pairs and reach the same shared secret.
void NoiseHandshakeState::mix_dh(const uint8_t private_key[32], const uint8_t public_key[32]) {
    uint8_t shared[32];
    vell_curve25519_donna(shared, private_key, public_key);
    ss_.mix_key(shared, sizeof shared);
    crypto::wipe(shared, sizeof shared);
    VELL_LOG(DEBUG, "noise",
             "DH exchange performed with remote key: " + key_prefix(public_key) + "...");
}

NoiseError NoiseHandshakeState::write_message(const uint8_t* payload, size_t payload_size,
                                              uint8_t* out, size_t& out_size) {
    if (!initialized_) {
        VELL_LOG(ERROR, "noise", "write_message called on uninitialized handshake state");
        return NoiseError::InvalidState;
    }
    if (complete_) {
        VELL_LOG(ERROR, "noise", "write_message called but handshake already complete");
        return NoiseError::HandshakeAlreadyComplete;
    }
    VELL_LOG(DEBUG, "noise",
             "Writing handshake message " + std::to_string(message_index_) + " (" + role() + ")");
    // The size is read before out_size is overwritten with the result; on an error return it still
    // holds the capacity.
    const size_t capacity = out_size;
    size_t n = 0;
    if (initiator_ && message_index_ == 0) {
        if (capacity < 32) {
            VELL_LOG(ERROR, "noise", "Buffer too small for message 0");
            return NoiseError::MessageTooLarge;
        }
        VELL_LOG(DEBUG, "noise", "Message 0: -> e");
        if (!write_e(out))  // e
            return NoiseError::InternalError;
        n = 32;
    } else if (initiator_ && message_index_ == 2) {
        // Covers the encrypted static key alone, 32 + 16; the payload's tag is checked further
        // down and brings the message to 64 bytes.
        if (capacity < 48) {
            VELL_LOG(ERROR, "noise", "Buffer too small for message 2");
            return NoiseError::MessageTooLarge;
        }
        VELL_LOG(DEBUG, "noise", "Message 2: -> s, se");
        // The static key goes out under the key left by es in message 1. Mixing se first would
        // encrypt it under a key the responder cannot compute yet, since that needs this very
        // static key.
        n = write_s(out);                        // s
        mix_dh(s_.private_key, re_.public_key);  // se
        // Takes effect from the next call on; the payload of this message is still encrypted
        // below, under the key that se produced.
        complete_ = true;
    } else if (!initiator_ && message_index_ == 1) {
        // 32 bytes of ephemeral key plus 48 of encrypted static key.
        if (capacity < 80) {
            VELL_LOG(ERROR, "noise", "Buffer too small for message 1");
            return NoiseError::MessageTooLarge;
        }
        VELL_LOG(DEBUG, "noise", "Message 1: <- e, ee, s, es");
        if (!write_e(out))  // e
            return NoiseError::InternalError;
        // This first DH gives the cipher its key, so the static key written next is already
        // encrypted.
        mix_dh(e_.private_key, re_.public_key);  // ee
        n = 32 + write_s(out + 32);              // s
        // The token names the initiator's ephemeral and the responder's static key; seen from the
        // responder these are its own s_ and the remote re_.
        mix_dh(s_.private_key, re_.public_key);  // es
    }
    // An empty payload still costs a tag once there is a key: message 1 is 80 + 16 = 96 bytes,
    // while message 0 has no key and stays at 32. The subtraction below cannot wrap, because each
    // branch has already checked capacity for the n bytes it wrote.
    const size_t payload_need = payload_size + (ss_.has_key() ? kNoiseTagSize : 0);
    if (capacity - n < payload_need) {
        VELL_LOG(ERROR, "noise", "Buffer too small for payload");
        return NoiseError::MessageTooLarge;
    }
    const size_t written = ss_.encrypt_and_hash(payload, payload_size, out + n);
    // Comparing with the expected size tells a failure from an empty payload in message 0, where 0
    // is the right answer; with a key at least 16 is expected, so 0 is an error.
    if (written != payload_need) return NoiseError::InternalError;
    VELL_LOG(DEBUG, "noise", "Encrypted payload: " + std::to_string(written) + " bytes");
    out_size = n + written;
    // Reading and writing both advance the index, which keeps the two sides on the same message
    // number.
    ++message_index_;
    VELL_LOG(DEBUG, "noise", "Handshake message written: " + std::to_string(out_size) + " bytes");
    if (complete_) VELL_LOG(INFO, "noise", std::string("Handshake complete (") + role() + ")");
    return NoiseError::Ok;
}

// Handles the tokens in the order the peer wrote them, then treats whatever is left as the
// payload. A short or forged field is reported as DecryptFailed.
NoiseError NoiseHandshakeState::read_message(const uint8_t* message, size_t size, uint8_t* payload,
                                             size_t& payload_size) {
    if (!initialized_) {
        VELL_LOG(ERROR, "noise", "read_message called on uninitialized handshake state");
        return NoiseError::InvalidState;
    }
    if (complete_) {
        VELL_LOG(ERROR, "noise", "read_message called but handshake already complete");
        return NoiseError::HandshakeAlreadyComplete;
    }
    VELL_LOG(DEBUG, "noise",
             "Reading handshake message " + std::to_string(message_index_) + " (" + role() +
                 "): " + std::to_string(size) + " bytes");
    size_t pos = 0;
    if (initiator_ && message_index_ == 1) {
        VELL_LOG(DEBUG, "noise", "Message 1: <- e, ee, s, es");
        if (!read_e(message, size)) {  // e
            VELL_LOG(ERROR, "noise", "Failed to read remote ephemeral in message 1");
            return NoiseError::DecryptFailed;
        }
        pos = 32;
        mix_dh(e_.private_key, re_.public_key);  // ee
        size_t consumed = 0;
        if (!read_s(message + pos, size - pos, consumed)) {  // s
            VELL_LOG(ERROR, "noise", "Failed to read remote static in message 1");
            return NoiseError::DecryptFailed;
        }
        pos += consumed;
        // Same secret as the responder's es, from the other halves: the local ephemeral private
        // key and the static key just received. It must follow read_s, which supplies that key.
        mix_dh(e_.private_key, rs_.public_key);  // es
    } else if (!initiator_ && message_index_ == 0) {
        VELL_LOG(DEBUG, "noise", "Message 0: -> e");
        if (!read_e(message, size)) {  // e
            VELL_LOG(ERROR, "noise", "Failed to read remote ephemeral in message 0");
            return NoiseError::DecryptFailed;
        }
        pos = 32;
    } else if (!initiator_ && message_index_ == 2) {
        VELL_LOG(DEBUG, "noise", "Message 2: -> s, se");
        size_t consumed = 0;
        if (!read_s(message, size, consumed)) {  // s
            VELL_LOG(ERROR, "noise", "Failed to read remote static in message 2");
            return NoiseError::DecryptFailed;
        }
        pos = consumed;
        // Mirrors the initiator's se. The payload tag checked below is made with the resulting
        // key, so it shows that the initiator holds the private half of the static key it sent.
        mix_dh(e_.private_key, rs_.public_key);  // se
        complete_ = true;
    }
    // The token readers have checked their lengths, so pos does not exceed size. For a 96-byte
    // message 1, pos is 80 and the remaining 16 bytes are the tag of an empty payload, giving 0,
    // which is a success.
    const int64_t got = ss_.decrypt_and_hash(message + pos, size - pos, payload, payload_size);
    if (got < 0) {
        VELL_LOG(ERROR, "noise", "Failed to decrypt payload in handshake message");
        return NoiseError::DecryptFailed;
    }
    payload_size = size_t(got);
    VELL_LOG(DEBUG, "noise", "Decrypted payload: " + std::to_string(got) + " bytes");
    ++message_index_;
    VELL_LOG(DEBUG, "noise", "Handshake message processed successfully");
    if (complete_) VELL_LOG(INFO, "noise", std::string("Handshake complete (") + role() + ")");
    return NoiseError::Ok;
}

// Both sides get the ciphers in the same order, so the caller must assign them by role: the
// initiator sends with c1 and the responder receives with it. Swapping them on one side makes
// every transport message fail to authenticate.
NoiseError NoiseHandshakeState::split(NoiseCipherState& c1, NoiseCipherState& c2) {
    if (!complete_) {
        VELL_LOG(ERROR, "noise", "split() called but handshake not complete");
        return NoiseError::HandshakeNotComplete;
    }
    ss_.split(c1, c2);
    VELL_LOG(INFO, "noise",
             initiator_ ? "HandshakeState split: initiator (c1=send, c2=recv)"
                        : "HandshakeState split: responder (c2=send, c1=recv)");
    return NoiseError::Ok;
}

// Also forgets the remote static key and the handshake hash, so a caller that needs them copies
// them first. Afterwards reading and writing return InvalidState until initialize has run again.
void NoiseHandshakeState::clear() {
    ss_.clear();
    s_.clear();
    e_.clear();
    rs_.clear();
    re_.clear();
    fixed_ephemeral_.clear();
    initiator_ = false;
    message_index_ = 0;
    initialized_ = false;
    complete_ = false;
}

}  // namespace libvell
