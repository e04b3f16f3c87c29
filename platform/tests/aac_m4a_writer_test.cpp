// vell-test-labels: unit
// Our MPEG-4 packet writer against libavformat's muxer: the same packets give the same file,
// byte for byte. The muxer copies packets without reading them, so the packets here are filler
// of sizes an AAC coder gives (loud, quiet, silent), for streams of a second to an hour.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/audio/aac_file_writer.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace platform {
namespace {

using test_support::read_whole_file;
using test_support::TempDir;

// The packets of a stream of `length` frames as the coder stamps them: the first carries the
// 1024 frames of priming, the last ends at `length`. Sizes vary with a slow envelope up to
// `largest` bytes.
void writeStream(AacPacketFileWriter& writer, int64_t length, uint32_t largest) {
    std::string error;
    AacPackets batch;
    const std::vector<uint8_t> filler(largest, 0x21);
    uint32_t random = 12345;
    for (int64_t pts = -1024; pts < length; pts += 1024) {
        random = random * 1103515245u + 12345u;
        const double envelope = 0.5 + 0.5 * std::sin(double(pts) / 1e6);
        const auto size =
            4 + uint32_t(double((random >> 16) % 1000) / 1000 * envelope * double(largest - 4));
        batch.append(pts, std::min<int64_t>(1024, length - pts), filler.data(), size);
        if (batch.packets.size() == 4096) {
            ASSERT_TRUE(writer.write(batch, error)) << error;
            batch.clear();
        }
    }
    ASSERT_TRUE(writer.write(batch, error)) << error;
    ASSERT_TRUE(writer.finish(error)) << error;
}

TEST(M4aPacketFileWriterTest, WritesTheMuxersBytes) {
    struct Case {
        int64_t length;
        uint32_t largest;
    };
    const int64_t minute = 60 * 48000;
    const Case cases[] = {
        {48000 + 333, 768},      // 1 s: one chunk, a short last packet
        {4 * minute, 768},       // several chunks of 1 MiB, all packets whole
        {61 * minute + 1, 700},  // an hour: many chunks, a one-frame last packet
        {10 * minute, 10},       // silence: one chunk of small packets, below the nominal rate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        TempDir dir;
        std::string error;
        auto muxer = openAacPacketFileWriter(dir.file("muxer.m4a"), AudioFileSettings{}, error);
        ASSERT_TRUE(muxer) << error;
        writeStream(*muxer, c.length, c.largest);
        auto ours = openM4aPacketFileWriter(dir.file("ours.m4a"), AudioFileSettings{}, error);
        ASSERT_TRUE(ours) << error;
        writeStream(*ours, c.length, c.largest);
        const std::string expected = read_whole_file(dir.file("muxer.m4a"));
        const std::string got = read_whole_file(dir.file("ours.m4a"));
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(M4aPacketFileWriterTest, FailsOnceAndStaysFailed) {
    TempDir dir;
    std::string error;
    // A full disk fails the file's header already.
    EXPECT_FALSE(openM4aPacketFileWriter("/dev/full", AudioFileSettings{}, error));
    EXPECT_NE(error.find("Could not write the audio file"), std::string::npos) << error;

    // A packet larger than AAC-LC allows: refused, then nothing more is taken, and the file
    // still gets its movie box (the packets before it stay playable).
    auto writer = openM4aPacketFileWriter(dir.file("o.m4a"), AudioFileSettings{}, error);
    ASSERT_TRUE(writer) << error;
    const std::vector<uint8_t> bytes(769, 0);
    AacPackets packets;
    packets.append(-1024, 1024, bytes.data(), 768);
    packets.append(0, 1024, bytes.data(), 769);
    error.clear();
    EXPECT_FALSE(writer->write(packets, error));
    EXPECT_NE(error.find("Could not write the audio file"), std::string::npos) << error;
    EXPECT_FALSE(writer->write(packets, error));
    EXPECT_FALSE(writer->finish(error));
    EXPECT_NE(read_whole_file(dir.file("o.m4a")).find("moov"), std::string::npos);
}

}  // namespace
}  // namespace platform
