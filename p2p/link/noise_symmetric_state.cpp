// CipherState and SymmetricState of the Noise framework.
#include <cstring>
#include <string>

#include "p2p/base/logger.h"
#include "p2p/crypto/load_store.h"
#include "p2p/crypto/wipe.h"
#include "p2p/link/noise.h"
#include "vell/vell_crypto.h"

namespace libvell {

using crypto::wipe;

// The switch has no default, so compilers that check enum switches can warn when a new error lacks
// a name; a value outside the enum falls through to "unknown".
const char* to_string(NoiseError error) {
    switch (error) {
        case NoiseError::Ok:
            return "ok";
        case NoiseError::InvalidState:
            return "invalid-state";
        case NoiseError::DecryptFailed:
            return "decrypt-failed";
        case NoiseError::MessageTooLarge:
            return "message-too-large";
        case NoiseError::HandshakeNotComplete:
            return "handshake-not-complete";
        case NoiseError::HandshakeAlreadyComplete:
            return "handshake-already-complete";
        case NoiseError::InvalidKey:
            return "invalid-key";
        case NoiseError::InternalError:
            return "internal-error";
    }
    return "unknown";
}

// The counter restarts with each new key. Setting the same key again would repeat nonces, which
// breaks ChaCha20-Poly1305.
void NoiseCipherState::initialize_key(const uint8_t key[32]) {
    std::memcpy(key_, key, 32);
    nonce_ = 0;
    has_key_ = true;
    VELL_LOG(DEBUG, "noise", "CipherState key initialized, nonce reset to 0");
}

// Four zero bytes, then the counter as 64 bits, little-endian: counter 1 gives 00 00 00 00 01
// followed by seven zero bytes.
void NoiseCipherState::make_nonce(uint8_t out[12]) const {
    std::memset(out, 0, 4);
    crypto::store64_le(out + 4, nonce_);
}

// Without a key the input passes through unchanged and the result is `size`; this carries the
// handshake fields sent before the first mix_key(). With a key the output is longer by the tag, so
// `out` needs room for size + kNoiseTagSize bytes. `out` may equal `plain`, which selects the
// in-place cipher.
size_t NoiseCipherState::encrypt_with_ad(const uint8_t* ad, size_t ad_size, const uint8_t* plain,
                                         size_t size, uint8_t* out) {
    if (!has_key_) {
        if (size > 0 && out != plain) std::memmove(out, plain, size);
        VELL_LOG(DEBUG, "noise",
                 "Encrypt passthrough (no key): " + std::to_string(size) + " bytes");
        return size;
    }
    uint8_t nonce[12];
    make_nonce(nonce);
    const int64_t result =
        out == plain ? vell_chachapoly_encrypt_inplace(key_, nonce, ad, ad_size, out, size)
                     : vell_chachapoly_encrypt(key_, nonce, ad, ad_size, plain, size, out);
    // A failure returns before the increment, so the counter moves only for messages that were
    // really produced.
    if (result != int64_t(size + kNoiseTagSize)) {
        VELL_LOG(ERROR, "noise", "Encryption failed for " + std::to_string(size) + " bytes");
        return 0;
    }
    // Counted before the log line, so the first message, sealed with nonce 0, is logged as nonce
    // 1.
    ++nonce_;
    VELL_LOG(DEBUG, "noise",
             "Encrypted " + std::to_string(size) + " bytes -> " + std::to_string(result) +
                 " bytes (nonce: " + std::to_string(nonce_) + ")");
    return size_t(result);
}

// Mirrors encrypt_with_ad(): passthrough without a key, otherwise the plaintext length, or the
// negative kNoiseDecryptFailed. The nonce is implied by the count of messages opened so far, so a
// lost or reordered message fails authentication.
int64_t NoiseCipherState::decrypt_with_ad(const uint8_t* ad, size_t ad_size, const uint8_t* cipher,
                                          size_t size, uint8_t* out) {
    if (!has_key_) {
        if (size > 0 && out != cipher) std::memmove(out, cipher, size);
        VELL_LOG(DEBUG, "noise",
                 "Decrypt passthrough (no key): " + std::to_string(size) + " bytes");
        return int64_t(size);
    }
    if (size < kNoiseTagSize) {
        VELL_LOG(ERROR, "noise",
                 "Ciphertext too small: " + std::to_string(size) + " bytes (min: 16)");
        return kNoiseDecryptFailed;
    }
    uint8_t nonce[12];
    make_nonce(nonce);
    const int64_t result =
        out == cipher ? vell_chachapoly_decrypt_inplace(key_, nonce, ad, ad_size, out, size)
                      : vell_chachapoly_decrypt(key_, nonce, ad, ad_size, cipher, size, out);
    // The counter stays put on failure, so a forged message does not put this side out of step
    // with the sender.
    if (result < 0) {
        VELL_LOG(
            ERROR, "noise",
            "Decryption failed for " + std::to_string(size) + " bytes - authentication failed");
        return kNoiseDecryptFailed;
    }
    ++nonce_;
    VELL_LOG(DEBUG, "noise",
             "Decrypted " + std::to_string(size) + " bytes -> " + std::to_string(result) +
                 " bytes (nonce: " + std::to_string(nonce_) + ")");
    return result;
}

// Wiping has_key_ too puts the cipher back in passthrough mode, so a caller that needs encryption
// must set a key again first.
void NoiseCipherState::clear() {
    wipe(key_, sizeof key_);
    wipe(&nonce_, sizeof nonce_);
    wipe(&has_key_, sizeof has_key_);
}

void NoiseSymmetricState::initialize_symmetric(const char* protocol_name) {
    const size_t length = std::strlen(protocol_name);
    std::memset(h_, 0, sizeof h_);
    // A name of up to 32 bytes is used directly and padded with the zeros set above; a longer one
    // is replaced by its SHA-256 digest. Both peers must use the same name, or their hashes differ
    // from the start.
    if (length <= 32)
        std::memcpy(h_, protocol_name, length);
    else
        vell_sha256_hash(h_, reinterpret_cast<const uint8_t*>(protocol_name), length);
    std::memcpy(ck_, h_, 32);
    // No key yet: fields pass in the clear until the first mix_key().
    cipher_.clear();
    VELL_LOG(INFO, "noise",
             std::string("SymmetricState initialized with protocol: ") + protocol_name);
}

void NoiseSymmetricState::mix_key(const uint8_t* input, size_t size) {
    uint8_t temp[32];
    // ck_ is both the input and the first output, so each key depends on all the inputs mixed
    // before it. The second output becomes the cipher key, with its nonce back at 0.
    vell_noise_hkdf_2(ck_, input, size, ck_, temp);
    cipher_.initialize_key(temp);
    wipe(temp, sizeof temp);
    VELL_LOG(
        DEBUG, "noise",
        "MixKey: derived new chaining key and cipher key from " + std::to_string(size) + " bytes");
}

// The new h_ is SHA-256(old h_ || data). Both sides must mix the same bytes in the same order,
// since h_ is the associated data of each encrypted handshake field.
void NoiseSymmetricState::mix_hash(const uint8_t* data, size_t size) {
    vell_sha256_ctx ctx;
    vell_sha256_reset(&ctx);
    vell_sha256_update(&ctx, h_, 32);
    vell_sha256_update(&ctx, data, size);
    vell_sha256_finish(&ctx, h_);
    VELL_LOG(DEBUG, "noise",
             "MixHash: mixed " + std::to_string(size) + " bytes into handshake hash");
}

size_t NoiseSymmetricState::encrypt_and_hash(const uint8_t* plain, size_t size, uint8_t* out) {
    // h_ authenticates this field as it stood before the field itself is mixed in; the receiver
    // has to use the same value.
    const size_t written = cipher_.encrypt_with_ad(h_, 32, plain, size, out);
    // Zero is an error only with a key. Without one, an empty field gives zero bytes and is still
    // mixed in.
    if (written == 0 && cipher_.has_key()) return 0;
    mix_hash(out, written);
    return written;
}

int64_t NoiseSymmetricState::decrypt_and_hash(const uint8_t* cipher, size_t size, uint8_t* out,
                                              size_t capacity) {
    // The plaintext length is worked out before anything is written: with a key and a 16-byte tag,
    // 48 bytes need room for 32. An input shorter than the tag counts as 0 here and is refused by
    // decrypt_with_ad().
    const size_t plain_size =
        cipher_.has_key() ? (size >= kNoiseTagSize ? size - kNoiseTagSize : 0) : size;
    if (plain_size > capacity) {
        VELL_LOG(ERROR, "noise",
                 "decrypt_and_hash: plaintext " + std::to_string(plain_size) +
                     " exceeds output buffer capacity " + std::to_string(capacity));
        return kNoiseDecryptFailed;
    }
    uint8_t saved_h[32];
    std::memcpy(saved_h, h_, 32);
    // The ciphertext is mixed in before decryption, because decrypting in place would overwrite
    // it. The old hash is saved first, as it is the associated data the sender used. If decryption
    // then fails, h_ has already moved on, so the handshake cannot retry the message.
    mix_hash(cipher, size);
    const int64_t result = cipher_.decrypt_with_ad(saved_h, 32, cipher, size, out);
    wipe(saved_h, sizeof saved_h);
    return result;
}

// Derives two independent keys from the final chaining key and an empty input. The order of c1 and
// c2 matters: the caller swaps them by role so that one side's sending key is the other's
// receiving key.
void NoiseSymmetricState::split(NoiseCipherState& c1, NoiseCipherState& c2) {
    uint8_t k1[32], k2[32];
    vell_noise_hkdf_2(ck_, nullptr, 0, k1, k2);
    c1.initialize_key(k1);
    c2.initialize_key(k2);
    wipe(k1, sizeof k1);
    wipe(k2, sizeof k2);
    VELL_LOG(INFO, "noise", "SymmetricState split into two transport CipherStates");
}

void NoiseSymmetricState::clear() {
    wipe(ck_, sizeof ck_);
    wipe(h_, sizeof h_);
    cipher_.clear();
}

}  // namespace libvell
