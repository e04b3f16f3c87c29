/*
 * Feeds libavformat from a byte span or a ByteSource through custom read and seek callbacks. Each
 * constructor registers the object itself as the opaque pointer, from which the static callbacks
 * recover it and its position_. Reads advance that position and seeks replace it, both classes
 * sharing the same seek arithmetic.
 */
#include "platform/audio/ffmpeg_memory_input.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

FfmpegMemoryInput::FfmpegMemoryInput(std::span<const uint8_t> bytes, int bufferSize)
    : bytes_(bytes) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bufferSize)));
    // io_ stays null on either allocation failure, and the destructor then has nothing to release.
    if (!buffer) return;
    // The 0 makes the context read-only, hence the null write callback.
    io_ = avio_alloc_context(buffer, bufferSize, 0, this, &FfmpegMemoryInput::read, nullptr,
                             &FfmpegMemoryInput::seek);
    // No context took the buffer over, so it must be freed here.
    if (!io_) av_free(buffer);
}

FfmpegMemoryInput::~FfmpegMemoryInput() {
    if (!io_) return;
    // avio_context_free does not free the buffer, so this has to come first, while io_ is still
    // valid.
    av_freep(&io_->buffer);  // libavformat may have replaced the buffer it was given
    avio_context_free(&io_);
}

namespace {

// An AVIOContext seek over `size` bytes read at `position`: moves it, or answers the size.
int64_t seekWithin(int64_t& position, int64_t size, int64_t offset, int whence) {
    int64_t target = 0;
    // AVSEEK_FORCE is a flag that may be combined with whence; left in, no case would match.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            target = offset;
            break;
        case SEEK_CUR:
            target = position + offset;
            break;
        case SEEK_END:
            target = size + offset;
            break;
        default:
            return AVERROR(EINVAL);
    }
    // The end itself is a valid target: with size 100 and position 40, SEEK_CUR by 60 lands on 100
    // and the next read reports end of file, while 61 is refused and the position stays 40.
    if (target < 0 || target > size) return AVERROR(EINVAL);
    position = target;
    return target;
}

}  // namespace

int FfmpegMemoryInput::read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<FfmpegMemoryInput*>(opaque);
    const int64_t left = static_cast<int64_t>(self->bytes_.size()) - self->position_;
    if (left <= 0) return AVERROR_EOF;
    // A short read is normal near the end: with 10 bytes left and 32 asked for, 10 are returned.
    const int n = static_cast<int>(std::min<int64_t>(left, size));
    std::memcpy(buffer, self->bytes_.data() + self->position_, static_cast<size_t>(n));
    self->position_ += n;
    return n;
}

int64_t FfmpegMemoryInput::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FfmpegMemoryInput*>(opaque);
    const auto size = static_cast<int64_t>(self->bytes_.size());
    return seekWithin(self->position_, size, offset, whence);
}

FfmpegSourceInput::FfmpegSourceInput(ByteSource& source, int bufferSize) : source_(source) {
    auto* buffer = static_cast<uint8_t*>(av_malloc(static_cast<size_t>(bufferSize)));
    if (!buffer) return;
    io_ = avio_alloc_context(buffer, bufferSize, 0, this, &FfmpegSourceInput::read, nullptr,
                             &FfmpegSourceInput::seek);
    if (!io_) av_free(buffer);
}

FfmpegSourceInput::~FfmpegSourceInput() {
    if (!io_) return;
    av_freep(&io_->buffer);
    avio_context_free(&io_);
}

int FfmpegSourceInput::read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<FfmpegSourceInput*>(opaque);
    const int64_t left = static_cast<int64_t>(self->source_.size()) - self->position_;
    if (left <= 0) return AVERROR_EOF;
    const int n = static_cast<int>(std::min<int64_t>(left, size));
    // The position moves only after a successful read, so an EIO leaves it where it was.
    if (!self->source_.readAt(static_cast<uint64_t>(self->position_),
                              {buffer, static_cast<size_t>(n)}))
        return AVERROR(EIO);
    self->position_ += n;
    return n;
}

int64_t FfmpegSourceInput::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FfmpegSourceInput*>(opaque);
    const auto size = static_cast<int64_t>(self->source_.size());
    return seekWithin(self->position_, size, offset, whence);
}

}  // namespace platform
