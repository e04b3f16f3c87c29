#pragma once

// libavformat reading bytes held in memory (a decrypted recording, which is never written to
// disk as plain audio), for the FFmpeg backends of this folder.

#include "platform/files/byte_source.h"

#include <cstdint>
#include <span>

struct AVIOContext;

namespace platform {

// An I/O context over `bytes` that reads, seeks (from the start, the current place or the end)
// and tells the size. The bytes must outlive it, and so must it the format context that uses it
// (close the input first). One thread at a time.
class FfmpegMemoryInput {
  public:
    // `bufferSize`: how much libavformat asks for at a time.
    FfmpegMemoryInput(std::span<const uint8_t> bytes, int bufferSize);
    ~FfmpegMemoryInput();
    FfmpegMemoryInput(const FfmpegMemoryInput&) = delete;
    FfmpegMemoryInput& operator=(const FfmpegMemoryInput&) = delete;

    // Null when memory ran out.
    AVIOContext* context() const { return io_; }

  private:
    static int read(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    std::span<const uint8_t> bytes_;
    int64_t position_ = 0;
    AVIOContext* io_ = nullptr;
};

// The same over a ByteSource: libavformat's reads become reads of the source at the place it
// has reached, so only what the demuxer looks at is ever read.
class FfmpegSourceInput {
  public:
    FfmpegSourceInput(ByteSource& source, int bufferSize);
    ~FfmpegSourceInput();
    FfmpegSourceInput(const FfmpegSourceInput&) = delete;
    FfmpegSourceInput& operator=(const FfmpegSourceInput&) = delete;

    // Null when memory ran out.
    AVIOContext* context() const { return io_; }

  private:
    static int read(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    ByteSource& source_;
    int64_t position_ = 0;
    AVIOContext* io_ = nullptr;
};

}  // namespace platform
