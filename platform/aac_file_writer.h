#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// Encodes mono float32 frames at 48 kHz into an AAC-LC file at 64 kbit/s; the container follows
// the file name's extension (".m4a": MPEG-4 audio). One caller at a time.
//
// The file is always finished: finish() flushes the encoder and writes the container's trailer,
// and the destructor does the same when finish() was not called, also after a failed write, so
// whatever was encoded stays playable. The encoder's priming and the last frame's padding are
// recorded in the container's edit list (in samples), so the file's duration is exactly the
// frames handed over and a reader that honours the edit list decodes exactly those frames.
// (The ffmpeg command line removes the priming but not the end padding: it decodes up to 1023
// frames of silence more.)
class AudioFileWriter {
  public:
    virtual ~AudioFileWriter() = default;
    // Encodes and appends `count` frames; false with `error` on failure.
    virtual bool write(const float* frames, size_t count, std::string& error) = 0;
    // Flushes and writes the trailer; false with `error` on failure. Later calls do nothing.
    virtual bool finish(std::string& error) = 0;
};

struct AudioFileSettings {
    int sampleRate = 48000;
    int channels = 1;
    int bitRate = 64000;
};

using AudioFileWriterFactory = std::function<std::unique_ptr<AudioFileWriter>(
    const std::string& path, const AudioFileSettings&, std::string& error)>;

// The libavcodec "aac" + libavformat backend. The file is created with mode 0600.
std::unique_ptr<AudioFileWriter> openAacFileWriter(const std::string& path,
                                                   const AudioFileSettings& settings,
                                                   std::string& error);

}  // namespace platform
