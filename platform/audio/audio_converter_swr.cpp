/*
 * Turns buffers of one source format into mono float samples at the canonical rate with
 * libswresample. The factory rejects formats it can't handle, sets up a context whose mixing
 * matrix weighs all channels equally, and hands it to the converter. Each conversion then checks
 * the buffer's format, finds its planes and runs them through that same context, so the
 * resampler's history carries over from one buffer to the next.
 */
#include "platform/audio/audio_converter.h"

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace platform {
namespace {

// Sizes the plane pointer array in convert(); the factory refuses more channels, which keeps the
// planar loop within it.
constexpr int kMaxChannels = 64;

AVSampleFormat toAv(SampleFormat format, bool interleaved) {
    switch (format) {
        case SampleFormat::UInt8:
            return interleaved ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_U8P;
        case SampleFormat::Int16:
            return interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
        case SampleFormat::Int32:
            return interleaved ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S32P;
        case SampleFormat::Float32:
            return interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
        case SampleFormat::Float64:
            return interleaved ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_DBLP;
    }
    return AV_SAMPLE_FMT_NONE;
}

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

class ResamplingConverter final : public AudioConverter {
  public:
    // Takes ownership of an already initialised context; the destructor frees it.
    ResamplingConverter(SwrContext* context, AudioFormat from) : swr_(context), from_(from) {}
    ~ResamplingConverter() override { swr_free(&swr_); }

    Status convert(const AudioBuffer& input, std::vector<float>& output,
                   std::string& error) override {
        if (!input.readable() || *input.format != from_) {
            error = "The buffer does not match the converter's format";
            return Status::error;
        }
        const int frames = static_cast<int>(input.frames);
        const uint8_t* planes[kMaxChannels] = {};
        const size_t planeBytes = static_cast<size_t>(frames) * from_.bytesPerSample();
        const int planeCount = from_.interleaved ? 1 : from_.channels;
        // Planar channels lie back to back: with 480 frames of 4-byte samples, plane 1 starts at
        // byte 1920. Interleaved input needs only plane 0.
        for (int i = 0; i < planeCount; ++i) planes[i] = input.bytes.data() + i * planeBytes;

        const double ratio = double(kCanonicalSampleRate) / from_.sampleRate;
        // At 16 kHz, 160 frames give 480 + 64 = 544 samples of room. The library's own bound also
        // counts samples it still holds, so the larger of the two wins.
        int capacity = static_cast<int>(std::ceil(frames * ratio)) + 64;
        const int bound = swr_get_out_samples(swr_, frames);
        if (bound > capacity) capacity = bound;
        output.resize(static_cast<size_t>(capacity));
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(output.data())};
        const int produced = swr_convert(swr_, out, capacity, planes, frames);
        if (produced < 0) {
            output.clear();
            error = avErrorText(produced);
            return Status::error;
        }
        output.resize(static_cast<size_t>(produced));
        // Zero samples is no failure: the resampler may have kept the whole input as history.
        return produced > 0 ? Status::haveData : Status::inputRanDry;
    }

  private:
    SwrContext* swr_;
    AudioFormat from_;
};

}  // namespace

std::unique_ptr<AudioConverter> makeResamplingConverter(const AudioFormat& from) {
    if (from.channels <= 0 || from.channels > kMaxChannels || from.sampleRate <= 0) return nullptr;
    const AVSampleFormat inFormat = toAv(from.sampleFormat, from.interleaved);
    if (inFormat == AV_SAMPLE_FMT_NONE) return nullptr;

    // An unspecified layout of N channels: our downmix below does not depend on the channel map.
    AVChannelLayout inLayout;
    av_channel_layout_default(&inLayout, from.channels);
    // Channel counts with a standard layout keep it; only the others go in as unspecified.
    if (inLayout.order == AV_CHANNEL_ORDER_UNSPEC || inLayout.nb_channels != from.channels) {
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_from_mask(&inLayout, 0);
        inLayout.order = AV_CHANNEL_ORDER_UNSPEC;
        inLayout.nb_channels = from.channels;
    }
    AVChannelLayout outLayout = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    int rc = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, kCanonicalSampleRate,
                                 &inLayout, inFormat, from.sampleRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    if (rc < 0 || swr == nullptr) return nullptr;

    // The downmix rule of this recorder: the plain average of all channels.
    std::vector<double> matrix(static_cast<size_t>(from.channels), 1.0 / from.channels);
    // The matrix must be set before swr_init(), which would otherwise build one from the layouts.
    // Mono output needs a single row: four channels give four weights of 0.25.
    if (swr_set_matrix(swr, matrix.data(), from.channels) < 0 || swr_init(swr) < 0) {
        swr_free(&swr);
        return nullptr;
    }
    return std::make_unique<ResamplingConverter>(swr, from);
}

}  // namespace platform
