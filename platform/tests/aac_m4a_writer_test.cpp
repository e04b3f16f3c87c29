// vell-test-labels: unit
// Our MPEG-4 packet writer against libavformat's muxer: the same packets give the same file,
// byte for byte. The muxer copies packets without reading them, so the packets here are filler
// of sizes an AAC coder gives (loud, quiet, silent), for streams of a second to an hour. And how
// every writer tells a full disk.
#include <gtest/gtest.h>
#include <unistd.h>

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
    ErrorReport error;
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
            ASSERT_TRUE(writer.write(batch, error)) << error.text;
            batch.clear();
        }
    }
    ASSERT_TRUE(writer.write(batch, error)) << error.text;
    ASSERT_TRUE(writer.finish(error)) << error.text;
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
        ErrorReport error;
        auto muxer = openAacPacketFileWriter(dir.file("muxer.m4a"), AudioFileSettings{}, error);
        ASSERT_TRUE(muxer) << error.text;
        writeStream(*muxer, c.length, c.largest);
        auto ours = openM4aPacketFileWriter(dir.file("ours.m4a"), AudioFileSettings{}, error);
        ASSERT_TRUE(ours) << error.text;
        writeStream(*ours, c.length, c.largest);
        const std::string expected = read_whole_file(dir.file("muxer.m4a"));
        const std::string got = read_whole_file(dir.file("ours.m4a"));
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(M4aPacketFileWriterTest, FailsOnceAndStaysFailed) {
    TempDir dir;
    ErrorReport error;
    // A full disk fails the file's header already.
    EXPECT_FALSE(openM4aPacketFileWriter("/dev/full", AudioFileSettings{}, error));
    EXPECT_NE(error.text.find("Could not write the audio file"), std::string::npos) << error.text;
    EXPECT_TRUE(isDiskFull(error.code)) << error.code.message();

    // A packet larger than AAC-LC allows: refused, then nothing more is taken, and the file
    // still gets its movie box (the packets before it stay playable).
    auto writer = openM4aPacketFileWriter(dir.file("o.m4a"), AudioFileSettings{}, error);
    ASSERT_TRUE(writer) << error.text;
    const std::vector<uint8_t> bytes(769, 0);
    AacPackets packets;
    packets.append(-1024, 1024, bytes.data(), 768);
    packets.append(0, 1024, bytes.data(), 769);
    error = {};
    EXPECT_FALSE(writer->write(packets, error));
    EXPECT_NE(error.text.find("Could not write the audio file"), std::string::npos) << error.text;
    EXPECT_FALSE(error.code);
    EXPECT_FALSE(writer->write(packets, error));
    EXPECT_FALSE(writer->finish(error));
    EXPECT_NE(read_whole_file(dir.file("o.m4a")).find("moov"), std::string::npos);
}

// A full disk reaches the caller as its code from each writer, whichever step meets it; a file
// that cannot be created is refused, and the writer that could not open goes quietly.
TEST(AacFileWritersTest, AFullDiskIsToldByItsCode) {
    TempDir dir;
    const std::string full = dir.file("full.m4a");  // the extension chooses the container
    ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
    const std::string nowhere = dir.file("missing/o.m4a");
    const std::vector<float> second(48000, 0.1f);
    for (const std::string& path : {full, nowhere}) {
        ErrorReport error;
        auto writer = openAacFileWriter(path, AudioFileSettings{}, error);
        const bool refused = !writer || !writer->write(second.data(), second.size(), error) ||
                             !writer->finish(error);
        EXPECT_TRUE(refused) << path;
        EXPECT_EQ(isDiskFull(error.code), path == full) << error.text;
    }
    AacPackets packets;
    const std::vector<uint8_t> bytes(700, 0x21);
    for (int64_t pts = -1024; pts < 48000 * 4; pts += 1024)
        packets.append(pts, 1024, bytes.data(), bytes.size());
    for (auto open : {openAacPacketFileWriter, openM4aPacketFileWriter}) {
        for (const std::string& path : {full, nowhere}) {
            ErrorReport error;
            auto writer = open(path, AudioFileSettings{}, error);
            const bool refused =
                !writer || !writer->write(packets, error) || !writer->finish(error);
            EXPECT_TRUE(refused) << path;
            EXPECT_EQ(isDiskFull(error.code), path == full) << error.text;
        }
    }
}

}  // namespace
}  // namespace platform
