/*
 * Measures audio length by letting libavformat open a path, a memory block or a byte source. The
 * three entry points differ only in how the input is set up; all end in probe(), which tries the
 * header first and reads further only if that gives no length.
 */
#include "platform/audio/audio_probe.h"

#include "platform/audio/ffmpeg_memory_input.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <memory>
#include <vector>

namespace platform {
namespace {

struct FormatClose {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;

// The first audio stream decides alone; later ones are not consulted. Nothing means the length is
// still unknown, which sends probe() on to its second, slower attempt.
std::optional<double> streamDuration(AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        // Durations count time_base ticks: 96000 ticks of 1/48000 s are 2.0 seconds.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
            return static_cast<double>(st->duration) * av_q2d(st->time_base);
        // The container's duration is in AV_TIME_BASE units, microseconds, so 2500000 gives 2.5.
        if (ctx->duration != AV_NOPTS_VALUE && ctx->duration >= 0)
            return static_cast<double>(ctx->duration) / AV_TIME_BASE;
        if (st->duration == 0) return 0.0;
        return std::nullopt;
    }
    return std::nullopt;
}

// Opens, and when the header alone does not tell the length, reads stream information too.
std::optional<double> probe(AVFormatContext* raw, const char* url) {
    if (avformat_open_input(&raw, url, nullptr, nullptr) < 0) return std::nullopt;  // frees raw
    FormatPtr ctx(raw);
    if (auto seconds = streamDuration(ctx.get())) return seconds;
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    return streamDuration(ctx.get());
}

constexpr int kInputBufferSize = 32768;

// Probes what `io` reads (nothing when it could not be made); `io` outlives the call.
std::optional<double> probeInput(AVIOContext* io) {
    if (!io) return std::nullopt;
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return std::nullopt;
    ctx->pb = io;
    // Tells libavformat that the caller owns `pb`, so closing the context leaves it for the input
    // object to free.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    return probe(ctx, nullptr);
}

}  // namespace

AudioProbe& AudioProbe::standard() {
    static FfmpegAudioProbe probe;
    return probe;
}

std::optional<double> FfmpegAudioProbe::durationOfFile(const std::filesystem::path& path) {
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return std::nullopt;
    // "file:" keeps a name with a colon from being taken for another protocol.
    return probe(ctx, ("file:" + path.string()).c_str());
}

std::optional<double> AudioProbe::durationOfSource(ByteSource& source) {
    if (source.size() > kWholeSourceLimit) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(source.size()));
    if (!source.readAt(0, bytes)) return std::nullopt;
    return durationOfBytes(bytes);
}

std::optional<double> FfmpegAudioProbe::durationOfSource(ByteSource& source) {
    // Declared here so that it outlives the format context, which probe() closes before returning.
    FfmpegSourceInput input(source, kInputBufferSize);
    return probeInput(input.context());
}

std::optional<double> FfmpegAudioProbe::durationOfBytes(std::span<const uint8_t> bytes) {
    FfmpegMemoryInput input(bytes, kInputBufferSize);
    return probeInput(input.context());
}

}  // namespace platform
