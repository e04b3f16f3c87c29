#pragma once

#include <cstddef>
#include <cstdint>

namespace libvell::crypto {

// Compression of whole 64-byte blocks; the dispatcher picks SHA-NI when present.
void sha256_blocks(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_blocks_portable(uint32_t state[8], const uint8_t* data, size_t blocks);
void sha256_blocks_shani(uint32_t state[8], const uint8_t* data, size_t blocks);

extern const uint32_t kSha256RoundConstants[64];

}  // namespace libvell::crypto
