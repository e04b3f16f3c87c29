#pragma once

// What the sending benchmarks share: sealed recordings of a given size made with a fixed key,
// the key installed as the process's recording key, and the folders of inputs they are made in
// by child processes.

#include "app/store/container/recording_container.h"
#include "app/store/container/recording_key.h"
#include "platform/keyring/secret_store.h"
#include "test_support/reference_programs.h"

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

// A fixed recording key, so that a child process opens what its parent sealed.
class FixedRecordingKey {
  public:
    FixedRecordingKey() {
        std::vector<uint8_t> bytes(RecordingKey::kSize);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(0x40 + i);
        store_.put(RecordingKeyProvider::serviceName(), RecordingKeyProvider::kAccount, bytes);
    }

    RecordingKeyProvider& provider() { return provider_; }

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
                                uint64_t size, uint32_t seed, RecordingKeyProvider& keys) {
    const auto plain = folder / ("combined-call-" + name + ".m4a");
    if (!writeNoise(plain, size, seed)) return false;
    return RecordingContainer::protect(plain, keys).ok();
}

// Inputs are made by child processes (the benchmark run again as `<program> --make ...`):
// sealing holds a whole recording in memory, and a spawned child starts from its parent's peak.
// `kind` is "sealed" or "plain"; either is named for the recording it stands for.
inline bool makeInput(const std::filesystem::path& folder, const std::string& kind, uint64_t size,
                      uint32_t seed) {
    return test_support::bench::run_captured({"/proc/self/exe", "--make", folder.string(), kind,
                                              std::to_string(size), std::to_string(seed)})
               .status == 0;
}

// The child of makeInput, when the arguments are its own (argc == 6, "--make"); its exit status.
inline int makeInputChild(char** argv) {
    FixedRecordingKey key;
    const std::filesystem::path folder = argv[2];
    const std::string kind = argv[3];
    const uint64_t size = std::stoull(argv[4]);
    const auto seed = static_cast<uint32_t>(std::stoul(argv[5]));
    const std::string name = std::to_string(seed);
    if (kind == "sealed")
        return makeSealedRecording(folder, name, size, seed, key.provider()) ? 0 : 1;
    return writeNoise(folder / ("combined-call-" + name + ".m4a"), size, seed) ? 0 : 1;
}

// `parent`/`name`, with a Recordings folder that `fill` fills (given its path).
template <typename Fill>
std::filesystem::path inputFolder(const std::filesystem::path& parent, const std::string& name,
                                  Fill fill) {
    const std::filesystem::path folder = parent / name;
    std::filesystem::create_directories(folder / "Recordings");
    fill(folder / "Recordings");
    return folder;
}

}  // namespace bv::bench
