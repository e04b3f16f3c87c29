#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/recorder/capture/engine_values.h"
#include "app/recorder/capture/recorder_error.h"
#include "platform/audio/audio_converter.h"
#include "platform/audio/audio_format.h"

namespace bv {

// What one write did.
struct WriteResult {
    float level = 0.0f;             // 0...1, -55 dBFS and below reads 0
    bool alignmentApplied = false;  // the buffer reached the alignment step (its padding is done)
    std::optional<RecorderError> conversionError;  // the buffer was lost
    std::optional<std::string> storageError;       // the append failed now; the writer stopped
};

// Converts every buffer a pipeline receives to the canonical track format (mono float32,
// 48 kHz), appends it to a headerless raw file and meters it. A writer made without a file
// converts and meters only.
//
// No lock: at any moment exactly one pipeline queue drives a writer. The engine closes it only
// after that pipeline has been stopped and drained.
//
// When an append fails (a full disk), the writer keeps what is on disk (whole samples only,
// `framesWritten` equal to the file's length / 4), stops writing for good and reports the
// failure once, on that buffer; `storageFailure()` keeps the text, `storageError()` its code.
class CanonicalPCMWriter {
  public:
    // A writer on `path`: the file is created (or emptied), mode 0600.
    static Outcome<std::unique_ptr<CanonicalPCMWriter>> open(
        const std::string& path,
        platform::AudioConverterFactory converters = platform::makeResamplingConverter);
    // A metering-only writer.
    explicit CanonicalPCMWriter(
        platform::AudioConverterFactory converters = platform::makeResamplingConverter);
    ~CanonicalPCMWriter();
    CanonicalPCMWriter(const CanonicalPCMWriter&) = delete;
    CanonicalPCMWriter& operator=(const CanonicalPCMWriter&) = delete;

    // Converts and appends one buffer. With `alignTo` (seconds on the session clock, the moment
    // the buffer ends), silence is first appended up to the buffer's start; alignment never
    // trims or moves back.
    WriteResult write(const platform::AudioBuffer& buffer, std::optional<double> alignTo = {});
    void close();

    // Takes back the silence at the end of the track, no further than frame `notBelow`: another
    // source's sound of that time is to be written there (the sound moved to another output
    // before the track was moved to it). Returns the frames the track now holds. Not while a
    // pipeline writes.
    int64_t cutSilentTail(int64_t notBelow);

    // Called once, on the writing thread, when an append fails: the recording must learn at once
    // that its track no longer grows. Set before the first write.
    void setStorageFailureHandler(std::function<void(const StorageFailure&)> handler) {
        storageFailureHandler_ = std::move(handler);
    }

    int64_t framesWritten() const { return framesWritten_; }
    // Where the first captured sample lies in the track (the frames before it are the silence of
    // an alignment); none while nothing was captured.
    std::optional<int64_t> firstSoundFrame() const { return firstSoundFrame_; }
    bool closed() const { return closed_; }
    const std::optional<std::string>& storageFailure() const { return storageFailure_; }
    std::error_code storageError() const { return storageError_; }

  private:
    bool append(const float* samples, size_t count);
    void padTo(double start);

    int fd_ = -1;
    std::string path_;
    platform::AudioConverterFactory converters_;
    std::unique_ptr<platform::AudioConverter> converter_;
    std::optional<platform::AudioFormat> sourceFormat_;
    std::vector<float> output_;
    int64_t framesWritten_ = 0;
    int64_t silentTail_ = 0;  // exact zeros at the end of the track
    std::optional<int64_t> firstSoundFrame_;
    bool closed_ = false;
    std::optional<std::string> storageFailure_;
    std::error_code storageError_;
    std::function<void(const StorageFailure&)> storageFailureHandler_;
};

// The meter value of a run of samples (what write() returns).
float levelOf(const float* samples, size_t count);

}  // namespace bv
