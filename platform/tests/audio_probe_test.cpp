// vell-test-labels: unit
#include "platform/audio/audio_probe.h"

#include "platform/base/bytes.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {
using test_support::read_whole_file;
using test_support::run_program;
using test_support::TempDir;

// The bytes of a string read by position, counting what was read.
class StringSource final : public platform::ByteSource {
  public:
    explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_.size(); }
    // All or nothing: a range that runs past the end is refused before anything is copied or
    // counted, so the caller never gets a short read.
    bool readAt(uint64_t offset, std::span<uint8_t> out) override {
        if (offset + out.size() > bytes_.size()) return false;
        std::copy_n(bytes_.data() + offset, out.size(), out.data());
        bytesRead += out.size();
        return true;
    }
    uint64_t bytesRead = 0;

  private:
    std::string bytes_;
};

// FFmpeg picks the container from the extension of `out`; `aac` adds the coder and its bit rate.
// False covers both a missing program and a failed run, and the caller then skips its test.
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
    // FFmpeg reads a word before a colon as a protocol name, so the second file name checks that a
    // path holding a colon is still opened as a file.
    if (!makeSine(dir.file("a.wav"), "2.5", false) || !makeSine(dir.file("a:b.m4a"), "1.5", true))
        GTEST_SKIP() << "the ffmpeg command line is not available";
    platform::FfmpegAudioProbe probe;
    struct Case {
        std::string file;
        double seconds;
        double tolerance;
    };
    // A WAV gives its length to the sample: 2.5 s are 120000 frames. AAC comes in packets of 1024
    // frames, about 21 ms, and 72000 frames are 70.3 packets, hence the wider tolerance.
    const Case cases[] = {{dir.file("a.wav"), 2.5, 1e-9}, {dir.file("a:b.m4a"), 1.5, 0.05}};
    for (const Case& c : cases) {
        auto fromFile = probe.durationOfFile(c.file);
        ASSERT_TRUE(fromFile) << c.file;
        EXPECT_NEAR(*fromFile, c.seconds, c.tolerance) << c.file;
        std::string bytes = read_whole_file(c.file);
        auto fromMemory = probe.durationOfBytes(platform::asBytes(bytes));
        ASSERT_TRUE(fromMemory) << c.file;
        EXPECT_NEAR(*fromMemory, *fromFile, 0.05) << c.file;
        StringSource source(bytes);
        auto fromSource = probe.durationOfSource(source);
        ASSERT_TRUE(fromSource) << c.file;
        // Both calls see the same bytes with no file name to help, so the results must be equal,
        // not just near.
        EXPECT_EQ(*fromSource, *fromMemory) << c.file;
    }
}

TEST(FfmpegAudioProbe, NonAudioGivesNothing) {
    TempDir dir;
    // The name promises M4A, but the contents must decide.
    std::ofstream(dir.file("junk.m4a")) << "definitely not an audio file, just some text";
    platform::FfmpegAudioProbe probe;
    EXPECT_FALSE(probe.durationOfFile(dir.file("junk.m4a")));
    EXPECT_FALSE(probe.durationOfFile(dir.file("missing.wav")));
    EXPECT_FALSE(probe.durationOfBytes(platform::asBytes("not audio either, nothing to see")));
    EXPECT_FALSE(probe.durationOfBytes({}));
    StringSource empty("");
    EXPECT_FALSE(probe.durationOfSource(empty));
}

// A long recording is measured from what the demuxer looks at, not read whole: a WAV of 256 MiB
// (48 kHz, mono, 16 bit) whose samples are never read.
TEST(FfmpegAudioProbe, ASourceIsReadOnlyWhereTheDemuxerLooks) {
    constexpr uint64_t kSize = uint64_t{256} << 20;
    // Writes the lowest byte first, as RIFF does: 48000 is 0xBB80, so le(48000, 4) gives 80 BB 00
    // 00.
    auto le = [](uint64_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
        return out;
    };
    // The header is 12 + 24 + 8 = 44 bytes. The RIFF size leaves out its own first 8 bytes, the
    // data size all 44. The 96000 is the byte rate, 48000 frames of 2 bytes.
    const std::string header = "RIFF" + le(kSize - 8, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                               le(1, 2) + le(48000, 4) + le(96000, 4) + le(2, 2) + le(16, 2) +
                               "data" + le(kSize - 44, 4);
    class Sparse final : public platform::ByteSource {
      public:
        explicit Sparse(std::string head) : head_(std::move(head)) {}
        uint64_t size() const override { return kSize; }
        // Serves the header from memory and zeros for the samples, so the 256 MiB are never
        // allocated; the count grows by what was asked for.
        bool readAt(uint64_t offset, std::span<uint8_t> out) override {
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = offset + i < head_.size() ? uint8_t(head_[offset + i]) : 0;
            bytesRead += out.size();
            return true;
        }
        uint64_t bytesRead = 0;

      private:
        std::string head_;
    } source(header);
    platform::FfmpegAudioProbe probe;
    auto seconds = probe.durationOfSource(source);
    ASSERT_TRUE(seconds);
    // (268435456 - 44) / 96000 is about 2796.2 seconds.
    EXPECT_NEAR(*seconds, double(kSize - 44) / 96000, 1e-3);
    // 8 MiB is a 32nd of the file: room for probing, far too little for reading it through.
    EXPECT_LT(source.bytesRead, uint64_t{8} << 20);
}

}  // namespace
