#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_format.h"

namespace platform {

// Converts buffers of one source format to the canonical track format (mono float32, 48 kHz).
// One converter serves one format for as long as it lasts and keeps its resampling history from
// buffer to buffer, so consecutive buffers join without clicks. Not thread-safe: one caller.
//
// Channels become one by our own rule, the same on every sound server: the mono sample is the
// plain average of all input channels (each weighted 1/N), whatever the channel map says. A
// PulseAudio and a PipeWire server, which may hand the same sound over with different channel
// maps, therefore give the same track.
class AudioConverter {
  public:
    enum class Status { haveData, inputRanDry, endOfStream, error };

    virtual ~AudioConverter() = default;

    // Converts `input` (which must be readable and in the converter's format) and replaces the
    // contents of `output` with the converted samples; may produce fewer samples than the exact
    // rate ratio while the resampler fills its history. On Status::error, `error` says why.
    virtual Status convert(const AudioBuffer& input, std::vector<float>& output,
                           std::string& error) = 0;
};

// Makes a converter from `from` to the canonical format, or null when the pair is unsupported.
using AudioConverterFactory = std::function<std::unique_ptr<AudioConverter>(const AudioFormat&)>;

// The libswresample backend.
std::unique_ptr<AudioConverter> makeResamplingConverter(const AudioFormat& from);

}  // namespace platform
