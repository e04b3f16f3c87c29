#pragma once

#include <cstdint>
#include <span>

namespace platform {

// Bytes read by position, for readers of data not held whole in memory (a sealed recording
// decrypted piece by piece as it is read). Used from one thread at a time.
class ByteSource {
  public:
    virtual ~ByteSource() = default;

    virtual uint64_t size() const = 0;
    // Fills `out` with the bytes at `offset` (offset + out.size <= size()); false when they
    // cannot be had.
    [[nodiscard]] virtual bool readAt(uint64_t offset, std::span<uint8_t> out) = 0;
};

}  // namespace platform
