// Four Poly1305 blocks per step: four lanes each run Horner's rule with r^4 over every fourth
// block; at the end lane j is multiplied by the power of r that its blocks still lack and the
// lanes are summed. Limbs are 26 bits so that 32x32->64-bit vector products suffice.
#include "p2p/crypto/poly1305_avx2.h"

#include <immintrin.h>

#include <cstring>

#include "p2p/crypto/load_store.h"

namespace libvell::crypto {
namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask26 = (1u << 26) - 1;
constexpr uint64_t kMask44 = 0xfffffffffff;
constexpr uint64_t kMask42 = 0x3ffffffffff;

// a * b mod 2^130 - 5 in 44/44/42 limbs, partly reduced (limbs at most one carry over).
void mul44(uint64_t out[3], const uint64_t a[3], const uint64_t b[3]) {
    // The factor 20 folds weight 2^132 back below 2^130, as 4 * 5.
    const uint64_t s1 = b[1] * (5 << 2), s2 = b[2] * (5 << 2);
    u128 d0 = (u128)a[0] * b[0] + (u128)a[1] * s2 + (u128)a[2] * s1;
    u128 d1 = (u128)a[0] * b[1] + (u128)a[1] * b[0] + (u128)a[2] * s2;
    u128 d2 = (u128)a[0] * b[2] + (u128)a[1] * b[1] + (u128)a[2] * b[0];
    uint64_t c = uint64_t(d0 >> 44);
    uint64_t h0 = uint64_t(d0) & kMask44;
    d1 += c;
    c = uint64_t(d1 >> 44);
    uint64_t h1 = uint64_t(d1) & kMask44;
    d2 += c;
    c = uint64_t(d2 >> 42);
    uint64_t h2 = uint64_t(d2) & kMask42;
    h0 += c * 5;
    c = h0 >> 44;
    h0 &= kMask44;
    h1 += c;
    out[0] = h0;
    out[1] = h1;
    out[2] = h2;
}

// Brings the two lower limbs strictly within 44 bits. to26 needs that, because it ORs neighbouring
// limbs together and excess bits would collide.
void carry44(uint64_t h[3]) {
    uint64_t c = h[1] >> 44;
    h[1] &= kMask44;
    h[2] += c;
    c = h[2] >> 42;
    h[2] &= kMask42;
    h[0] += c * 5;
    c = h[0] >> 44;
    h[0] &= kMask44;
    h[1] += c;
    c = h[1] >> 44;
    h[1] &= kMask44;
    h[2] += c;
}

// Recuts the number at bits 26, 52, 78 and 104. Limb 3, for example, starts at bit 34 of a[1],
// takes the 10 bits left there and 16 more from a[2]. The top limb is not masked, so a small
// excess in a[2] survives.
void to26(uint64_t l[5], const uint64_t a[3]) {
    l[0] = a[0] & kMask26;
    l[1] = ((a[0] >> 26) | (a[1] << 18)) & kMask26;
    l[2] = (a[1] >> 8) & kMask26;
    l[3] = ((a[1] >> 34) | (a[2] << 10)) & kMask26;
    l[4] = a[2] >> 16;
}

// Limb i of four independent numbers, one in each 64-bit lane of v[i].
struct Vec5 {
    __m256i v[5];
};

// Lane-wise h * r, where s must be 5 * r. Limb products whose indices add up to 5 or more have
// weight 2^130 or above, so they use s instead: h1 * r4 lands in d0 as h1 * s4. The multiply reads
// just the low 32 bits of a lane, which leaves room for a block to have been added to h without
// carrying.
__attribute__((target("avx2"))) inline Vec5 mul(const Vec5& h, const Vec5& r, const Vec5& s) {
    const __m256i h0 = h.v[0], h1 = h.v[1], h2 = h.v[2], h3 = h.v[3], h4 = h.v[4];
#define M(a, b) _mm256_mul_epu32(a, b)
#define A(a, b) _mm256_add_epi64(a, b)
    __m256i d0 =
        A(A(A(A(M(h0, r.v[0]), M(h1, s.v[4])), M(h2, s.v[3])), M(h3, s.v[2])), M(h4, s.v[1]));
    __m256i d1 =
        A(A(A(A(M(h0, r.v[1]), M(h1, r.v[0])), M(h2, s.v[4])), M(h3, s.v[3])), M(h4, s.v[2]));
    __m256i d2 =
        A(A(A(A(M(h0, r.v[2]), M(h1, r.v[1])), M(h2, r.v[0])), M(h3, s.v[4])), M(h4, s.v[3]));
    __m256i d3 =
        A(A(A(A(M(h0, r.v[3]), M(h1, r.v[2])), M(h2, r.v[1])), M(h3, r.v[0])), M(h4, s.v[4]));
    __m256i d4 =
        A(A(A(A(M(h0, r.v[4]), M(h1, r.v[3])), M(h2, r.v[2])), M(h3, r.v[1])), M(h4, r.v[0]));
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    __m256i c;
    // Two carry chains are interleaved, 0-1-2-3-4 and 3-4-0-1, so that neighbouring instructions
    // do not wait for each other.
    c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = A(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = A(d4, c);
    c = _mm256_srli_epi64(d1, 26);
    d1 = _mm256_and_si256(d1, mask);
    d2 = A(d2, c);
    c = _mm256_srli_epi64(d4, 26);
    d4 = _mm256_and_si256(d4, mask);
    // c + 4c is the factor 5 for the carry out of the top limb.
    d0 = A(d0, A(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d2, 26);
    d2 = _mm256_and_si256(d2, mask);
    d3 = A(d3, c);
    c = _mm256_srli_epi64(d0, 26);
    d0 = _mm256_and_si256(d0, mask);
    d1 = A(d1, c);
    c = _mm256_srli_epi64(d3, 26);
    d3 = _mm256_and_si256(d3, mask);
    d4 = A(d4, c);
#undef M
#undef A
    return Vec5{{d0, d1, d2, d3, d4}};
}

// Four blocks, in lane order 0, 2, 1, 3, as 26-bit limbs with the 2^128 bit set.
__attribute__((target("avx2"))) inline Vec5 load_blocks(const uint8_t* m) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // The unpack works within 128-bit halves, which is what puts the blocks in the order 0, 2, 1,
    // 3; lo gets the low 64 bits of each block and hi the high 64.
    const __m256i lo = _mm256_unpacklo_epi64(a, b);
    const __m256i hi = _mm256_unpackhi_epi64(a, b);
    const __m256i mask = _mm256_set1_epi64x(kMask26);
    Vec5 x;
    x.v[0] = _mm256_and_si256(lo, mask);
    x.v[1] = _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask);
    // This limb straddles the two words: 12 bits come from lo and 14 from hi.
    x.v[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)),
                              mask);
    x.v[3] = _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask);
    // The top limb starts at bit 104, so 2^128 is its bit 24, just above the 24 message bits.
    x.v[4] = _mm256_or_si256(_mm256_srli_epi64(hi, 40), _mm256_set1_epi64x(1 << 24));
    return x;
}

__attribute__((target("avx2"))) inline Vec5 broadcast(const uint64_t l[5]) {
    Vec5 x;
    for (int i = 0; i < 5; ++i) x.v[i] = _mm256_set1_epi64x(int64_t(l[i]));
    return x;
}

__attribute__((target("avx2"))) inline Vec5 times5(const Vec5& r) {
    Vec5 s;
    for (int i = 0; i < 5; ++i) s.v[i] = _mm256_add_epi64(r.v[i], _mm256_slli_epi64(r.v[i], 2));
    return s;
}

}  // namespace

// Absorbs as many whole 128-byte groups as fit, updates h in place and returns the bytes consumed;
// the caller must process the rest. It works on full blocks only, since load_blocks sets the 2^128
// bit on each one. The processor must support AVX2.
__attribute__((target("avx2"))) size_t poly1305_blocks_avx2(uint64_t h[3], const uint64_t r[3],
                                                            const uint8_t* m, size_t bytes) {
    // Two accumulators of four lanes each, so that two multiplication chains overlap.
    const size_t pairs = bytes / 128;
    if (pairs == 0) return 0;
    uint64_t pw[9][3];  // pw[k] = r^k
    std::memcpy(pw[1], r, sizeof pw[1]);
    for (int k = 2; k <= 8; ++k) {
        mul44(pw[k], pw[k - 1], r);
        // The carry is needed before to26 and also keeps the input of the next mul44 small.
        carry44(pw[k]);
    }
    uint64_t l[9][5], lh[5];
    for (int k = 1; k <= 8; ++k) to26(l[k], pw[k]);
    carry44(h);
    to26(lh, h);

    const Vec5 p8 = broadcast(l[8]), s8 = times5(p8);
    Vec5 acc0 = load_blocks(m), acc1 = load_blocks(m + 64);
    // The hash so far belongs with the very first block, so it is added to lane 0 of acc0 alone;
    // _mm256_set_epi64x lists the highest lane first.
    for (int i = 0; i < 5; ++i)
        acc0.v[i] = _mm256_add_epi64(acc0.v[i], _mm256_set_epi64x(0, 0, 0, int64_t(lh[i])));
    // Each lane takes every eighth block, hence the step by r^8. With 256 bytes this runs once:
    // block 0 gains r^8 here and another r^8 below, making the r^16 that the first of 16 blocks
    // needs.
    for (size_t g = 1; g < pairs; ++g) {
        acc0 = mul(acc0, p8, s8);
        acc1 = mul(acc1, p8, s8);
        const Vec5 next0 = load_blocks(m + 128 * g), next1 = load_blocks(m + 128 * g + 64);
        for (int i = 0; i < 5; ++i) {
            acc0.v[i] = _mm256_add_epi64(acc0.v[i], next0.v[i]);
            acc1.v[i] = _mm256_add_epi64(acc1.v[i], next1.v[i]);
        }
    }
    // Lanes hold blocks 0, 2, 1, 3 of each group of four; the first accumulator's blocks still
    // lack r^8, r^6, r^7, r^5, the second's r^4, r^2, r^3, r^1.
    Vec5 last0, last1;
    for (int i = 0; i < 5; ++i) {
        // The arguments run from lane 3 down to lane 0, so lane 0 gets r^8 and lane 1 gets r^6,
        // matching the block order.
        last0.v[i] = _mm256_set_epi64x(int64_t(l[5][i]), int64_t(l[7][i]), int64_t(l[6][i]),
                                       int64_t(l[8][i]));
        last1.v[i] = _mm256_set_epi64x(int64_t(l[1][i]), int64_t(l[3][i]), int64_t(l[2][i]),
                                       int64_t(l[4][i]));
    }
    acc0 = mul(acc0, last0, times5(last0));
    acc1 = mul(acc1, last1, times5(last1));
    Vec5 acc;
    for (int i = 0; i < 5; ++i) acc.v[i] = _mm256_add_epi64(acc0.v[i], acc1.v[i]);

    uint64_t s[5];
    for (int i = 0; i < 5; ++i) {
        alignas(32) uint64_t lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc.v[i]);
        // The limbs were just reduced to about 26 bits, so adding four lanes cannot overflow 64
        // bits.
        s[i] = lane[0] + lane[1] + lane[2] + lane[3];
    }
    uint64_t c;
    c = s[0] >> 26;
    s[0] &= kMask26;
    s[1] += c;
    c = s[1] >> 26;
    s[1] &= kMask26;
    s[2] += c;
    c = s[2] >> 26;
    s[2] &= kMask26;
    s[3] += c;
    c = s[3] >> 26;
    s[3] &= kMask26;
    s[4] += c;
    c = s[4] >> 26;
    s[4] &= kMask26;
    s[0] += c * 5;
    c = s[0] >> 26;
    s[0] &= kMask26;
    s[1] += c;
    h[0] = (s[0] | (s[1] << 26)) & kMask44;
    h[1] = ((s[1] >> 18) | (s[2] << 8) | (s[3] << 34)) & kMask44;
    h[2] = (s[3] >> 10) | (s[4] << 16);
    // For 300 bytes this is 256, leaving 44 to the caller.
    return pairs * 128;
}

}  // namespace libvell::crypto
