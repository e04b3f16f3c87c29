/*
 * Computes SHA-256 behind a C interface over a context the caller owns. The order is reset, any
 * number of updates, then finish, which wipes the context, so it needs another reset before reuse.
 * Update and finish both send whole blocks through a dispatcher that selects the SHA extensions or
 * the portable code; the eight state words carry the result from block to block.
 */
#include "p2p/crypto/sha256.h"

#include <cstring>

#include "p2p/crypto/cpu_features.h"
#include "p2p/crypto/load_store.h"
#include "p2p/crypto/wipe.h"
#include "vell/vell_crypto.h"

namespace libvell::crypto {

const uint32_t kSha256RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks) {
    uint32_t w[64];
    while (blocks-- > 0) {
        for (int i = 0; i < 16; ++i) w[i] = load32_be(data + 4 * i);
        // Each further word depends on those 2, 7, 15 and 16 places back, so the expansion must
        // run upwards: w[16] uses w[14], w[9], w[1] and w[0].
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t S1 = rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25);
            // Here ch picks f or g by the bits of e, and maj below is the majority of a, b and c.
            const uint32_t ch = (e & f) ^ (~e & g);
            const uint32_t t1 = h + S1 + ch + kSha256RoundConstants[i] + w[i];
            const uint32_t S0 = rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22);
            const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            const uint32_t t2 = S0 + maj;
            // The variables shift from h down to a, so each is read before it is overwritten; t1
            // and t2 were taken from the old values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
        data += 64;
    }
    // The schedule starts with the message words themselves, so secret input would otherwise
    // remain on the stack.
    wipe(w, sizeof w);
}

void sha256_blocks(uint32_t state[8], const uint8_t* data, size_t blocks) {
    if (cpu_features().sha_ni)
        sha256_blocks_shani(state, data, blocks);
    else
        sha256_blocks_portable(state, data, blocks);
}

}  // namespace libvell::crypto

using namespace libvell::crypto;

// The buffer is left as it is, because a count of zero marks its contents as unused.
extern "C" void vell_sha256_reset(vell_sha256_ctx* ctx) {
    static const uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->state, kInit, sizeof kInit);
    ctx->bit_length = 0;
    ctx->buffered = 0;
}

// Keeps fewer than 64 bytes buffered on return, a condition that finish depends on. Input may be
// split anywhere without changing the digest.
extern "C" void vell_sha256_update(vell_sha256_ctx* ctx, const uint8_t* data, size_t length) {
    if (length == 0) return;  // data may be null
    ctx->bit_length += uint64_t(length) * 8;
    if (ctx->buffered > 0) {
        size_t take = 64 - ctx->buffered;
        if (take > length) take = length;
        std::memcpy(ctx->buffer + ctx->buffered, data, take);
        // The sum is at most 64, so the narrowing cast loses nothing.
        ctx->buffered = uint8_t(ctx->buffered + take);
        data += take;
        length -= take;
        if (ctx->buffered < 64) return;
        sha256_blocks(ctx->state, ctx->buffer, 1);
        ctx->buffered = 0;
    }
    if (length >= 64) {
        sha256_blocks(ctx->state, data, length / 64);
        data += length & ~size_t(63);
        length &= 63;
    }
    // With no tail left, buffered is already 0 here and the copy can be skipped.
    if (length > 0) {
        std::memcpy(ctx->buffer, data, length);
        ctx->buffered = uint8_t(length);
    }
}

// Appends 0x80, zeros and the 64-bit big-endian bit count. With 60 bytes buffered the marker makes
// n 61, so that block is zero-filled and compressed, and a second one carries the count. With 55
// bytes everything fits in one block.
extern "C" void vell_sha256_finish(vell_sha256_ctx* ctx, uint8_t digest[32]) {
    const uint64_t bits = ctx->bit_length;
    size_t n = ctx->buffered;
    ctx->buffer[n++] = 0x80;
    if (n > 56) {
        std::memset(ctx->buffer + n, 0, 64 - n);
        sha256_blocks(ctx->state, ctx->buffer, 1);
        n = 0;
    }
    std::memset(ctx->buffer + n, 0, 56 - n);
    store64_be(ctx->buffer + 56, bits);
    sha256_blocks(ctx->state, ctx->buffer, 1);
    for (int i = 0; i < 8; ++i) store32_be(digest + 4 * i, ctx->state[i]);
    // The context still holds message bytes and the final state, so it is cleared once the digest
    // has been written out.
    wipe(ctx, sizeof *ctx);
}

extern "C" void vell_sha256_hash(uint8_t digest[32], const uint8_t* data, size_t length) {
    vell_sha256_ctx ctx;
    vell_sha256_reset(&ctx);
    vell_sha256_update(&ctx, data, length);
    vell_sha256_finish(&ctx, digest);
}
