// vell-test-labels: unit
#include "platform/audio_probe.h"

#include "p2p/tests/support/test_support.h"
#include "platform/bytes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
using libvell::testing::read_whole_file;
using libvell::testing::run_program;
using libvell::testing::TempDir;

bool makeSine(const std::string& out, const char* seconds, bool aac) {
    std::vector<std::string> argv = {
        "ffmpeg",    "-hide_banner",
        "-loglevel", "error",
        "-nostdin",  "-y",
        "-f",        "lavfi",
        "-i",        std::string("sine=frequency=440:sample_rate=48000:duration=") + seconds,
        "-ac",       "1",
        "-ar",       "48000"};
    if (aac) argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "64k"});
    argv.push_back(out);
    std::string output;
    return run_program(argv, "", output) == 0;
}

TEST(FfmpegAudioProbe, MeasuresWavAndM4aFromFileAndMemory) {
    TempDir dir;
    if (!makeSine(dir.file("a.wav"), "2.5", false) || !makeSine(dir.file("a:b.m4a"), "1.5", true))
        GTEST_SKIP() << "the ffmpeg command line is not available";
    platform::FfmpegAudioProbe probe;
    struct Case {
        std::string file;
        double seconds;
        double tolerance;
    };
    const Case cases[] = {{dir.file("a.wav"), 2.5, 1e-9}, {dir.file("a:b.m4a"), 1.5, 0.05}};
    for (const Case& c : cases) {
        auto fromFile = probe.durationOfFile(c.file);
        ASSERT_TRUE(fromFile) << c.file;
        EXPECT_NEAR(*fromFile, c.seconds, c.tolerance) << c.file;
        std::string bytes = read_whole_file(c.file);
        auto fromMemory = probe.durationOfBytes(platform::asBytes(bytes));
        ASSERT_TRUE(fromMemory) << c.file;
        EXPECT_NEAR(*fromMemory, *fromFile, 0.05) << c.file;
    }
}

TEST(FfmpegAudioProbe, NonAudioGivesNothing) {
    TempDir dir;
    std::ofstream(dir.file("junk.m4a")) << "definitely not an audio file, just some text";
    platform::FfmpegAudioProbe probe;
    EXPECT_FALSE(probe.durationOfFile(dir.file("junk.m4a")));
    EXPECT_FALSE(probe.durationOfFile(dir.file("missing.wav")));
    EXPECT_FALSE(probe.durationOfBytes(platform::asBytes("not audio either, nothing to see")));
    EXPECT_FALSE(probe.durationOfBytes({}));
}

}  // namespace
