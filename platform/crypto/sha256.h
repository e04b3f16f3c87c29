#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Streaming SHA-256 (FIPS 180-4). One object per digest; not thread-safe.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    // The digest of everything fed; the object is spent afterwards.
    std::array<uint8_t, 32> finish();
    // The same as 64 lower-case hexadecimal digits, as digests are written in manifests and files.
    std::string finishHex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
