// BLAKE2s-256 (RFC 7693), unkeyed.
#include <cstring>

#include "p2p/crypto/load_store.h"
#include "p2p/crypto/wipe.h"
#include "vell/vell_crypto.h"

namespace {

using namespace libvell::crypto;

// Used twice: reset copies it into the state, and compress loads it as the lower half of the
// working vector for each block.
constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Row r gives the order in which the message words enter round r. Each row is a permutation of 0
// to 15, so a round uses every word exactly once.
constexpr uint8_t kSigma[10][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
                                    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
                                    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
                                    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
                                    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
                                    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
                                    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
                                    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
                                    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};

// Expands to eight statements that work on a local array named v, so it can't be the body of an if
// without braces. The additions wrap modulo 2^32 by design.
#define VELL_G(a, b, c, d, x, y)    \
    v[a] = v[a] + v[b] + (x);       \
    v[d] = rotr32(v[d] ^ v[a], 16); \
    v[c] = v[c] + v[d];             \
    v[b] = rotr32(v[b] ^ v[c], 12); \
    v[a] = v[a] + v[b] + (y);       \
    v[d] = rotr32(v[d] ^ v[a], 8);  \
    v[c] = v[c] + v[d];             \
    v[b] = rotr32(v[b] ^ v[c], 7)

// Mixes one block into the state. The caller must have added the block's message bytes to
// byte_count beforehand, since the count is part of the input.
void compress(vell_blake2s_ctx* ctx, const uint8_t block[64], bool last) {
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = load32_le(block + 4 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = ctx->state[i];
        v[i + 8] = kIv[i];
    }
    // The 64-bit count goes in as two words. A 100-byte message is compressed with 64 for its
    // first block and 100 for its last.
    v[12] ^= uint32_t(ctx->byte_count);
    v[13] ^= uint32_t(ctx->byte_count >> 32);
    // Sets the last block apart, so a final block hashes differently from the same block in
    // mid-message.
    if (last) v[14] = ~v[14];
    for (int r = 0; r < 10; ++r) {
        const uint8_t* s = kSigma[r];
        // The first four calls mix the columns of the 4x4 matrix in v, the next four its
        // diagonals.
        VELL_G(0, 4, 8, 12, m[s[0]], m[s[1]]);
        VELL_G(1, 5, 9, 13, m[s[2]], m[s[3]]);
        VELL_G(2, 6, 10, 14, m[s[4]], m[s[5]]);
        VELL_G(3, 7, 11, 15, m[s[6]], m[s[7]]);
        VELL_G(0, 5, 10, 15, m[s[8]], m[s[9]]);
        VELL_G(1, 6, 11, 12, m[s[10]], m[s[11]]);
        VELL_G(2, 7, 8, 13, m[s[12]], m[s[13]]);
        VELL_G(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) ctx->state[i] ^= v[i] ^ v[i + 8];
    wipe(m, sizeof m);
    wipe(v, sizeof v);
}

}  // namespace

extern "C" void vell_blake2s_reset(vell_blake2s_ctx* ctx) {
    std::memcpy(ctx->state, kIv, sizeof kIv);
    // The first state word becomes 0x6A09E667 ^ 0x01010020 = 0x6B08E647.
    ctx->state[0] ^= 0x01010000u ^ 32u;  // depth 1, fanout 1, no key, 32-byte digest
    ctx->byte_count = 0;
    ctx->buffered = 0;
}

extern "C" void vell_blake2s_update(vell_blake2s_ctx* ctx, const uint8_t* data, size_t length) {
    while (length > 0) {
        // A full buffer is compressed only once more input follows: the last block must be
        // compressed by finish, with the final flag.
        if (ctx->buffered == 64) {
            ctx->byte_count += 64;
            compress(ctx, ctx->buffer, false);
            ctx->buffered = 0;
        }
        if (ctx->buffered == 0) {
            // The test is > and not >=, so at least one byte stays for the buffer and finish has a
            // last block. With 130 bytes and an empty buffer, two blocks are compressed straight
            // from data and 2 bytes are buffered; with exactly 64, all are buffered.
            while (length > 64) {
                ctx->byte_count += 64;
                compress(ctx, data, false);
                data += 64;
                length -= 64;
            }
        }
        size_t take = 64 - ctx->buffered;
        if (take > length) take = length;
        std::memcpy(ctx->buffer + ctx->buffered, data, take);
        ctx->buffered = uint8_t(ctx->buffered + take);
        data += take;
        length -= take;
    }
}

extern "C" void vell_blake2s_finish(vell_blake2s_ctx* ctx, uint8_t digest[32]) {
    // Only real bytes are counted, not the zero padding below. An empty message is thus one zero
    // block with count 0.
    ctx->byte_count += ctx->buffered;
    std::memset(ctx->buffer + ctx->buffered, 0, 64 - ctx->buffered);
    compress(ctx, ctx->buffer, true);
    for (int i = 0; i < 8; ++i) store32_le(digest + 4 * i, ctx->state[i]);
    // This clears the chaining state too, so the context needs vell_blake2s_reset before it can
    // hash again.
    wipe(ctx, sizeof *ctx);
}
