#pragma once

// MD5 (RFC 1321), kept with the other digests but in a namespace of its own: it is broken as a
// hash and is here only because STUN's long-term credential key is fixed to it. Nothing but the
// STUN code may use it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace libvell::md5_detail {

class Md5 {
  public:
    Md5();
    void update(const uint8_t* data, size_t length);
    std::array<uint8_t, 16> finish();

  private:
    void compress(const uint8_t* block);

    uint32_t state_[4];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t total_ = 0;
};

std::array<uint8_t, 16> md5(const uint8_t* data, size_t length);

}  // namespace libvell::md5_detail
