#pragma once

// What the sending benchmarks share: sealed recordings of a given size made with a fixed key,
// the key installed as the process's recording key, and the library and model they run on.

#include "app/store/recording_container.h"
#include "app/store/recording_key.h"
#include "platform/secret_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bv::bench {

inline bool fullMode() {
    const char* full = std::getenv("VELL_BENCH_FULL");
    return full && std::string(full) == "1";
}

// One hour of the recorder's AAC at 128 kbit/s.
inline constexpr uint64_t kOneHourBytes = 128'000 / 8 * 3600;

// Installs a fixed recording key, so that a child process opens what its parent sealed.
class FixedRecordingKey {
  public:
    FixedRecordingKey() {
        std::vector<uint8_t> bytes(RecordingKey::kSize);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
        store_.put(RecordingKeyProvider::serviceName(), RecordingKeyProvider::kAccount, bytes);
        RecordingKeyProvider::useShared(&provider_);
    }
    ~FixedRecordingKey() { RecordingKeyProvider::useShared(nullptr); }

  private:
    platform::FakeSecretStore store_;
    RecordingKeyProvider provider_{store_};
};

// Writes `size` bytes of noise (the payload does not matter to staging or hashing).
inline bool writeNoise(const std::filesystem::path& path, uint64_t size, uint32_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> block(1 << 20);
    bool ok = true;
    for (uint64_t done = 0; ok && done < size;) {
        for (auto& b : block) b = static_cast<uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
        size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - done));
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        done += n;
    }
    return ::close(fd) == 0 && ok;
}

// A sealed recording "combined-call-<name>.bcrecording" of `size` audio bytes in `folder`.
inline bool makeSealedRecording(const std::filesystem::path& folder, const std::string& name,
                                uint64_t size, uint32_t seed) {
    const auto plain = folder / ("combined-call-" + name + ".m4a");
    if (!writeNoise(plain, size, seed)) return false;
    return RecordingContainer::protect(plain).ok();
}

}  // namespace bv::bench
