// Sixteen ChaCha20 blocks at once in 512-bit registers: lane j of register i holds word i of
// block j. After the rounds, two 32/64-bit unpack stages and two 128-bit lane shuffles turn
// the sixteen word registers into sixteen blocks.
// GCC 12 warns inside its own _mm512_rol_epi32 (an "undefined" pass-through operand).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "p2p/crypto/chacha20.h"

namespace libvell::crypto {
namespace {

#define VELL_QR16(a, b, c, d)                         \
    a = _mm512_add_epi32(a, b);                       \
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16); \
    c = _mm512_add_epi32(c, d);                       \
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12); \
    a = _mm512_add_epi32(a, b);                       \
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);  \
    c = _mm512_add_epi32(c, d);                       \
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7)

// Words q*4 .. q*4+3 of every block: r[m] holds, in its 128-bit lane k, those four words of
// block 4k + m.
__attribute__((target("avx512f"))) inline void quarter(const __m512i* x, __m512i r[4]) {
    const __m512i t0 = _mm512_unpacklo_epi32(x[0], x[1]), t1 = _mm512_unpackhi_epi32(x[0], x[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(x[2], x[3]), t3 = _mm512_unpackhi_epi32(x[2], x[3]);
    r[0] = _mm512_unpacklo_epi64(t0, t2);
    r[1] = _mm512_unpackhi_epi64(t0, t2);
    r[2] = _mm512_unpacklo_epi64(t1, t3);
    r[3] = _mm512_unpackhi_epi64(t1, t3);
}

__attribute__((target("avx512f"))) inline void xor_block(const uint8_t* in, uint8_t* out,
                                                         __m512i block) {
    _mm512_storeu_si512(out, _mm512_xor_si512(_mm512_loadu_si512(in), block));
}

}  // namespace

__attribute__((target("avx512f"))) size_t chacha20_xor_avx512(uint32_t state[16], const uint8_t* in,
                                                              uint8_t* out, size_t length,
                                                              ChaChaCounter counter) {
    size_t done = 0;
    while (length - done >= 1024) {
        // The input words are broadcast again from memory after the rounds rather than kept:
        // the sixteen state registers and the temporaries need every register there is.
        alignas(64) uint32_t lo[16], hi[16];
        for (uint32_t j = 0; j < 16; ++j) {
            lo[j] = state[12] + j;
            hi[j] = state[13] + ((counter == ChaChaCounter::Bits64 && lo[j] < state[12]) ? 1 : 0);
        }
        __m512i x[16];
        for (int i = 0; i < 16; ++i) x[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
        x[12] = _mm512_load_si512(lo);
        x[13] = _mm512_load_si512(hi);
        for (int r = 0; r < 10; ++r) {
            VELL_QR16(x[0], x[4], x[8], x[12]);
            VELL_QR16(x[1], x[5], x[9], x[13]);
            VELL_QR16(x[2], x[6], x[10], x[14]);
            VELL_QR16(x[3], x[7], x[11], x[15]);
            VELL_QR16(x[0], x[5], x[10], x[15]);
            VELL_QR16(x[1], x[6], x[11], x[12]);
            VELL_QR16(x[2], x[7], x[8], x[13]);
            VELL_QR16(x[3], x[4], x[9], x[14]);
        }
        for (int i = 0; i < 16; ++i)
            if (i != 12 && i != 13)
                x[i] = _mm512_add_epi32(x[i], _mm512_set1_epi32(static_cast<int>(state[i])));
        x[12] = _mm512_add_epi32(x[12], _mm512_load_si512(lo));
        x[13] = _mm512_add_epi32(x[13], _mm512_load_si512(hi));

        __m512i u[4], v[4], w[4], z[4];
        quarter(x, u);
        quarter(x + 4, v);
        quarter(x + 8, w);
        quarter(x + 12, z);
        for (int m = 0; m < 4; ++m) {
            const __m512i a = _mm512_shuffle_i32x4(u[m], v[m], 0x44),
                          b = _mm512_shuffle_i32x4(u[m], v[m], 0xEE);
            const __m512i c = _mm512_shuffle_i32x4(w[m], z[m], 0x44),
                          d = _mm512_shuffle_i32x4(w[m], z[m], 0xEE);
            const size_t base = done + 64 * size_t(m);
            xor_block(in + base, out + base, _mm512_shuffle_i32x4(a, c, 0x88));  // block m
            xor_block(in + base + 256, out + base + 256,
                      _mm512_shuffle_i32x4(a, c, 0xDD));  // block 4 + m
            xor_block(in + base + 512, out + base + 512,
                      _mm512_shuffle_i32x4(b, d, 0x88));  // block 8 + m
            xor_block(in + base + 768, out + base + 768,
                      _mm512_shuffle_i32x4(b, d, 0xDD));  // block 12 + m
        }

        const uint32_t before = state[12];
        state[12] += 16;
        if (state[12] < before && counter == ChaChaCounter::Bits64) ++state[13];
        done += 1024;
    }
    return done;
}

}  // namespace libvell::crypto
