/*
 * Turns captured buffers into one growing raw track and measures their level. write() pads for
 * alignment, converts, appends and meters, in that order; padding and sound both go through
 * append(). The track's length and its run of trailing zeros are kept in step with the file, so
 * that a failed append or cutSilentTail() can shorten it to a known frame. A storage failure
 * closes the writer, and later writes then return an empty result.
 */
#include "app/recorder/capture/canonical_pcm_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <stdexcept>

namespace bv {

using platform::AudioBuffer;
using platform::AudioConverter;

Outcome<std::unique_ptr<CanonicalPCMWriter>> CanonicalPCMWriter::open(
    const std::string& path, platform::AudioConverterFactory converters) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return Failure::systemError("Could not create " + path, errno);
    auto writer = std::make_unique<CanonicalPCMWriter>(std::move(converters));
    writer->fd_ = fd;
    writer->path_ = path;
    return writer;
}

CanonicalPCMWriter::CanonicalPCMWriter(platform::AudioConverterFactory converters)
    : converters_(std::move(converters)) {}

CanonicalPCMWriter::~CanonicalPCMWriter() {
    close();
}

void CanonicalPCMWriter::close() {
    if (closed_) return;
    closed_ = true;
    if (fd_ >= 0) ::close(fd_);  // an error of the close changes nothing we could act on
    fd_ = -1;
}

bool CanonicalPCMWriter::append(const float* samples, size_t count) {
    // A run of zeros extends the tail, other samples restart it: with a tail of 100, 50 zeros give
    // 150, while 50 samples ending in 3 zeros give 3.
    size_t zeros = 0;
    while (zeros < count && samples[count - 1 - zeros] == 0.0f) ++zeros;
    silentTail_ =
        zeros == count ? silentTail_ + static_cast<int64_t>(count) : static_cast<int64_t>(zeros);
    // A metering-only writer succeeds here, so its frame count still advances.
    if (fd_ < 0) return true;
    const size_t size = count * sizeof(float);
    const auto* p = reinterpret_cast<const uint8_t*>(samples);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, p + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so it is reported as a full disk.
        const int err = n < 0 ? errno : ENOSPC;
        // Keep the file at whole samples and the count equal to what is on disk.
        if (::ftruncate(fd_, static_cast<off_t>(framesWritten_) * 4) != 0) {
            // The cut failed as well, so the count follows the file's real length: 4098 bytes give
            // 1024 frames.
            struct stat st {};
            if (::fstat(fd_, &st) == 0) framesWritten_ = st.st_size / 4;
        }
        silentTail_ = 0;
        storageFailure_ = systemErrorText("Could not write " + path_, err);
        storageError_ = std::error_code(err, std::generic_category());
        // Closed before the handler runs, which therefore finds the failure recorded and the
        // writer stopped.
        close();
        if (storageFailureHandler_) storageFailureHandler_({err, *storageFailure_});
        return false;
    }
    return true;
}

void CanonicalPCMWriter::padTo(double start) {
    const auto target = static_cast<int64_t>(start * platform::kCanonicalSampleRate);
    // Zero or negative when the track already reaches the target; the loop then adds nothing.
    int64_t gap = target - framesWritten_;
    static const std::vector<float> zeros(8192, 0.0f);
    while (gap > 0) {
        const int64_t chunk = std::min<int64_t>(gap, static_cast<int64_t>(zeros.size()));
        // append() has already settled the count on failure, so this chunk must not be added. A
        // gap of 20000 goes out as 8192, 8192 and 3616, each counted once written.
        if (!append(zeros.data(), static_cast<size_t>(chunk))) return;
        framesWritten_ += chunk;
        gap -= chunk;
    }
}

WriteResult CanonicalPCMWriter::write(const AudioBuffer& buffer, std::optional<double> alignTo) {
    WriteResult result;
    if (closed_ || !buffer.readable()) return result;
    const platform::AudioFormat& format = *buffer.format;

    // Set even if the conversion fails later, since the padding is then already in the track. The
    // early return above leaves it false, and the pipeline aligns its next buffer instead.
    result.alignmentApplied = true;
    if (alignTo) {
        // With `alignTo` at 1.5 s, 24000 frames at 48 kHz start at 1.0 s, so silence fills the
        // track to frame 48000.
        padTo(*alignTo - static_cast<double>(buffer.frames) / format.sampleRate);
        if (storageFailure_) {
            result.storageError = storageFailure_;
            return result;
        }
    }

    // One converter serves successive buffers of a format; a change replaces it. If the factory
    // gave none, it is asked again for the next buffer.
    if (!converter_ || !sourceFormat_ || *sourceFormat_ != format) {
        converter_ = converters_ ? converters_(format) : nullptr;
        sourceFormat_ = format;
    }
    if (!converter_) {
        result.conversionError = RecorderError::audioConversionFailed("Unsupported input format " +
                                                                      format.description());
        return result;
    }

    std::string error;
    AudioConverter::Status status;
    try {
        // Room for the converted samples, plus the resampler's slack.
        const double ratio = platform::kCanonicalSampleRate / format.sampleRate;
        // 100 frames at 24 kHz reserve 200 + 64 samples.
        output_.reserve(static_cast<size_t>(std::ceil(static_cast<double>(buffer.frames) * ratio)) +
                        64);
        status = converter_->convert(buffer, output_, error);
    } catch (const std::bad_alloc&) {
        // A failed allocation is this buffer's failure, never the end of the process.
        result.conversionError =
            RecorderError::audioConversionFailed("Could not allocate the conversion buffer");
        return result;
    } catch (const std::length_error&) {
        result.conversionError =
            RecorderError::audioConversionFailed("Could not allocate the conversion buffer");
        return result;
    }
    if (status == AudioConverter::Status::error) {
        result.conversionError =
            RecorderError::audioConversionFailed(error.empty() ? "Unknown converter error" : error);
        return result;
    }
    // A converter may take a buffer in without giving samples yet; that is no error, and the level
    // stays 0.
    if (output_.empty()) return result;

    if (!append(output_.data(), output_.size())) {
        result.storageError = storageFailure_;
        return result;
    }
    // Taken before the count grows, so it is the index of this run's first sample, after any
    // padding.
    if (!firstSoundFrame_) firstSoundFrame_ = framesWritten_;
    framesWritten_ += static_cast<int64_t>(output_.size());
    result.level = levelOf(output_.data(), output_.size());
    return result;
}

int64_t CanonicalPCMWriter::cutSilentTail(int64_t notBelow) {
    // With 1000 frames, a silent tail of 300 and `notBelow` 800, the track is cut to 800 and a
    // tail of 100 remains.
    const int64_t to = std::max(framesWritten_ - silentTail_, std::max<int64_t>(notBelow, 0));
    if (closed_ || to >= framesWritten_) return framesWritten_;
    if (fd_ >= 0) {
        // The next append goes where the track now ends.
        if (::ftruncate(fd_, static_cast<off_t>(to) * 4) != 0 ||
            ::lseek(fd_, static_cast<off_t>(to) * 4, SEEK_SET) < 0)
            return framesWritten_;
    }
    silentTail_ -= framesWritten_ - to;
    framesWritten_ = to;
    // The first captured sample was cut away, so the next write marks a new one.
    if (firstSoundFrame_ && *firstSoundFrame_ >= to) firstSoundFrame_.reset();
    return framesWritten_;
}

float levelOf(const float* samples, size_t count) {
    if (count == 0) return 0.0f;
    float sum = 0.0f;
    for (size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
    const float rms = std::sqrt(sum / static_cast<float>(count));
    // The floor keeps log10 away from zero; silence comes out at -120 dB.
    const float db = 20.0f * std::log10(std::max(rms, 0.000001f));
    // Maps -55 dB to 0 and 0 dB to 1; an RMS of 0.1 is -20 dB and reads about 0.64.
    const float v = (db + 55.0f) / 55.0f;
    // Written as a negation so that NaN samples also read 0.
    if (!(v > 0.0f)) return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

}  // namespace bv
