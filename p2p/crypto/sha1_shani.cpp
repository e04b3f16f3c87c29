// SHA-1 compression with the SHA extensions: four rounds per sha1rnds4, the message schedule
// by sha1msg1/msg2 and an XOR in four rotating registers, E carried by sha1nexte.
#include <immintrin.h>

#include "p2p/crypto/sha1.h"

namespace libvell::crypto {

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(uint32_t state[5],
                                                                   const uint8_t* data,
                                                                   size_t blocks) {
    // Reverses the 16 bytes, so that the block's first big-endian word lands in the top lane.
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    while (blocks-- > 0) {
        const __m128i abcd_save = abcd;
        const __m128i e_save = e0;
        __m128i e1 = _mm_setzero_si128();
        __m128i m[4];
#pragma GCC unroll 20
        for (int g = 0; g < 20; ++g) {
            if (g < 4)
                m[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byte_swap);
            __m128i& e = (g & 1) ? e1 : e0;
            __m128i& e_next = (g & 1) ? e0 : e1;
            if (g == 0)
                e = _mm_add_epi32(e, m[0]);
            else
                e = _mm_sha1nexte_epu32(e, m[g & 3]);
            e_next = abcd;
            if (g >= 3 && g <= 18) m[(g + 1) & 3] = _mm_sha1msg2_epu32(m[(g + 1) & 3], m[g & 3]);
            switch (g / 5) {  // the round function is an immediate operand
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
                    break;
            }
            if (g >= 1 && g <= 16) m[(g + 3) & 3] = _mm_sha1msg1_epu32(m[(g + 3) & 3], m[g & 3]);
            if (g >= 2 && g <= 17) m[(g + 2) & 3] = _mm_xor_si128(m[(g + 2) & 3], m[g & 3]);
        }
        // The last group left the next E's source in e0.
        e0 = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        data += 64;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

}  // namespace libvell::crypto
