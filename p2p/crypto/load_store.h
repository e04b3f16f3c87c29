/*
 * Converts between integers and bytes in a fixed order and rotates 32-bit words. The conversions
 * work byte by byte with shifts, so neither the host's endianness nor the pointer's alignment
 * affects them; the 64-bit forms are built from two 32-bit halves.
 */
#pragma once

#include <cstdint>
#include <cstring>

// Explicit byte-order helpers for the primitives; memcpy keeps unaligned access defined.
namespace libvell::crypto {

inline uint32_t load32_le(const uint8_t* p) {
    // The bytes 01 02 03 04 load as 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t load64_le(const uint8_t* p) {
    return uint64_t(load32_le(p)) | uint64_t(load32_le(p + 4)) << 32;
}
inline void store32_le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void store64_le(uint8_t* p, uint64_t v) {
    store32_le(p, uint32_t(v));
    store32_le(p + 4, uint32_t(v >> 32));
}
inline uint32_t load32_be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline void store32_be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void store64_be(uint8_t* p, uint64_t v) {
    // The high half goes first, the reverse of store64_le.
    store32_be(p, uint32_t(v >> 32));
    store32_be(p + 4, uint32_t(v));
}
// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The same holds for
// rotr32.
inline uint32_t rotl32(uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}
inline uint32_t rotr32(uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}

}  // namespace libvell::crypto
