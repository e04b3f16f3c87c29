#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/recorder/capture/recorder_error.h"
#include "platform/audio/aac_file_writer.h"

namespace bv {

// The mixdown of a session's two raw tracks (mono float32 LE, 48 kHz, frame n of one track and
// frame n of the other are the same moment) into the one AAC file the user keeps. Each track is
// levelled by a slow gain envelope from its loudness in half-second blocks; the levelled tracks
// are added and soft-clipped with tanh. Stateless. combineTracks returns when the file is done.
// A short session is encoded in one pass (mixed on a helper thread while the caller's thread
// encodes); a long one is cut into pieces that are mixed and encoded on every core and joined
// into one AAC stream. Audio is streamed, and only a few numbers per half second are kept; the
// packets of pieces encoded ahead of the file wait in unnamed temporary files beside the output,
// and the file's writer keeps two bytes per packet for its sample table, so memory stays flat in
// the session's length.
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
// How a long session is encoded.
struct PieceOptions {
    // Sessions of at most this many frames are encoded in one pass.
    int64_t singlePassFrames = int64_t(3) * 60 * 48000;
    // The length of a piece, rounded to whole AAC packets. Each piece's encoder starts about ten
    // seconds early, so a piece is at least a minute long; at most four minutes keeps the
    // temporary files of the pieces waiting to be written small. In between, the pieces are as
    // long as gives every thread the same number of them.
    int64_t minPieceFrames = int64_t(60) * 48000;
    int64_t maxPieceFrames = int64_t(4) * 60 * 48000;
    // Threads that encode pieces; 0: one per core this process may run on. (A new recording
    // cannot start while the capture engine mixes, so the mixdown may take them all.)
    size_t threads = 0;
    platform::AacPieceEncoderFactory pieces = platform::openAacPieceEncoder;
    platform::AacPacketFileWriterFactory files = platform::openM4aPacketFileWriter;
};

// The cores this process may run on.
size_t availableCores();

// Mixes the two track files into `output` (AAC-LC, 48 kHz, mono, 64 kbit/s). The output holds
// as many frames as the longer track. Fails with the first error met; a partial output may
// remain, which the caller removes. `writers` encodes a short session in one pass; `pieces`
// says how a long one is encoded.
Status combineTracks(const std::string& microphone, const std::string& application,
                     const std::string& output,
                     const platform::AudioFileWriterFactory& writers = platform::openAacFileWriter,
                     const PieceOptions& pieces = PieceOptions{});

}  // namespace RecordingMixer
}  // namespace bv
