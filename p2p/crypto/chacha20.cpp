/*
 * Encrypts and decrypts with ChaCha20 by XORing a keystream over the data, choosing at run time
 * between the portable block function and the AVX2 and AVX-512 kernels. A setup function fills the
 * sixteen state words, and chacha20_xor then hands the longest stretches to the widest kernel and
 * the rest to narrower code. The block counter inside the state is the thread between these steps:
 * each one leaves it at the next unused block. The C functions wrap the same core with the 64-bit
 * counter and need key setup and nonce setup before the first encryption.
 */
#include "p2p/crypto/chacha20.h"

#include <cstring>

#include "p2p/crypto/cpu_features.h"
#include "p2p/crypto/load_store.h"
#include "p2p/crypto/wipe.h"
#include "vell/vell_crypto.h"

namespace libvell::crypto {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32,
                                0x6b206574};  // "expand 32-byte k"
constexpr uint32_t kTau[4] = {0x61707865, 0x3120646e, 0x79622d36,
                              0x6b206574};  // "expand 16-byte k"

// Each argument is evaluated several times, so pass plain array elements without side effects.
#define VELL_QR(a, b, c, d) \
    a += b;                 \
    d = rotl32(d ^ a, 16);  \
    c += d;                 \
    b = rotl32(b ^ c, 12);  \
    a += b;                 \
    d = rotl32(d ^ a, 8);   \
    c += d;                 \
    b = rotl32(b ^ c, 7)

void advance(uint32_t state[16], ChaChaCounter counter) {
    // In Bits32 mode a wrap from 0xFFFFFFFF to 0 must leave word 13 alone, because it belongs to
    // the nonce there.
    if (++state[12] == 0 && counter == ChaChaCounter::Bits64) ++state[13];
}

}  // namespace

void chacha20_block_portable(const uint32_t in[16], uint8_t out[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = in[i];
    // Ten passes of four column and four diagonal quarter rounds make the twenty rounds.
    for (int i = 0; i < 10; ++i) {
        VELL_QR(x[0], x[4], x[8], x[12]);
        VELL_QR(x[1], x[5], x[9], x[13]);
        VELL_QR(x[2], x[6], x[10], x[14]);
        VELL_QR(x[3], x[7], x[11], x[15]);
        VELL_QR(x[0], x[5], x[10], x[15]);
        VELL_QR(x[1], x[6], x[11], x[12]);
        VELL_QR(x[2], x[7], x[8], x[13]);
        VELL_QR(x[3], x[4], x[9], x[14]);
    }
    // Adding the input back keeps the rounds from simply being run backwards to the key.
    for (int i = 0; i < 16; ++i) store32_le(out + 4 * i, x[i] + in[i]);
    wipe(x, sizeof x);
}

// Each call starts on a fresh block, so a message may be split over calls only at multiples of 64
// bytes. Two calls of 100 bytes skip the last 28 keystream bytes of the second block, unlike one
// call of 200.
void chacha20_xor(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t length,
                  ChaChaCounter counter) {
    const CpuFeatures features = cpu_features();
    // For 65,519 bytes this takes 63 groups (64,512 bytes), the next step one group of 512, and
    // the tail path the last 495.
    if (length >= 1024 && features.avx512vl) {
        size_t done = chacha20_xor_avx512(state, in, out, length, counter);
        in += done;
        out += done;
        length -= done;
    }
    if (length >= 512 && features.avx2) {
        size_t done = features.avx512vl ? chacha20_xor_avx512vl(state, in, out, length, counter)
                                        : chacha20_xor_avx2(state, in, out, length, counter);
        in += done;
        out += done;
        length -= done;
    }
    // A tail of more than two blocks (up to seven after the wide kernels; a Noise message of
    // 65,519 bytes leaves 495) costs less through one eight-block group on a copy than block by
    // block; the counter then moves by the blocks used, not the eight computed.
    if (features.avx2 && length > 128 && length < 512) {
        // The zero padding turns into bare keystream, which is why the group is wiped after use.
        uint8_t group[512] = {};
        std::memcpy(group, in, length);
        // The kernel moves these words by eight blocks, so they are saved to be counted afresh.
        const uint32_t low = state[12], high = state[13];
        if (features.avx512vl)
            chacha20_xor_avx512vl(state, group, group, sizeof group, counter);
        else
            chacha20_xor_avx2(state, group, group, sizeof group, counter);
        std::memcpy(out, group, length);
        wipe(group, sizeof group);
        state[12] = low;
        state[13] = high;
        // 200 bytes give (200 + 63) / 64 = 4 steps. Stepping through advance also keeps the carry
        // rule of the counter mode.
        for (size_t blocks = (length + 63) / 64; blocks > 0; --blocks) advance(state, counter);
        return;
    }
    uint8_t block[64];
    while (length > 0) {
        // Reached with at most 128 bytes left, or with whatever length there is when AVX2 is
        // missing.
        chacha20_block_portable(state, block);
        advance(state, counter);
        size_t n = length < 64 ? length : 64;
        for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ block[i];
        in += n;
        out += n;
        length -= n;
    }
    wipe(block, sizeof block);
}

void chacha20_ietf_setup(uint32_t state[16], const uint8_t key[32], uint32_t counter,
                         const uint8_t nonce[12]) {
    for (int i = 0; i < 4; ++i) state[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) state[4 + i] = load32_le(key + 4 * i);
    // Words 13 to 15 hold the nonce, so this state must be used with ChaChaCounter::Bits32.
    state[12] = counter;
    state[13] = load32_le(nonce);
    state[14] = load32_le(nonce + 4);
    state[15] = load32_le(nonce + 8);
}

}  // namespace libvell::crypto

using namespace libvell::crypto;

extern "C" void vell_chacha_keysetup(vell_chacha_ctx* ctx, const uint8_t* key, uint32_t key_bits) {
    const uint32_t* constants = key_bits == 256 ? kSigma : kTau;
    // A 128-bit key fills both halves of the key words. Any key_bits other than 256 takes this
    // path and reads 16 bytes.
    const uint8_t* second_half = key_bits == 256 ? key + 16 : key;
    for (int i = 0; i < 4; ++i) {
        ctx->input[i] = constants[i];
        ctx->input[4 + i] = load32_le(key + 4 * i);
        ctx->input[8 + i] = load32_le(second_half + 4 * i);
    }
}

extern "C" void vell_chacha_ivsetup(vell_chacha_ctx* ctx, const uint8_t nonce[8],
                                    const uint8_t* counter) {
    // The counter is eight little-endian bytes, NULL meaning 0. Key words stay untouched, so a new
    // nonce under the same key needs only this call.
    ctx->input[12] = counter != nullptr ? load32_le(counter) : 0;
    ctx->input[13] = counter != nullptr ? load32_le(counter + 4) : 0;
    ctx->input[14] = load32_le(nonce);
    ctx->input[15] = load32_le(nonce + 4);
}

extern "C" void vell_chacha_encrypt_bytes(vell_chacha_ctx* ctx, const uint8_t* in, uint8_t* out,
                                          uint32_t length) {
    chacha20_xor(ctx->input, in, out, length, ChaChaCounter::Bits64);
}
