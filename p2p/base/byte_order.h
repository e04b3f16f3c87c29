#pragma once

// Big-endian writers and readers for wire formats: every integer libvell puts on the wire goes
// most significant byte first, through these. Pure functions; any thread.

#include <cstdint>

namespace libvell {

// Store the value at `p`, which the caller has checked has room for it.
inline void write_u16_be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void write_u32_be(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void write_u64_be(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Append the value to a byte container (a vector of bytes, a chunk buffer or a string).
template <class Bytes>
void append_u16_be(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

template <class Bytes>
void append_u32_be(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

template <class Bytes>
void append_u64_be(Bytes& out, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// Read from a pointer the caller has checked holds enough bytes.
inline uint16_t read_u16_be(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t read_u32_be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint64_t read_u64_be(const uint8_t* p) {
    return uint64_t{read_u32_be(p)} << 32 | read_u32_be(p + 4);
}

}  // namespace libvell
