// vell-test-labels: unit
#include "platform/audio/ffmpeg_memory_input.h"

extern "C" {
#include <libavformat/avio.h>
}

#include <gtest/gtest.h>

#include <vector>

namespace {

// Through libavformat's own reads and seeks: far enough apart that they reach the input rather
// than the context's buffer.
TEST(FfmpegMemoryInput, ReadsSeeksAndTellsTheSizeWithinItsBytes) {
    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    platform::FfmpegMemoryInput input(bytes, 4096);
    AVIOContext* io = input.context();
    ASSERT_TRUE(io);
    EXPECT_EQ(avio_size(io), 100000);

    auto readAt = [&](int64_t offset, int size) {
        std::vector<uint8_t> out(static_cast<size_t>(size));
        EXPECT_EQ(avio_seek(io, offset, SEEK_SET), offset);
        const int n = avio_read(io, out.data(), size);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    };
    auto expected = [&](size_t from, size_t to) {
        return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                                    bytes.begin() + static_cast<long>(to));
    };
    EXPECT_EQ(readAt(0, 10), expected(0, 10));
    EXPECT_EQ(readAt(99990, 100), expected(99990, 100000));  // cut at the end
    EXPECT_TRUE(avio_feof(io));
    EXPECT_EQ(readAt(5, 10), expected(5, 15));  // back from the end
    EXPECT_LT(avio_seek(io, 200000, SEEK_SET), 0);
    EXPECT_LT(avio_seek(io, -1, SEEK_SET), 0);
}

}  // namespace
