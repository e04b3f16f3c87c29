// ChaCha20-Poly1305 (RFC 8439 section 2.8) with the full 96-bit nonce and a 32-bit counter.
#include "vell/vell_crypto.h"

#include "p2p/crypto/chacha20.h"
#include "p2p/crypto/load_store.h"
#include "p2p/crypto/wipe.h"

namespace {

using namespace libvell::crypto;

// Source of the padding that brings the additional data and the ciphertext to a 16-byte boundary
// inside the MAC; at most 15 of these bytes are used at a time.
const uint8_t kZeros[16] = {};

// Sets up the cipher at block 0, takes the one-time Poly1305 key from it and leaves the
// cipher at block 1 for the message.
void begin(uint32_t state[16], vell_poly1305_ctx* mac, const uint8_t key[32],
           const uint8_t nonce[12], const uint8_t* ad, size_t ad_length) {
    chacha20_ietf_setup(state, key, 0, nonce);
    uint8_t block[64];
    chacha20_block_portable(state, block);
    // Word 12 is the block counter. Block 0 has just supplied the MAC key, so the message
    // keystream must start at block 1; starting at 0 would encrypt with the same bytes that key
    // the MAC.
    state[12] = 1;
    // Only the first 32 of the 64 keystream bytes become the Poly1305 key; the rest are dropped.
    vell_poly1305_init(mac, block);
    wipe(block, sizeof block);
    vell_poly1305_update(mac, ad, ad_length);
    // The outer % 16 turns a full 16 into no padding: an ad_length of 12 adds 4 zeros, while 32
    // adds none.
    vell_poly1305_update(mac, kZeros, (16 - ad_length % 16) % 16);
}

// Completes the MAC begun by begin(): ciphertext, zero padding, then both lengths as 64-bit
// little-endian values. The lengths fix where the additional data ends and the ciphertext starts,
// which the zero padding alone would leave ambiguous.
void finish_tag(vell_poly1305_ctx* mac, const uint8_t* ciphertext, size_t length, size_t ad_length,
                uint8_t tag[16]) {
    vell_poly1305_update(mac, ciphertext, length);
    vell_poly1305_update(mac, kZeros, (16 - length % 16) % 16);
    uint8_t lengths[16];
    store64_le(lengths, ad_length);
    store64_le(lengths + 8, length);
    vell_poly1305_update(mac, lengths, sizeof lengths);
    vell_poly1305_finish(mac, tag);  // wipes the context
}

// Writes n + 16 bytes to out, ciphertext first and tag behind it, and returns that count. The MAC
// reads the ciphertext back from out, so the encryption has to come before finish_tag.
int64_t seal(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t ad_length,
             const uint8_t* plaintext, size_t n, uint8_t* out) {
    uint32_t state[16];
    vell_poly1305_ctx mac;
    begin(state, &mac, key, nonce, ad, ad_length);
    chacha20_xor(state, plaintext, out, n, ChaChaCounter::Bits32);
    finish_tag(&mac, out, n, ad_length, out + n);
    wipe(state, sizeof state);
    return static_cast<int64_t>(n) + 16;
}

// Takes m bytes of ciphertext plus tag and returns the plaintext length, or -1 with out untouched
// when the input is too short or the tag differs.
int64_t open(const uint8_t key[32], const uint8_t nonce[12], const uint8_t* ad, size_t ad_length,
             const uint8_t* in, size_t m, uint8_t* out) {
    // Without this check m - 16 would wrap to a huge length.
    if (m < 16) return -1;
    const size_t n = m - 16;
    uint32_t state[16];
    vell_poly1305_ctx mac;
    begin(state, &mac, key, nonce, ad, ad_length);
    uint8_t tag[16];
    // The tag is computed over in before anything is decrypted; for the in-place call in and out
    // are one buffer, and decrypting first would destroy the ciphertext the MAC needs.
    finish_tag(&mac, in, n, ad_length, tag);
    const int ok = vell_poly1305_verify(tag, in + n);
    wipe(tag, sizeof tag);
    if (ok) chacha20_xor(state, in, out, n, ChaChaCounter::Bits32);
    wipe(state, sizeof state);
    return ok ? static_cast<int64_t>(n) : -1;
}

}  // namespace

extern "C" int64_t vell_chachapoly_encrypt(const uint8_t key[32], const uint8_t nonce[12],
                                           const uint8_t* ad, size_t ad_length,
                                           const uint8_t* plaintext, size_t n, uint8_t* out) {
    return seal(key, nonce, ad, ad_length, plaintext, n, out);
}

extern "C" int64_t vell_chachapoly_decrypt(const uint8_t key[32], const uint8_t nonce[12],
                                           const uint8_t* ad, size_t ad_length, const uint8_t* in,
                                           size_t m, uint8_t* out) {
    return open(key, nonce, ad, ad_length, in, m, out);
}

// The buffer needs room for n + 16 bytes, because the tag is appended after the n message bytes.
extern "C" int64_t vell_chachapoly_encrypt_inplace(const uint8_t key[32], const uint8_t nonce[12],
                                                   const uint8_t* ad, size_t ad_length,
                                                   uint8_t* buffer, size_t n) {
    return seal(key, nonce, ad, ad_length, buffer, n, buffer);
}

// m counts the tag as well; on failure the buffer still holds the ciphertext.
extern "C" int64_t vell_chachapoly_decrypt_inplace(const uint8_t key[32], const uint8_t nonce[12],
                                                   const uint8_t* ad, size_t ad_length,
                                                   uint8_t* buffer, size_t m) {
    return open(key, nonce, ad, ad_length, buffer, m, buffer);
}
