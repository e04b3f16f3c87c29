#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class SampleFormat { UInt8, Int16, Int32, Float32, Float64 };

// The layout of a run of PCM samples. Planar buffers hold one plane per channel, each
// `frames` samples long, one after the other; interleaved buffers hold frame after frame.
struct AudioFormat {
    SampleFormat sampleFormat = SampleFormat::Float32;
    int sampleRate = 48000;
    int channels = 1;
    bool interleaved = true;

    int bytesPerSample() const;
    std::string description() const;
    bool operator==(const AudioFormat&) const = default;
};

// One buffer as a capture source hands it over. A buffer without a format, or whose bytes do not
// cover `frames` frames, cannot be read as audio.
struct AudioBuffer {
    std::optional<AudioFormat> format;
    int64_t frames = 0;
    std::vector<uint8_t> bytes;
    // When the first frame was captured, on systemMonotonicClock()'s time (from an output's
    // monitor: when the output plays it), as the source's own timing tells; absent when the
    // source did not say.
    std::optional<int64_t> capturedAt;

    bool readable() const;
};

// The recorder's one track format: mono float32 at 48 kHz.
inline constexpr int kCanonicalSampleRate = 48000;
const AudioFormat& canonicalFormat();

// Builds a buffer of mono float samples at `rate`; tests and fakes use it.
AudioBuffer makeFloatBuffer(const std::vector<float>& samples, int rate = 48000, int channels = 1);

}  // namespace platform
