/* The library's cryptographic primitives, exported as plain C functions.
 *
 * Every function is a pure computation on caller memory: no allocation, no locks, no global
 * state. Distinct contexts may be used on distinct threads at once; one context must not be
 * used by two threads at once. No function checks pointers; a null pointer with a zero length
 * is allowed wherever a length accompanies a pointer. */
#ifndef VELL_CRYPTO_H
#define VELL_CRYPTO_H

#include <stddef.h>
#include <stdint.h>

#ifndef VELL_EXPORT
#define VELL_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vell_sha256_ctx {
    uint32_t state[8];
    uint8_t buffer[64];
    uint64_t bit_length;
    uint8_t buffered;
} vell_sha256_ctx;

typedef struct vell_blake2s_ctx {
    uint32_t state[8];
    uint8_t buffer[64];
    uint64_t byte_count;
    uint8_t buffered;
} vell_blake2s_ctx;

/* r and h in three limbs of 44, 44 and 42 bits. */
typedef struct vell_poly1305_ctx {
    uint64_t r[3];
    uint64_t h[3];
    uint64_t pad[2];
    uint64_t leftover;
    uint8_t buffer[16];
    uint8_t final_block;
} vell_poly1305_ctx;

/* Constants, key, 64-bit block counter (words 12 and 13, low word first), 64-bit nonce. */
typedef struct vell_chacha_ctx {
    uint32_t input[16];
} vell_chacha_ctx;

/* X25519 (RFC 7748). Clamps a copy of the scalar; ignores the top bit of the point. Returns 0. */
VELL_EXPORT int vell_curve25519_donna(uint8_t out[32], const uint8_t scalar[32],
                                      const uint8_t point[32]);

/* ChaCha20 with a 64-bit nonce and a 64-bit block counter. key_bits 256 selects a 32-byte key;
 * any other value uses the first 16 key bytes twice. counter may be null (0). */
VELL_EXPORT void vell_chacha_keysetup(vell_chacha_ctx* ctx, const uint8_t* key, uint32_t key_bits);
VELL_EXPORT void vell_chacha_ivsetup(vell_chacha_ctx* ctx, const uint8_t nonce[8],
                                     const uint8_t* counter);
VELL_EXPORT void vell_chacha_encrypt_bytes(vell_chacha_ctx* ctx, const uint8_t* in, uint8_t* out,
                                           uint32_t length);

/* Poly1305 (RFC 8439 section 2.5). finish wipes the key and accumulator of the context. */
VELL_EXPORT void vell_poly1305_init(vell_poly1305_ctx* ctx, const uint8_t key[32]);
VELL_EXPORT void vell_poly1305_update(vell_poly1305_ctx* ctx, const uint8_t* data, size_t length);
VELL_EXPORT void vell_poly1305_finish(vell_poly1305_ctx* ctx, uint8_t tag[16]);
VELL_EXPORT void vell_poly1305_auth(uint8_t tag[16], const uint8_t* data, size_t length,
                                    const uint8_t key[32]);
/* 1 when the tags are equal, else 0; no early exit. */
VELL_EXPORT int vell_poly1305_verify(const uint8_t a[16], const uint8_t b[16]);
VELL_EXPORT int vell_poly1305_power_on_self_test(void);

/* ChaCha20-Poly1305 AEAD (RFC 8439 section 2.8), all 12 nonce bytes used. Encryption writes
 * the ciphertext then the 16-byte tag and returns n + 16. Decryption returns m - 16, or -1
 * (nothing written) when m < 16 or the tag does not match. The in-place forms need room for
 * n + 16 bytes. */
VELL_EXPORT int64_t vell_chachapoly_encrypt(const uint8_t key[32], const uint8_t nonce[12],
                                            const uint8_t* ad, size_t ad_length,
                                            const uint8_t* plaintext, size_t n, uint8_t* out);
VELL_EXPORT int64_t vell_chachapoly_decrypt(const uint8_t key[32], const uint8_t nonce[12],
                                            const uint8_t* ad, size_t ad_length, const uint8_t* in,
                                            size_t m, uint8_t* out);
VELL_EXPORT int64_t vell_chachapoly_encrypt_inplace(const uint8_t key[32], const uint8_t nonce[12],
                                                    const uint8_t* ad, size_t ad_length,
                                                    uint8_t* buffer, size_t n);
VELL_EXPORT int64_t vell_chachapoly_decrypt_inplace(const uint8_t key[32], const uint8_t nonce[12],
                                                    const uint8_t* ad, size_t ad_length,
                                                    uint8_t* buffer, size_t m);

/* SHA-256 (FIPS 180-4). Reset a context before using it again after finish. */
VELL_EXPORT void vell_sha256_reset(vell_sha256_ctx* ctx);
VELL_EXPORT void vell_sha256_update(vell_sha256_ctx* ctx, const uint8_t* data, size_t length);
VELL_EXPORT void vell_sha256_finish(vell_sha256_ctx* ctx, uint8_t digest[32]);
VELL_EXPORT void vell_sha256_hash(uint8_t digest[32], const uint8_t* data, size_t length);

/* HMAC-SHA256 (RFC 2104). */
VELL_EXPORT void vell_hmac_sha256(const uint8_t* key, size_t key_length, const uint8_t* data,
                                  size_t length, uint8_t out[32]);
VELL_EXPORT void vell_hmac_sha256_2(const uint8_t* key, size_t key_length, const uint8_t* data1,
                                    size_t length1, const uint8_t* data2, size_t length2,
                                    uint8_t out[32]);

/* HKDF-SHA256 (RFC 5869). A null or empty salt means 32 zero bytes. Output lengths above
 * VELL_HKDF_SHA256_MAX_OUTPUT (255 * 32) are refused: -1 and nothing written; else 0. */
#define VELL_HKDF_SHA256_MAX_OUTPUT 8160
VELL_EXPORT void vell_hkdf_sha256_extract(const uint8_t* salt, size_t salt_length,
                                          const uint8_t* ikm, size_t ikm_length, uint8_t prk[32]);
VELL_EXPORT int vell_hkdf_sha256_expand(const uint8_t prk[32], const uint8_t* info,
                                        size_t info_length, uint8_t* out, size_t out_length);
VELL_EXPORT int vell_hkdf_sha256(const uint8_t* salt, size_t salt_length, const uint8_t* ikm,
                                 size_t ikm_length, const uint8_t* info, size_t info_length,
                                 uint8_t* out, size_t out_length);

/* The HKDF of the Noise Protocol Framework. out1 may be the chaining key's own buffer. */
VELL_EXPORT void vell_noise_hkdf_2(const uint8_t chaining_key[32], const uint8_t* ikm,
                                   size_t ikm_length, uint8_t out1[32], uint8_t out2[32]);
VELL_EXPORT void vell_noise_hkdf_3(const uint8_t chaining_key[32], const uint8_t* ikm,
                                   size_t ikm_length, uint8_t out1[32], uint8_t out2[32],
                                   uint8_t out3[32]);

/* BLAKE2s-256 (RFC 7693), unkeyed. */
VELL_EXPORT void vell_blake2s_reset(vell_blake2s_ctx* ctx);
VELL_EXPORT void vell_blake2s_update(vell_blake2s_ctx* ctx, const uint8_t* data, size_t length);
VELL_EXPORT void vell_blake2s_finish(vell_blake2s_ctx* ctx, uint8_t digest[32]);

#ifdef __cplusplus
}
#endif

#endif /* VELL_CRYPTO_H */
