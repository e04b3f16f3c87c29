// X25519 (RFC 7748) on field elements of five 51-bit limbs with 128-bit products. The ladder
// runs the same operations for every scalar; swaps are masks.
#include "vell/vell_crypto.h"

#include <cstdint>
#include <cstring>

#include "p2p/crypto/load_store.h"
#include "p2p/crypto/wipe.h"

namespace {

using u128 = unsigned __int128;
constexpr uint64_t kMask51 = (uint64_t(1) << 51) - 1;

// Stands for v[0] + v[1]*2^51 + ... + v[4]*2^204 modulo p = 2^255 - 19. Limbs may exceed 51 bits
// between operations, so one value has several forms and only fe_to_bytes gives the unique one.
struct Fe {
    uint64_t v[5];
};

// Does not carry; the slightly larger limbs are absorbed by the next multiplication or squaring.
inline void fe_add(Fe& h, const Fe& f, const Fe& g) {
    for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// f - g + 2p keeps every limb positive for inputs below 2^52.
inline void fe_sub(Fe& h, const Fe& f, const Fe& g) {
    // The constants are the limbs of 2p, namely 2^52 - 38 here and 2^52 - 2 for the other four, so
    // the value modulo p is unchanged.
    h.v[0] = f.v[0] + 0xFFFFFFFFFFFDAull - g.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + 0xFFFFFFFFFFFFEull - g.v[i];
}

// Brings five wide column sums back to limbs of about 51 bits, carrying from low to high. The
// carry out of the top limb has weight 2^255, which equals 19 modulo p, so it returns to limb 0
// times 19. Limb 1 may end slightly above 51 bits, which the other operations tolerate.
inline void fe_carry(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    uint64_t c;
    c = uint64_t(r0 >> 51);
    h.v[0] = uint64_t(r0) & kMask51;
    r1 += c;
    c = uint64_t(r1 >> 51);
    h.v[1] = uint64_t(r1) & kMask51;
    r2 += c;
    c = uint64_t(r2 >> 51);
    h.v[2] = uint64_t(r2) & kMask51;
    r3 += c;
    c = uint64_t(r3 >> 51);
    h.v[3] = uint64_t(r3) & kMask51;
    r4 += c;
    c = uint64_t(r4 >> 51);
    h.v[4] = uint64_t(r4) & kMask51;
    h.v[0] += c * 19;
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= kMask51;
}

// Schoolbook product in which columns of weight 2^255 and up wrap round with a factor of 19: f1*g4
// has weight 2^51 * 2^204 = 2^255, so it lands in r0 as 19*f1*g4. The inputs are read into locals
// first, so h may be the same object as f or g.
inline void fe_mul(Fe& h, const Fe& f, const Fe& g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
    u128 r0 =
        (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
    u128 r1 =
        (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
    u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
    u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
    u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
    fe_carry(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(Fe& h, const Fe& f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    // Mixed products occur twice in a square, so they are computed once with a doubled factor; 38
    // is that 2 times the 19 of the wrap-round.
    const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
    const uint64_t f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3;
    const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
    u128 r0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
    u128 r1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
    u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
    u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
    u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
    fe_carry(h, r0, r1, r2, r3, r4);
}

// Raises f to the power 2^n. n must be at least 1, because the first squaring is unconditional.
inline void fe_sq_times(Fe& h, const Fe& f, int n) {
    fe_sq(h, f);
    for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// The factor is (486662 - 2) / 4, from the curve's coefficient. The products exceed 64 bits, hence
// the wide type and the full carry.
inline void fe_mul_a24(Fe& h, const Fe& f) {
    constexpr uint64_t a24 = 121665;
    fe_carry(h, (u128)f.v[0] * a24, (u128)f.v[1] * a24, (u128)f.v[2] * a24, (u128)f.v[3] * a24,
             (u128)f.v[4] * a24);
}

// swap must be 0 or 1: it becomes a mask of all zeros or all ones, so the same memory is touched
// and the same work is done either way.
inline void fe_cswap(Fe& a, Fe& b, uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (int i = 0; i < 5; ++i) {
        uint64_t t = mask & (a.v[i] ^ b.v[i]);
        a.v[i] ^= t;
        b.v[i] ^= t;
    }
}

void fe_from_bytes(Fe& h, const uint8_t s[32]) {
    using libvell::crypto::load64_le;
    const uint64_t t0 = load64_le(s), t1 = load64_le(s + 8), t2 = load64_le(s + 16),
                   t3 = load64_le(s + 24);
    h.v[0] = t0 & kMask51;
    // Limb 1 starts at bit 51, so it takes the top 13 bits of t0 and the low 38 bits of t1; the
    // other limbs straddle the words in the same way.
    h.v[1] = ((t0 >> 51) | (t1 << 13)) & kMask51;
    h.v[2] = ((t1 >> 38) | (t2 << 26)) & kMask51;
    h.v[3] = ((t2 >> 25) | (t3 << 39)) & kMask51;
    h.v[4] = (t3 >> 12) & kMask51;  // the top bit of the point is ignored
}

void fe_to_bytes(uint8_t s[32], const Fe& f) {
    Fe h = f;
    // Two passes bring the limbs down to 51 bits, the second absorbing what the first folded back
    // into limb 0.
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            h.v[i + 1] += h.v[i] >> 51;
            h.v[i] &= kMask51;
        }
        h.v[0] += 19 * (h.v[4] >> 51);
        h.v[4] &= kMask51;
    }
    // Now h < 2^255 + small; subtract p once when h >= p.
    uint64_t q = (h.v[0] + 19) >> 51;
    q = (h.v[1] + q) >> 51;
    q = (h.v[2] + q) >> 51;
    q = (h.v[3] + q) >> 51;
    q = (h.v[4] + q) >> 51;
    h.v[0] += 19 * q;
    for (int i = 0; i < 4; ++i) {
        h.v[i + 1] += h.v[i] >> 51;
        h.v[i] &= kMask51;
    }
    h.v[4] &= kMask51;
    using libvell::crypto::store64_le;
    store64_le(s, h.v[0] | (h.v[1] << 51));
    store64_le(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
    store64_le(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
    store64_le(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

// z^(p-2) by the usual addition chain of 254 squarings and 11 multiplications.
void fe_invert(Fe& out, const Fe& z) {
    // A name z2_n_0 holds z^(2^n - 1). The last steps turn 2^250 - 1 into 2^255 - 32 by five
    // squarings and add 11, giving 2^255 - 21 = p - 2. Zero maps to zero, and out may alias z
    // because it is written last.
    Fe z2, z9, z11, z2_5_0, z2_10_0, z2_20_0, z2_50_0, z2_100_0, t;
    fe_sq(z2, z);
    fe_sq_times(t, z2, 2);
    fe_mul(z9, t, z);
    fe_mul(z11, z9, z2);
    fe_sq(t, z11);
    fe_mul(z2_5_0, t, z9);
    fe_sq_times(t, z2_5_0, 5);
    fe_mul(z2_10_0, t, z2_5_0);
    fe_sq_times(t, z2_10_0, 10);
    fe_mul(z2_20_0, t, z2_10_0);
    fe_sq_times(t, z2_20_0, 20);
    fe_mul(t, t, z2_20_0);
    fe_sq_times(t, t, 10);
    fe_mul(z2_50_0, t, z2_10_0);
    fe_sq_times(t, z2_50_0, 50);
    fe_mul(z2_100_0, t, z2_50_0);
    fe_sq_times(t, z2_100_0, 100);
    fe_mul(t, t, z2_100_0);
    fe_sq_times(t, t, 50);
    fe_mul(t, t, z2_50_0);
    fe_sq_times(t, t, 5);
    fe_mul(out, t, z11);
}

}  // namespace

extern "C" int vell_curve25519_donna(uint8_t out[32], const uint8_t scalar[32],
                                     const uint8_t point[32]) {
    uint8_t e[32];
    std::memcpy(e, scalar, 32);
    // Clamping works on a copy, leaving the caller's scalar untouched: it makes the scalar a
    // multiple of 8, clears bit 255 and sets bit 254.
    e[0] &= 248;
    e[31] &= 127;
    e[31] |= 64;

    // The ladder starts with (x2:z2) as the point at infinity and (x3:z3) as the input point. The
    // two always differ by the input point, which is why x1 enters the formula for z3.
    Fe x1, x2{{1, 0, 0, 0, 0}}, z2{{0, 0, 0, 0, 0}}, x3, z3{{1, 0, 0, 0, 0}};
    Fe a, aa, b, bb, ee, c, d, da, cb, t;
    fe_from_bytes(x1, point);
    x3 = x1;
    uint64_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const uint64_t bit = (e[pos >> 3] >> (pos & 7)) & 1;
        // Swaps only when this bit differs from the previous one, merging the undo of the last
        // step with the swap for this one. Bits 1, 1, 0 give swap values 1, 0, 1.
        swap ^= bit;
        fe_cswap(x2, x3, swap);
        fe_cswap(z2, z3, swap);
        swap = bit;

        // One step doubles (x2:z2) and adds the two points into (x3:z3). Both results need a and
        // b, so x2 and z2 are overwritten only after their last use.
        fe_add(a, x2, z2);
        fe_sq(aa, a);
        fe_sub(b, x2, z2);
        fe_sq(bb, b);
        fe_sub(ee, aa, bb);
        fe_add(c, x3, z3);
        fe_sub(d, x3, z3);
        fe_mul(da, d, a);
        fe_mul(cb, c, b);
        fe_add(t, da, cb);
        fe_sq(x3, t);
        fe_sub(t, da, cb);
        fe_sq(t, t);
        fe_mul(z3, x1, t);
        fe_mul(x2, aa, bb);
        fe_mul_a24(t, ee);
        fe_add(t, aa, t);
        fe_mul(z2, ee, t);
    }
    // Undoes a swap still pending from the last bit.
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);

    // Converts the projective result to x2/z2. If z2 is 0 its inverse is also 0, so the output is
    // all zeros.
    fe_invert(z2, z2);
    fe_mul(x2, x2, z2);
    fe_to_bytes(out, x2);

    using libvell::crypto::wipe;
    // The working values depend on the secret scalar, so none may stay on the stack.
    wipe(e, sizeof e);
    wipe(&x1, sizeof x1);
    wipe(&x2, sizeof x2);
    wipe(&z2, sizeof z2);
    wipe(&x3, sizeof x3);
    wipe(&z3, sizeof z3);
    wipe(&a, sizeof a);
    wipe(&aa, sizeof aa);
    wipe(&b, sizeof b);
    wipe(&bb, sizeof bb);
    wipe(&ee, sizeof ee);
    wipe(&c, sizeof c);
    wipe(&d, sizeof d);
    wipe(&da, sizeof da);
    wipe(&cb, sizeof cb);
    wipe(&t, sizeof t);
    return 0;
}
