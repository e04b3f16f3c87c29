#pragma once

#include <cstddef>
#include <cstdint>

namespace libvell::crypto {

// Absorbs floor(bytes / 128) groups of eight full 16-byte blocks (not the final block) into the
// accumulator h (three limbs of 44, 44 and 42 bits) with key r (same limbs), eight blocks in
// parallel in 26-bit limbs. Returns the bytes absorbed. Needs AVX2.
size_t poly1305_blocks_avx2(uint64_t h[3], const uint64_t r[3], const uint8_t* m, size_t bytes);

}  // namespace libvell::crypto
