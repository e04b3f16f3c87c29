#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace libvell {

// SHA-1 (FIPS 180-4), incrementally or in one call. Used where a protocol fixes it (DHT
// tokens and info-hashes, STUN message integrity); never for anything new.
//
// After the first finalize or finalize_bytes the object is finalised: update is ignored,
// finalize returns an empty string and finalize_bytes returns the same digest again, until
// reset. One object belongs to one thread at a time; the static helpers may run anywhere.
class SHA1 {
  public:
    static constexpr size_t kDigestSize = 20;
    static constexpr size_t kBlockSize = 64;

    SHA1() { reset(); }

    void reset();

    void update(uint8_t byte) { update(&byte, 1); }
    void update(const uint8_t* data, size_t length);
    void update(const std::string& text) {
        update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    // The digest as 40 lowercase hex digits; empty when already finalised.
    std::string finalize();
    // The 20 digest bytes; the same bytes on every call until reset.
    std::vector<uint8_t> finalize_bytes();

    static std::vector<uint8_t> hash_raw(const uint8_t* data, size_t length);
    static std::string hash(const std::string& text);
    static std::string hash_bytes(const std::vector<uint8_t>& data);

  private:
    void pad_and_compress();
    void process_block();

    uint32_t state_[5];
    uint8_t buffer_[kBlockSize];
    size_t buffer_len_;
    uint64_t total_len_;
    bool finalized_;
};

namespace crypto {

// Compression of whole 64-byte blocks; the dispatcher picks the SHA extensions when present.
void sha1_blocks(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, size_t blocks);
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, size_t blocks);

}  // namespace crypto

}  // namespace libvell
