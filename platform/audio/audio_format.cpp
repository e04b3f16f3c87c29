/*
 * Describes PCM layouts and checks that a buffer holds the bytes its format and frame count call
 * for.
 */
#include "platform/audio/audio_format.h"

#include <cstring>

namespace platform {

int AudioFormat::bytesPerSample() const {
    switch (sampleFormat) {
        case SampleFormat::UInt8:
            return 1;
        case SampleFormat::Int16:
            return 2;
        case SampleFormat::Int32:
            return 4;
        case SampleFormat::Float32:
            return 4;
        case SampleFormat::Float64:
            return 8;
    }
    return 0;
}

std::string AudioFormat::description() const {
    // Indexed by the enum's value, so the order must follow SampleFormat: Int16 is 1 and gives
    // "s16".
    static const char* const names[] = {"u8", "s16", "s32", "f32", "f64"};
    char text[96];
    snprintf(text, sizeof text, "%d ch, %d Hz, %s, %s", channels, sampleRate,
             names[static_cast<int>(sampleFormat)], interleaved ? "interleaved" : "planar");
    return text;
}

bool AudioBuffer::readable() const {
    if (!format || frames <= 0 || format->channels <= 0 || format->sampleRate <= 0) return false;
    // Widened before multiplying, so the product is not formed in int. 480 frames of stereo Int16
    // need 480 * 2 * 2 = 1920 bytes; spare bytes beyond that are accepted.
    const uint64_t need =
        static_cast<uint64_t>(frames) * format->channels * format->bytesPerSample();
    return bytes.size() >= need;
}

const AudioFormat& canonicalFormat() {
    // A function-local static is initialised exactly once even under concurrent first use.
    static const AudioFormat format{SampleFormat::Float32, kCanonicalSampleRate, 1, true};
    return format;
}

AudioBuffer makeFloatBuffer(const std::vector<float>& samples, int rate, int channels) {
    AudioBuffer buffer;
    buffer.format = AudioFormat{SampleFormat::Float32, rate, channels, true};
    // `samples` counts every channel, so 960 samples in stereo are 480 frames. `channels` must not
    // be zero.
    buffer.frames = static_cast<int64_t>(samples.size()) / channels;
    buffer.bytes.resize(samples.size() * sizeof(float));
    if (!samples.empty()) std::memcpy(buffer.bytes.data(), samples.data(), buffer.bytes.size());
    return buffer;
}

}  // namespace platform
