#pragma once

#include <cstddef>
#include <cstdint>

namespace libvell::crypto {

// Fills the buffer from the kernel's random source (getrandom(2), blocking until the pool is
// initialised). Returns false when the source fails; the buffer is then wiped, so a caller that
// ignores the result still never holds a predictable key. Safe on any thread.
[[nodiscard]] bool secure_random_bytes(uint8_t* out, size_t size);

// Test seam: replaces the kernel source (nullptr restores it), so tests can make it fail.
using RandomSource = bool (*)(uint8_t* out, size_t size);
void set_random_source_for_test(RandomSource source);

}  // namespace libvell::crypto
