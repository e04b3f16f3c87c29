#pragma once

#include <cstddef>
#include <cstdint>

namespace libvell::crypto {

// How the block counter advances: the 64-bit counter of the original ChaCha layout (words 12
// and 13) or the 32-bit counter of RFC 8439 (word 12 only; words 13 to 15 are the nonce).
enum class ChaChaCounter { Bits64, Bits32 };

// XORs the ChaCha20 keystream of `state` over `in` into `out` (which may equal `in`) and
// advances the counter in `state` by one per 64-byte block, partial last block included.
void chacha20_xor(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t length,
                  ChaChaCounter counter);

// Sets up `state` for RFC 8439: 256-bit key, 32-bit block counter, 96-bit nonce.
void chacha20_ietf_setup(uint32_t state[16], const uint8_t key[32], uint32_t counter,
                         const uint8_t nonce[12]);

// The portable block function and the eight-block kernels (for the dispatcher and tests). The
// kernels process floor(length / 512) groups of eight blocks and return the bytes processed;
// the second needs AVX-512VL as well as AVX2.
void chacha20_block_portable(const uint32_t state[16], uint8_t out[64]);
size_t chacha20_xor_avx2(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t length,
                         ChaChaCounter counter);
size_t chacha20_xor_avx512vl(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t length,
                             ChaChaCounter counter);
// Sixteen blocks at a time: floor(length / 1024) groups; needs AVX-512F.
size_t chacha20_xor_avx512(uint32_t state[16], const uint8_t* in, uint8_t* out, size_t length,
                           ChaChaCounter counter);

}  // namespace libvell::crypto
