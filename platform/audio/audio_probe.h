#pragma once

#include "platform/files/byte_source.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace platform {

// Measures the length of an audio file (WAV, M4A and whatever else the demuxer knows), in
// seconds. Nothing when the bytes are not audio it can read. Thread-safe.
class AudioProbe {
  public:
    virtual ~AudioProbe() = default;

    virtual std::optional<double> durationOfFile(const std::filesystem::path& path) = 0;
    // From bytes in memory (a decrypted recording), without writing them anywhere.
    virtual std::optional<double> durationOfBytes(std::span<const uint8_t> bytes) = 0;
    // From bytes read as the demuxer asks for them, so memory stays flat whatever the length.
    // This default reads a source of up to kWholeSourceLimit bytes whole and measures that (for
    // probes that look at the bytes as a whole: fakes); nothing for a larger one.
    virtual std::optional<double> durationOfSource(ByteSource& source);

    static constexpr uint64_t kWholeSourceLimit = uint64_t{64} << 20;

    // The process's libavformat-backed probe.
    static AudioProbe& standard();
};

// libavformat: the first audio stream's duration (samples over the sample rate where the
// container states them), else the container's duration.
class FfmpegAudioProbe final : public AudioProbe {
  public:
    std::optional<double> durationOfFile(const std::filesystem::path& path) override;
    std::optional<double> durationOfBytes(std::span<const uint8_t> bytes) override;
    std::optional<double> durationOfSource(ByteSource& source) override;
};

// For tests: answers from a table keyed by file name (absent names: nothing) or by the bytes'
// text, and counts the calls.
class FakeAudioProbe final : public AudioProbe {
  public:
    std::optional<double> durationOfFile(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        ++fileCalls;
        auto it = byName.find(path.filename().string());
        return it == byName.end() ? std::nullopt : std::optional<double>(it->second);
    }
    std::optional<double> durationOfBytes(std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        ++byteCalls;
        auto it =
            byContent.find(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return it == byContent.end() ? std::nullopt : std::optional<double>(it->second);
    }

    std::map<std::string, double> byName;
    std::map<std::string, double> byContent;
    int fileCalls = 0;
    int byteCalls = 0;

  private:
    std::mutex mutex_;
};

}  // namespace platform
