#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrindlecastVezareMac/recorder/recorder_error.h"
#include "platform/aac_file_writer.h"

namespace bv {

// The mixdown of a session's two raw tracks (mono float32 LE, 48 kHz, frame n of one track and
// frame n of the other are the same moment) into the one AAC file the user keeps. Each track is
// levelled by a slow gain envelope from its loudness in half-second blocks; the levelled tracks
// are added and soft-clipped with tanh. Stateless. combineTracks returns when the file is done;
// meanwhile it reads and mixes on helper threads while the caller's thread encodes. Memory stays
// flat: audio is streamed, only a few numbers per half second and a few chunks are kept.
namespace RecordingMixer {

inline constexpr size_t kBlockBytes = 96000;  // 24000 frames, 0.5 s
inline constexpr size_t kChunkBytes = 32768;  // 8192 frames per mix step
inline constexpr size_t kChunkFrames = kChunkBytes / 4;
inline constexpr float kSilenceThreshold = 0.00316f;
inline constexpr float kTargetRms = 0.1f;
inline constexpr float kMinGain = 0.5f;
inline constexpr float kMaxGain = 8.0f;
inline constexpr size_t kMinimumRadius = 2;
inline constexpr size_t kMeanRadius = 7;
inline constexpr float kDrive = 0.72f;

// A gain, or no value for a silent block.
using StageGain = std::optional<float>;

// The RMS of each 0.5-s block of a track file (non-finite samples count as 0).
Outcome<std::vector<float>> blockLevels(const std::string& path);
// The gain envelope, one gain per block, valid at the block's centre.
std::vector<float> loudnessGains(const std::vector<float>& levels);
// The gains of the non-silent entries within `radius` of `index`, in index order.
std::vector<float> audibleGains(const std::vector<StageGain>& stage, size_t index, size_t radius);
// The envelope's gain at frame `frame` (linear between block centres).
float gainAt(const std::vector<float>& envelope, int64_t frame);
// Mixes `frames` output samples from the two chunks (a sample missing from a short chunk, or
// non-finite, counts as 0); `firstFrame` is the chunk's first frame in the recording.
void mixChunk(const uint8_t* microphone, size_t microphoneBytes, const uint8_t* application,
              size_t applicationBytes, size_t frames, int64_t firstFrame,
              const std::vector<float>& microphoneGains, const std::vector<float>& applicationGains,
              float* output);
// Mixes the two track files into `output` (AAC-LC, 48 kHz, mono, 64 kbit/s). The output holds
// as many frames as the longer track. Fails with the first error met; a partial output may
// remain, which the caller removes.
Status combineTracks(const std::string& microphone, const std::string& application,
                     const std::string& output,
                     const platform::AudioFileWriterFactory& writers = platform::openAacFileWriter);

}  // namespace RecordingMixer
}  // namespace bv
