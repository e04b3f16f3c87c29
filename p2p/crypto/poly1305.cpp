// Poly1305 (RFC 8439 section 2.5) with three limbs of 44, 44 and 42 bits and 128-bit products.
#include "vell/vell_crypto.h"

#include <cstring>

#include "p2p/crypto/cpu_features.h"
#include "p2p/crypto/load_store.h"
#include "p2p/crypto/poly1305_avx2.h"
#include "p2p/crypto/wipe.h"

namespace {

using u128 = unsigned __int128;
using libvell::crypto::load64_le;
using libvell::crypto::store64_le;
// The limbs hold 44 + 44 + 42 = 130 bits, so a carry out of the top limb has weight 2^130, which
// is 5 modulo 2^130 - 5.
constexpr uint64_t kMask44 = 0xfffffffffff;
constexpr uint64_t kMask42 = 0x3ffffffffff;

// Absorbs whole 16-byte blocks: each is added to h, and the sum is multiplied by r. The vector
// code takes multiples of 128 bytes and this loop does the rest: 288 bytes split into 256 and 32.
// h[1] can leave with a small excess over 44 bits, which finish and the vector code carry out
// first.
void blocks(vell_poly1305_ctx* ctx, const uint8_t* m, size_t bytes) {
    // Long runs of full blocks go four at a time when the processor allows it.
    if (bytes >= 256 && !ctx->final_block && libvell::crypto::cpu_features().avx2) {
        size_t done = libvell::crypto::poly1305_blocks_avx2(ctx->h, ctx->r, m, bytes);
        m += done;
        bytes -= done;
    }
    // Every full block gets an extra bit at 2^128, which is bit 40 of the limb starting at 88. A
    // padded last block already carries its 1 byte, so it gets none.
    const uint64_t hibit = ctx->final_block ? 0 : (uint64_t(1) << 40);
    const uint64_t r0 = ctx->r[0], r1 = ctx->r[1], r2 = ctx->r[2];
    // Limbs 1 and 2 multiply to weight 2^(44+88) = 2^132, or 4 * 2^130, which folds back as 4 * 5
    // = 20.
    const uint64_t s1 = r1 * (5 << 2), s2 = r2 * (5 << 2);
    uint64_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2];
    while (bytes >= 16) {
        const uint64_t t0 = load64_le(m), t1 = load64_le(m + 8);
        h0 += t0 & kMask44;
        h1 += ((t0 >> 44) | (t1 << 20)) & kMask44;
        h2 += (((t1 >> 24)) & kMask42) | hibit;
        u128 d0 = (u128)h0 * r0 + (u128)h1 * s2 + (u128)h2 * s1;
        u128 d1 = (u128)h0 * r1 + (u128)h1 * r0 + (u128)h2 * s2;
        u128 d2 = (u128)h0 * r2 + (u128)h1 * r1 + (u128)h2 * r0;
        uint64_t c = uint64_t(d0 >> 44);
        h0 = uint64_t(d0) & kMask44;
        d1 += c;
        c = uint64_t(d1 >> 44);
        h1 = uint64_t(d1) & kMask44;
        d2 += c;
        c = uint64_t(d2 >> 42);
        h2 = uint64_t(d2) & kMask42;
        // What overflows the top limb returns to the bottom one times 5.
        h0 += c * 5;
        c = h0 >> 44;
        h0 &= kMask44;
        h1 += c;
        m += 16;
        bytes -= 16;
    }
    ctx->h[0] = h0;
    ctx->h[1] = h1;
    ctx->h[2] = h2;
}

// The 131-byte message and tag of the NaCl Poly1305 test (crypto_onetimeauth/poly1305).
const uint8_t kSelfTestKey[32] = {0xee, 0xa6, 0xa7, 0x25, 0x1c, 0x1e, 0x72, 0x91, 0x6d, 0x11, 0xc2,
                                  0xcb, 0x21, 0x4d, 0x3c, 0x25, 0x25, 0x39, 0x12, 0x1d, 0x8e, 0x23,
                                  0x4e, 0x65, 0x2d, 0x65, 0x1f, 0xa4, 0xc8, 0xcf, 0xf8, 0x80};
const uint8_t kSelfTestMessage[131] = {
    0x8e, 0x99, 0x3b, 0x9f, 0x48, 0x68, 0x12, 0x73, 0xc2, 0x96, 0x50, 0xba, 0x32, 0xfc, 0x76,
    0xce, 0x48, 0x33, 0x2e, 0xa7, 0x16, 0x4d, 0x96, 0xa4, 0x47, 0x6f, 0xb8, 0xc5, 0x31, 0xa1,
    0x18, 0x6a, 0xc0, 0xdf, 0xc1, 0x7c, 0x98, 0xdc, 0xe8, 0x7b, 0x4d, 0xa7, 0xf0, 0x11, 0xec,
    0x48, 0xc9, 0x72, 0x71, 0xd2, 0xc2, 0x0f, 0x9b, 0x92, 0x8f, 0xe2, 0x27, 0x0d, 0x6f, 0xb8,
    0x63, 0xd5, 0x17, 0x38, 0xb4, 0x8e, 0xee, 0xe3, 0x14, 0xa7, 0xcc, 0x8a, 0xb9, 0x32, 0x16,
    0x45, 0x48, 0xe5, 0x26, 0xae, 0x90, 0x22, 0x43, 0x68, 0x51, 0x7a, 0xcf, 0xea, 0xbd, 0x6b,
    0xb3, 0x73, 0x2b, 0xc0, 0xe9, 0xda, 0x99, 0x83, 0x2b, 0x61, 0xca, 0x01, 0xb6, 0xde, 0x56,
    0x24, 0x4a, 0x9e, 0x88, 0xd5, 0xf9, 0xb3, 0x79, 0x73, 0xf6, 0x22, 0xa4, 0x3d, 0x14, 0xa6,
    0x59, 0x9b, 0x1f, 0x65, 0x4c, 0xb4, 0x5a, 0x74, 0xe3, 0x55, 0xa5};
const uint8_t kSelfTestTag[16] = {0xf3, 0xff, 0xc7, 0x70, 0x3f, 0x94, 0x00, 0xe5,
                                  0x2a, 0x7d, 0xfb, 0x4b, 0x3d, 0x33, 0x05, 0xd9};

}  // namespace

// Splits the first key half into the limbs of r, with masks that also clear the bits Poly1305
// requires to be zero; the second half is kept as the pad added at the end. A key must serve only
// one message.
extern "C" void vell_poly1305_init(vell_poly1305_ctx* ctx, const uint8_t key[32]) {
    const uint64_t t0 = load64_le(key), t1 = load64_le(key + 8);
    ctx->r[0] = t0 & 0xffc0fffffff;
    ctx->r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
    ctx->r[2] = (t1 >> 24) & 0x00ffffffc0f;
    ctx->h[0] = ctx->h[1] = ctx->h[2] = 0;
    ctx->pad[0] = load64_le(key + 16);
    ctx->pad[1] = load64_le(key + 24);
    ctx->leftover = 0;
    ctx->final_block = 0;
}

// Keeps fewer than 16 bytes in the buffer between calls, so the way the input is cut does not
// change the tag. With 10 bytes held and 40 arriving, 6 complete a block, 32 go straight to
// blocks() and 2 are kept.
extern "C" void vell_poly1305_update(vell_poly1305_ctx* ctx, const uint8_t* m, size_t bytes) {
    if (ctx->leftover > 0) {
        size_t want = 16 - ctx->leftover;
        if (want > bytes) want = bytes;
        if (want > 0) std::memcpy(ctx->buffer + ctx->leftover, m, want);
        bytes -= want;
        m += want;
        ctx->leftover += want;
        // Still short of a block, so everything has been buffered; this also covers an empty
        // update.
        if (ctx->leftover < 16) return;
        blocks(ctx, ctx->buffer, 16);
        ctx->leftover = 0;
    }
    if (bytes >= 16) {
        size_t full = bytes & ~size_t(15);
        blocks(ctx, m, full);
        m += full;
        bytes -= full;
    }
    if (bytes > 0) {
        std::memcpy(ctx->buffer, m, bytes);
        ctx->leftover = bytes;
    }
}

extern "C" void vell_poly1305_finish(vell_poly1305_ctx* ctx, uint8_t tag[16]) {
    if (ctx->leftover > 0) {
        size_t i = ctx->leftover;
        // A 3-byte tail becomes those bytes, a 1 and twelve zeros. The 1 marks the length, so a
        // tail and the same tail with zeros appended give different tags.
        ctx->buffer[i++] = 1;
        for (; i < 16; ++i) ctx->buffer[i] = 0;
        ctx->final_block = 1;
        blocks(ctx, ctx->buffer, 16);
    }
    uint64_t h0 = ctx->h[0], h1 = ctx->h[1], h2 = ctx->h[2], c;
    // Two carry passes, because folding the top carry into h0 can ripple upwards again.
    c = h1 >> 44;
    h1 &= kMask44;
    h2 += c;
    c = h2 >> 42;
    h2 &= kMask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;
    c = h1 >> 44;
    h1 &= kMask44;
    h2 += c;
    c = h2 >> 42;
    h2 &= kMask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;

    // g = h + 5 - 2^130; keep g when it did not borrow, in constant time.
    uint64_t g0 = h0 + 5;
    c = g0 >> 44;
    g0 &= kMask44;
    uint64_t g1 = h1 + c;
    c = g1 >> 44;
    g1 &= kMask44;
    uint64_t g2 = h2 + c - (uint64_t(1) << 42);
    // If the subtraction borrowed, the top bit of g2 is set and c becomes 0, which keeps h;
    // otherwise c is all ones and selects g. No branch depends on the secret value.
    c = (g2 >> 63) - 1;
    g0 &= c;
    g1 &= c;
    g2 &= c;
    c = ~c;
    h0 = (h0 & c) | g0;
    h1 = (h1 & c) | g1;
    h2 = (h2 & c) | g2;

    // Adds the pad modulo 2^128; the shift of h2 by 24 in the last store drops whatever lies above
    // bit 127.
    const uint64_t t0 = ctx->pad[0], t1 = ctx->pad[1];
    h0 += t0 & kMask44;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += (((t0 >> 44) | (t1 << 20)) & kMask44) + c;
    c = h1 >> 44;
    h1 &= kMask44;
    h2 += ((t1 >> 24) & kMask42) + c;
    h2 &= kMask42;

    store64_le(tag, h0 | (h1 << 44));
    store64_le(tag + 8, (h1 >> 20) | (h2 << 24));
    libvell::crypto::wipe(ctx, sizeof *ctx);
}

extern "C" void vell_poly1305_auth(uint8_t tag[16], const uint8_t* m, size_t bytes,
                                   const uint8_t key[32]) {
    vell_poly1305_ctx ctx;
    vell_poly1305_init(&ctx, key);
    vell_poly1305_update(&ctx, m, bytes);
    vell_poly1305_finish(&ctx, tag);
}

// Returns 1 when the tags match and 0 otherwise. All 16 bytes are always read, so the time does
// not show where they differ. With diff 0 the subtraction wraps to 0xffffffff and bit 8 is set;
// for 1 to 255 the result stays below 256 and gives 0.
extern "C" int vell_poly1305_verify(const uint8_t a[16], const uint8_t b[16]) {
    unsigned diff = 0;
    for (int i = 0; i < 16; ++i) diff |= unsigned(a[i] ^ b[i]);
    return int((diff - 1) >> 8) & 1;
}

// Returns 1 on a match. The 131 bytes exercise eight full blocks and a padded 3-byte tail, all in
// the scalar loop.
extern "C" int vell_poly1305_power_on_self_test(void) {
    uint8_t tag[16];
    vell_poly1305_auth(tag, kSelfTestMessage, sizeof kSelfTestMessage, kSelfTestKey);
    return vell_poly1305_verify(tag, kSelfTestTag);
}
