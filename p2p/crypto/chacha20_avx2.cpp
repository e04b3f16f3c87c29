// Eight ChaCha20 blocks at once in 256-bit registers: lane j of register i holds word i of
// block j; after the rounds an 8x8 transpose turns lanes back into blocks.
#include "p2p/crypto/chacha20.h"

#include <immintrin.h>

#include "p2p/crypto/cpu_features.h"

namespace libvell::crypto {

namespace {

// AVX2 has no rotate instruction, so two shifts are combined. n must lie between 1 and 31 for the
// result to be a true rotation.
__attribute__((target("avx2"))) inline __m256i rotl(__m256i v, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

// With AVX-512VL every rotation is one instruction and 32 registers hold the whole state.
#define VELL_ROT16_AVX2(v) _mm256_shuffle_epi8(v, rot16)
// Rotation by a whole number of bytes is a single byte shuffle, cheaper than two shifts and an OR.
// It relies on a local named rot8 where the macro is used. In each word, 0x11223344 becomes
// 0x22334411: the top byte moves to the bottom and the others go up one place.
#define VELL_ROT8_AVX2(v) _mm256_shuffle_epi8(v, rot8)
// 12 and 7 are not multiples of 8, so a byte shuffle can't do them and the shift version is
// needed.
#define VELL_ROT12_AVX2(v) rotl(v, 12)
#define VELL_ROT7_AVX2(v) rotl(v, 7)
// These ignore the shuffle masks, which is why the kernel casts rot16 and rot8 to void: in this
// variant they would otherwise be unused variables.
#define VELL_ROT16_VL(v) _mm256_rol_epi32(v, 16)
#define VELL_ROT8_VL(v) _mm256_rol_epi32(v, 8)
#define VELL_ROT12_VL(v) _mm256_rol_epi32(v, 12)
#define VELL_ROT7_VL(v) _mm256_rol_epi32(v, 7)

// One use runs the same quarter round in all eight blocks, since 32-bit lanes never mix here. ISA
// is pasted onto the rotation names, so it must be the bare token AVX2 or VL.
#define VELL_QR8(a, b, c, d, ISA)                 \
    a = _mm256_add_epi32(a, b);                   \
    d = VELL_ROT16_##ISA(_mm256_xor_si256(d, a)); \
    c = _mm256_add_epi32(c, d);                   \
    b = VELL_ROT12_##ISA(_mm256_xor_si256(b, c)); \
    a = _mm256_add_epi32(a, b);                   \
    d = VELL_ROT8_##ISA(_mm256_xor_si256(d, a));  \
    c = _mm256_add_epi32(c, d);                   \
    b = VELL_ROT7_##ISA(_mm256_xor_si256(b, c))

// Transposes x[0..7] (word-major) into eight half-blocks of 32 bytes and XORs them into place.
__attribute__((target("avx2"))) inline void store_half(const __m256i x[8], const uint8_t* in,
                                                       uint8_t* out) {
    // Unpacking works inside each 128-bit half. t0 holds words 0 and 1 of blocks 0 and 1 in its
    // low half and of blocks 4 and 5 in its high half; t1 holds the same words of blocks 2, 3, 6
    // and 7.
    __m256i t0 = _mm256_unpacklo_epi32(x[0], x[1]), t1 = _mm256_unpackhi_epi32(x[0], x[1]);
    __m256i t2 = _mm256_unpacklo_epi32(x[2], x[3]), t3 = _mm256_unpackhi_epi32(x[2], x[3]);
    __m256i t4 = _mm256_unpacklo_epi32(x[4], x[5]), t5 = _mm256_unpackhi_epi32(x[4], x[5]);
    __m256i t6 = _mm256_unpacklo_epi32(x[6], x[7]), t7 = _mm256_unpackhi_epi32(x[6], x[7]);
    // Joining 64-bit pairs completes four words per block: u0 has words 0 to 3 of block 0 in the
    // low half and of block 4 in the high half, u1 those of blocks 1 and 5, and so on up to u3
    // with blocks 3 and 7.
    __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    // u4 to u7 hold words 4 to 7 in the same block order, so that u0 pairs with u4, u1 with u5.
    __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves and gives blocks 0 to 3; 0x31 joins the high halves and gives
    // blocks 4 to 7. The entry at index 5, for example, takes the high halves of u1 and u5: words
    // 0 to 7 of block 5.
    const __m256i blocks[8] = {
        _mm256_permute2x128_si256(u0, u4, 0x20), _mm256_permute2x128_si256(u1, u5, 0x20),
        _mm256_permute2x128_si256(u2, u6, 0x20), _mm256_permute2x128_si256(u3, u7, 0x20),
        _mm256_permute2x128_si256(u0, u4, 0x31), _mm256_permute2x128_si256(u1, u5, 0x31),
        _mm256_permute2x128_si256(u2, u6, 0x31), _mm256_permute2x128_si256(u3, u7, 0x31),
    };
    // The stride is 64 although 32 bytes are written, because the other half of each block comes
    // from a second call with both pointers 32 bytes further on.
    for (int j = 0; j < 8; ++j) {
        // The unaligned forms allow any buffer address. Each piece is loaded before its place is
        // written, so in and out may be the same buffer.
        __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 64 * j));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 64 * j),
                            _mm256_xor_si256(m, blocks[j]));
    }
}

}  // namespace

// Lane j runs with counter state[12] + j, and a sum below state[12] shows that it wrapped. From
// 0xFFFFFFFE, lanes 0 and 1 stay below the wrap and lanes 2 to 7 get 0 to 5, with the high word
// one larger in Bits64 mode only. The final addition must use these per-lane counters for words 12
// and 13, not the broadcast state. Afterwards the state moves by 8, with the same carry test. Of
// 1100 bytes, 1024 are processed and returned as done; the caller handles the other 76.
#define VELL_CHACHA_KERNEL(NAME, TARGET, ISA)                                                      \
    __attribute__((target(TARGET))) size_t NAME(uint32_t state[16], const uint8_t* in,             \
                                                uint8_t* out, size_t length,                       \
                                                ChaChaCounter counter) {                           \
        const __m256i rot16 =                                                                      \
            _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14,  \
                            9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);                                 \
        const __m256i rot8 =                                                                       \
            _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15,  \
                            10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3);                                 \
        (void)rot16;                                                                               \
        (void)rot8;                                                                                \
        size_t done = 0;                                                                           \
        while (length - done >= 512) {                                                             \
            alignas(32) uint32_t lo[8], hi[8];                                                     \
            for (uint32_t j = 0; j < 8; ++j) {                                                     \
                lo[j] = state[12] + j;                                                             \
                hi[j] =                                                                            \
                    state[13] + ((counter == ChaChaCounter::Bits64 && lo[j] < state[12]) ? 1 : 0); \
            }                                                                                      \
            __m256i x[16];                                                                         \
            for (int i = 0; i < 16; ++i) x[i] = _mm256_set1_epi32(static_cast<int>(state[i]));     \
            x[12] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));                       \
            x[13] = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));                       \
            for (int r = 0; r < 10; ++r) {                                                         \
                VELL_QR8(x[0], x[4], x[8], x[12], ISA);                                            \
                VELL_QR8(x[1], x[5], x[9], x[13], ISA);                                            \
                VELL_QR8(x[2], x[6], x[10], x[14], ISA);                                           \
                VELL_QR8(x[3], x[7], x[11], x[15], ISA);                                           \
                VELL_QR8(x[0], x[5], x[10], x[15], ISA);                                           \
                VELL_QR8(x[1], x[6], x[11], x[12], ISA);                                           \
                VELL_QR8(x[2], x[7], x[8], x[13], ISA);                                            \
                VELL_QR8(x[3], x[4], x[9], x[14], ISA);                                            \
            }                                                                                      \
            /* the input words come back from memory: keeping them would spill the state */        \
            for (int i = 0; i < 16; ++i)                                                           \
                if (i != 12 && i != 13)                                                            \
                    x[i] = _mm256_add_epi32(x[i], _mm256_set1_epi32(static_cast<int>(state[i])));  \
            x[12] =                                                                                \
                _mm256_add_epi32(x[12], _mm256_load_si256(reinterpret_cast<const __m256i*>(lo)));  \
            x[13] =                                                                                \
                _mm256_add_epi32(x[13], _mm256_load_si256(reinterpret_cast<const __m256i*>(hi)));  \
            store_half(x, in + done, out + done);                                                  \
            store_half(x + 8, in + done + 32, out + done + 32);                                    \
                                                                                                   \
            uint32_t before = state[12];                                                           \
            state[12] += 8;                                                                        \
            if (state[12] < before && counter == ChaChaCounter::Bits64) ++state[13];               \
            done += 512;                                                                           \
        }                                                                                          \
        return done;                                                                               \
    }

// The target attribute lets each kernel use its instructions whatever flags the rest is built
// with, so nothing stops a call on a processor that lacks them, where it would fault. Callers must
// test the CPU features first, as chacha20_xor does. Both kernels give the same bytes and differ
// only in how they rotate.
VELL_CHACHA_KERNEL(chacha20_xor_avx2, "avx2", AVX2)
VELL_CHACHA_KERNEL(chacha20_xor_avx512vl, "avx2,avx512f,avx512vl", VL)

}  // namespace libvell::crypto
