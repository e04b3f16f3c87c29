// vell-test-labels: threaded nosan
// The mixed file's length, read back by ffprobe through the container's edit list, for sessions
// from a second (one pass) to an hour (pieces on every core). The long tracks are sparse files,
// silent but for a few seconds at each end, so the hour costs a few seconds here (too long
// under the sanitizers, which run the piece-joining paths on short sessions instead).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/recorder/capture/recording_mixer.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

using test_support::run_program;
using test_support::TempDir;

// A track of `bytes` bytes: a tone over its first and last three seconds, silence (a hole in
// the file) between.
void writeSparseTrack(const std::string& path, int64_t bytes, double frequency) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, bytes), 0);
    const int64_t frames = bytes / 4;
    std::vector<float> tone(size_t(std::min<int64_t>(frames, 3 * 48000)));
    for (int64_t start : {int64_t(0), frames - int64_t(tone.size())}) {
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] =
                0.2f * float(std::sin(2 * M_PI * frequency * double(start + int64_t(i)) / 48000));
        ASSERT_EQ(::pwrite(fd, tone.data(), tone.size() * 4, start * 4), ssize_t(tone.size() * 4));
    }
    ::close(fd);
}

TEST(RecordingMixerLengthTest, TheEditListGivesTheMixedLengthToTheSample) {
    struct Case {
        int64_t micBytes, appBytes;
    };
    const int64_t second = 48000 * 4;
    const Case cases[] = {
        {second + 4 * 333, second / 2 + 2},             // 1 s: one pass
        {240 * second + 4 * 777 + 3, 200 * second},     // 4 min: pieces
        {3600 * second, 3660 * second + 4 * 1001 + 1},  // 61 min: pieces
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeSparseTrack(dir.file("mic.pcm"), c.micBytes, 440);
        writeSparseTrack(dir.file("app.pcm"), c.appBytes, 1000);
        ASSERT_TRUE(RecordingMixer::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"),
                                                  dir.file("o.m4a"))
                        .ok());
        std::string out;
        ASSERT_EQ(run_program(
                      {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                       "stream=duration_ts", "-of", "default=nw=1", dir.file("o.m4a")},
                      "", out),
                  0);
        EXPECT_EQ(out,
                  "duration_ts=" + std::to_string(std::max(c.micBytes, c.appBytes) / 4) + "\n");
    }
}

}  // namespace
}  // namespace bv
