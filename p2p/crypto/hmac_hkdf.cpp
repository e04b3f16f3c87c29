// HMAC-SHA256 (RFC 2104), HKDF-SHA256 (RFC 5869) and the HKDF of the Noise framework.
#include <cstring>

#include "p2p/crypto/wipe.h"
#include "vell/vell_crypto.h"

namespace {

using libvell::crypto::wipe;

// Inner and outer contexts after absorbing the padded key.
struct HmacState {
    vell_sha256_ctx inner;
    vell_sha256_ctx outer;
};

// Turns a key of any length into one 64-byte block: longer keys are replaced by their 32-byte
// hash, shorter ones are zero-filled, and exactly 64 bytes are used as they are. A zero-length key
// skips the memcpy, so its pointer may be null.
void hmac_begin(HmacState& st, const uint8_t* key, size_t key_length) {
    uint8_t block[64] = {};
    if (key_length > 64)
        vell_sha256_hash(block, key, key_length);
    else if (key_length > 0)
        std::memcpy(block, key, key_length);
    uint8_t pad[64];
    // Each context absorbs one whole block derived from the key, so the message can then be
    // streamed straight into st.inner.
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
    vell_sha256_reset(&st.inner);
    vell_sha256_update(&st.inner, pad, 64);
    for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
    vell_sha256_reset(&st.outer);
    vell_sha256_update(&st.outer, pad, 64);
    wipe(block, sizeof block);
    wipe(pad, sizeof pad);
}

// Hashes the inner digest with the outer context, then wipes the state; another MAC needs a new
// hmac_begin, even under the same key.
void hmac_end(HmacState& st, uint8_t out[32]) {
    uint8_t inner_digest[32];
    vell_sha256_finish(&st.inner, inner_digest);
    vell_sha256_update(&st.outer, inner_digest, 32);
    vell_sha256_finish(&st.outer, out);
    wipe(inner_digest, sizeof inner_digest);
    wipe(&st, sizeof st);
}

}  // namespace

extern "C" void vell_hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data,
                                 size_t length, uint8_t out[32]) {
    vell_hmac_sha256_2(key, key_length, data, length, nullptr, 0, out);
}

// MACs data1 followed by data2 as if they were one string, which saves callers a joining buffer.
// The boundary is not encoded: 32 + 1 bytes give the same result as the same 33 bytes in one
// piece.
extern "C" void vell_hmac_sha256_2(const uint8_t* key, size_t key_length, const uint8_t* data1,
                                   size_t length1, const uint8_t* data2, size_t length2,
                                   uint8_t out[32]) {
    HmacState st;
    hmac_begin(st, key, key_length);
    vell_sha256_update(&st.inner, data1, length1);
    vell_sha256_update(&st.inner, data2, length2);
    hmac_end(st, out);
}

extern "C" void vell_hkdf_sha256_extract(const uint8_t* salt, size_t salt_length,
                                         const uint8_t* ikm, size_t ikm_length, uint8_t prk[32]) {
    static const uint8_t kZeroSalt[32] = {};
    // A missing salt is replaced by 32 zero bytes, so null is accepted here.
    if (salt == nullptr || salt_length == 0) {
        salt = kZeroSalt;
        salt_length = sizeof kZeroSalt;
    }
    vell_hmac_sha256(salt, salt_length, ikm, ikm_length, prk);
}

// Each block is the HMAC of the previous block, info and a counter starting at 1. For 42 bytes the
// loop runs twice and copies 32, then 10 bytes. info is read again in every round, after earlier
// output has been written, so it must not overlap out. A length of 0 writes nothing and returns 0.
extern "C" int vell_hkdf_sha256_expand(const uint8_t prk[32], const uint8_t* info,
                                       size_t info_length, uint8_t* out, size_t out_length) {
    // The block counter is one byte: beyond 255 blocks it would wrap and repeat output.
    if (out_length > VELL_HKDF_SHA256_MAX_OUTPUT) return -1;
    uint8_t key[32];
    std::memcpy(key, prk, 32);  // out may overlap the PRK
    uint8_t t[32];
    // Zero for the first round, which has no previous block; it also keeps the uninitialised t out
    // of the hash.
    size_t t_length = 0;
    size_t written = 0;
    for (uint8_t counter = 1; written < out_length; ++counter) {
        // The state is rebuilt every round because hmac_end wipes it.
        HmacState st;
        hmac_begin(st, key, 32);
        vell_sha256_update(&st.inner, t, t_length);
        vell_sha256_update(&st.inner, info, info_length);
        vell_sha256_update(&st.inner, &counter, 1);
        hmac_end(st, t);
        t_length = 32;
        size_t n = out_length - written < 32 ? out_length - written : 32;
        std::memcpy(out + written, t, n);
        written += n;
    }
    wipe(t, sizeof t);
    wipe(key, sizeof key);
    return 0;
}

extern "C" int vell_hkdf_sha256(const uint8_t* salt, size_t salt_length, const uint8_t* ikm,
                                size_t ikm_length, const uint8_t* info, size_t info_length,
                                uint8_t* out, size_t out_length) {
    // Rejecting the length here avoids deriving a PRK that expand would then refuse to use.
    if (out_length > VELL_HKDF_SHA256_MAX_OUTPUT) return -1;
    uint8_t prk[32];
    vell_hkdf_sha256_extract(salt, salt_length, ikm, ikm_length, prk);
    int result = vell_hkdf_sha256_expand(prk, info, info_length, out, out_length);
    wipe(prk, sizeof prk);
    return result;
}

// The first HMAC condenses the input into temp, which keys the rest; each later output hashes the
// one before it plus a counter byte. Passing null for out3 skips the third, which is how
// vell_noise_hkdf_2 gets its two outputs.
extern "C" void vell_noise_hkdf_3(const uint8_t chaining_key[32], const uint8_t* ikm,
                                  size_t ikm_length, uint8_t out1[32], uint8_t out2[32],
                                  uint8_t out3[32]) {
    // temp is taken before any output is written: out1 may be the chaining key itself.
    uint8_t temp[32];
    vell_hmac_sha256(chaining_key, 32, ikm, ikm_length, temp);
    const uint8_t one = 0x01, two = 0x02, three = 0x03;
    uint8_t o1[32], o2[32];
    vell_hmac_sha256(temp, 32, &one, 1, o1);
    vell_hmac_sha256_2(temp, 32, o1, 32, &two, 1, o2);
    // Reads only the local temp and o2, so it does not depend on out1 or out2 having been written.
    if (out3 != nullptr) vell_hmac_sha256_2(temp, 32, o2, 32, &three, 1, out3);
    std::memcpy(out1, o1, 32);
    std::memcpy(out2, o2, 32);
    wipe(temp, sizeof temp);
    wipe(o1, sizeof o1);
    wipe(o2, sizeof o2);
}

extern "C" void vell_noise_hkdf_2(const uint8_t chaining_key[32], const uint8_t* ikm,
                                  size_t ikm_length, uint8_t out1[32], uint8_t out2[32]) {
    vell_noise_hkdf_3(chaining_key, ikm, ikm_length, out1, out2, nullptr);
}
