/*
 * Finds the length in seconds of the first audio stream in a file or in a block of memory, using
 * libavformat. Both entry points prepare a format context and pass it to one shared probe, which
 * opens the input and looks for a duration, scanning stream data only if the header gave none.
 * Memory input goes through read and seek callbacks whose reader and I/O context must outlive the
 * format context. Failures and unknown lengths both come back as an empty optional.
 */
#include "platform/audio_probe.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <memory>

namespace platform {
namespace {

struct FormatClose {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;

// Reads a byte range for libavformat.
struct MemoryReader {
    // Borrowed, not copied: the caller's bytes must stay valid until the probe returns.
    std::span<const uint8_t> bytes;
    int64_t position = 0;

    static int read(void* opaque, uint8_t* buffer, int size) {
        auto* self = static_cast<MemoryReader*>(opaque);
        int64_t left = static_cast<int64_t>(self->bytes.size()) - self->position;
        if (left <= 0) return AVERROR_EOF;
        // A short read is normal: with 100 bytes, position 90 and size 32, this gives 10, and the
        // next call reports end of file.
        int n = static_cast<int>(std::min<int64_t>(left, size));
        std::memcpy(buffer, self->bytes.data() + self->position, static_cast<size_t>(n));
        self->position += n;
        return n;
    }

    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<MemoryReader*>(opaque);
        const auto size = static_cast<int64_t>(self->bytes.size());
        int64_t target;
        // AVSEEK_FORCE is a modifier bit that may accompany any mode, so it is masked off before
        // the comparison.
        switch (whence & ~AVSEEK_FORCE) {
            case AVSEEK_SIZE:
                return size;
            case SEEK_SET:
                target = offset;
                break;
            case SEEK_CUR:
                target = self->position + offset;
                break;
            case SEEK_END:
                target = size + offset;
                break;
            default:
                return AVERROR(EINVAL);
        }
        // Seeking exactly to the end is allowed; the next read then returns AVERROR_EOF.
        if (target < 0 || target > size) return AVERROR(EINVAL);
        self->position = target;
        return target;
    }
};

struct IoContextFree {
    void operator()(AVIOContext* io) const {
        // Frees the buffer through the context because libavformat may have replaced the one first
        // allocated.
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

std::optional<double> streamDuration(AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        // Ticks times time base: 441000 ticks at 1/44100 give 10 seconds. A zero duration falls
        // through, so the container's own figure is preferred.
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
            return static_cast<double>(st->duration) * av_q2d(st->time_base);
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
    // Ownership starts only after a successful open, which avoids a double free.
    FormatPtr ctx(raw);
    if (auto seconds = streamDuration(ctx.get())) return seconds;
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return std::nullopt;
    return streamDuration(ctx.get());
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

std::optional<double> FfmpegAudioProbe::durationOfBytes(std::span<const uint8_t> bytes) {
    constexpr int kBufferSize = 32768;
    MemoryReader reader{bytes, 0};
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (!buffer) return std::nullopt;
    std::unique_ptr<AVIOContext, IoContextFree> io(avio_alloc_context(
        buffer, kBufferSize, 0, &reader, &MemoryReader::read, nullptr, &MemoryReader::seek));
    if (!io) {
        av_free(buffer);
        return std::nullopt;
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx) return std::nullopt;
    ctx->pb = io.get();
    // Keeps avformat_close_input from closing the I/O context, which `io` still owns.
    ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
    return probe(ctx, nullptr);
}

}  // namespace platform
