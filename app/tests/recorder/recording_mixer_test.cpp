// vell-test-labels: threaded
#include "app/recorder/capture/recording_mixer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

#include "platform/base/system_error.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

using test_support::run_program;
using test_support::TempDir;
namespace M = RecordingMixer;

// The encoder stand-in: keeps every frame handed over.
struct CollectingWriter : platform::AudioFileWriter {
    // Both pointers lead into the Collected that made this writer, so what was written can still
    // be read after the mixer has destroyed the writer.
    std::vector<float>* frames;
    bool* finished;
    bool write(const float* f, size_t n, platform::ErrorReport&) override {
        frames->insert(frames->end(), f, f + n);
        return true;
    }
    bool finish(platform::ErrorReport&) override {
        *finished = true;
        return true;
    }
};

// The factory's lambda captures `this` and hands out the addresses of both members, so a Collected
// must stay alive and in place until combineTracks has returned.
struct Collected {
    std::vector<float> frames;
    bool finished = false;
    platform::AudioFileWriterFactory factory() {
        return
            [this](const std::string&, const platform::AudioFileSettings&, platform::ErrorReport&) {
                auto w = std::make_unique<CollectingWriter>();
                w->frames = &frames;
                w->finished = &finished;
                return w;
            };
    }
};

// A track is bare 32-bit floats in the machine's byte order, without a header. Up to three extra
// bytes make a file that ends in the middle of a sample, as an interrupted recording might.
void writeTrack(const std::string& path, const std::vector<float>& samples, size_t extraBytes = 0) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 4));
    for (size_t i = 0; i < extraBytes; ++i) out.put('\x7f');
}

// Each level is the loudness of one block, and the gain aims at 0.1: a level of 0.05 gives 0.1 /
// 0.05 = 2. Gains stay between 0.5 and 8, so a level of 1.0 gives 0.5 and not 0.1. A loud block
// also holds its neighbours down: taken alone, 0.05, 0.2 and 0.02 would get 2, 0.5 and 5, but in
// one short list they all get 0.5.
TEST(RecordingMixerTest, LoudnessGainsFollowTheThreeStages) {
    struct Case {
        std::vector<float> levels;
        std::vector<float> expected;
    };
    // The level 0.001 lies below the audible threshold. The gain of the ten loud blocks reaches
    // seven blocks into the silence, so blocks 0 to 16 expect 2.0 and the last three fall back to
    // 1.0.
    std::vector<float> tenLoudTenSilent(20, 0.001f);
    std::fill(tenLoudTenSilent.begin(), tenLoudTenSilent.begin() + 10, 0.05f);
    std::vector<float> twentyExpected(20, 1.0f);
    std::fill(twentyExpected.begin(), twentyExpected.begin() + 17, 2.0f);
    const Case cases[] = {
        {{0.05f, 0.05f}, {2.0f, 2.0f}},
        {{1.0f}, {0.5f}},
        {{0.005f}, {8.0f}},  // 20, clamped
        {{0.0125f}, {8.0f}},
        {{0.00316f}, {8.0f}},   // at the threshold: audible
        {{0.003159f}, {1.0f}},  // below: silent
        {{0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},
        {{0.05f, 0.001f, 0.2f, 0.02f}, {0.5f, 0.5f, 0.5f, 0.5f}},
        {tenLoudTenSilent, twentyExpected},
        {{std::numeric_limits<float>::quiet_NaN(), 0.05f}, {2.0f, 2.0f}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // The gains are compared exactly, without a tolerance. The -1 keeps the message from
        // reading the first element of the empty list.
        EXPECT_EQ(M::loudnessGains(c.levels), c.expected)
            << "first level " << (c.levels.empty() ? -1 : c.levels[0]);
    }
}

// A block is 24000 frames long, so the centres of these two lie at 12000 and 36000. Frame 24000 is
// halfway between them and gets (2 + 1) / 2 = 1.5. Before the first centre and after the last one
// the nearest gain holds, and without any gains the samples are left as they are.
TEST(RecordingMixerTest, GainIsLinearBetweenBlockCentres) {
    const std::vector<float> g{2.0f, 1.0f};
    EXPECT_EQ(M::gainAt(g, 0), 2.0f);
    EXPECT_EQ(M::gainAt(g, 12000), 2.0f);
    EXPECT_EQ(M::gainAt(g, 24000), 1.5f);
    EXPECT_EQ(M::gainAt(g, 36000), 1.0f);
    EXPECT_EQ(M::gainAt(g, 10'000'000), 1.0f);
    EXPECT_EQ(M::gainAt({}, 5), 1.0f);
}

TEST(RecordingMixerTest, BlockLevelsIgnoreNonFiniteSamplesAndTrailingBytes) {
    TempDir dir;
    // 30000 samples make one full block of 24000 and one of 6000.
    std::vector<float> samples(30000, 0.5f);
    samples[3] = std::numeric_limits<float>::infinity();
    samples[4] = std::numeric_limits<float>::quiet_NaN();
    writeTrack(dir.file("t.pcm"), samples, 3);
    auto levels = M::blockLevels(dir.file("t.pcm"));
    ASSERT_TRUE(levels.ok());
    ASSERT_EQ(levels.value().size(), 2u);
    // The two non-finite samples add nothing to the sum of squares but still count in the divisor:
    // 23998 squares of 0.25 are divided by 24000.
    EXPECT_FLOAT_EQ(levels.value()[0], float(std::sqrt(0.25 * 23998 / 24000)));
    // The short last block is averaged over its own 6000 samples. Divided by 24000 it would come
    // out at 0.25.
    EXPECT_FLOAT_EQ(levels.value()[1], 0.5f);
    // Three bytes hold no whole sample, which gives an empty list of levels and no error; a
    // missing file is an error.
    writeTrack(dir.file("tiny.pcm"), {}, 3);
    EXPECT_TRUE(M::blockLevels(dir.file("tiny.pcm")).value().empty());
    EXPECT_FALSE(M::blockLevels(dir.file("missing.pcm")).ok());
}

TEST(RecordingMixerTest, MixSoftClipsTheLevelledSum) {
    const float m[2] = {0.5f, 1000.0f};
    const float a[2] = {0.5f, std::numeric_limits<float>::quiet_NaN()};
    float out[3];
    // The sizes are in bytes: 8 bytes hold two samples, 6 bytes hold one and a half, and three
    // frames are asked for. Empty gain lists mean a gain of 1, so the first frame is tanh((0.5 +
    // 0.5) * 0.72) = 0.61691.
    M::mixChunk(reinterpret_cast<const uint8_t*>(m), 8, reinterpret_cast<const uint8_t*>(a), 6, 3,
                0, {}, {}, out);
    EXPECT_NEAR(out[0], 0.61691f, 1e-5);
    EXPECT_EQ(out[1], 1.0f);  // NaN counts as 0; a huge sum stays within 1
    EXPECT_EQ(out[2], 0.0f);  // both chunks too short
}

TEST(RecordingMixerTest, OutputIsAsLongAsTheLongerTrack) {
    struct Case {
        // The extra bytes go to the microphone track alone. They must not lengthen the output, so
        // three bytes on an otherwise empty track still give zero frames.
        size_t micFrames, appFrames, extraBytes, expected;
    };
    const Case cases[] = {{0, 0, 0, 0},
                          {0, 5000, 0, 5000},
                          {100000, 30000, 0, 100000},
                          {30000, 100000, 2, 100000},
                          {0, 0, 3, 0}};
    for (const Case& c : cases) {
        TempDir dir;
        writeTrack(dir.file("mic.pcm"), std::vector<float>(c.micFrames, 0.05f), c.extraBytes);
        writeTrack(dir.file("app.pcm"), std::vector<float>(c.appFrames, 0.2f));
        Collected sink;
        Status s = M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("o.m4a"),
                                    sink.factory());
        ASSERT_TRUE(s.ok());
        // The writer has to be finished even when there was not a single frame to write.
        EXPECT_TRUE(sink.finished);
        // An assertion rather than an expectation, because the checks below index into the frames.
        ASSERT_EQ(sink.frames.size(), c.expected) << c.micFrames << "/" << c.appFrames;
        // At frame 0 both tracks count: 0.05 at gain 2.0 and 0.2 at gain 0.5 add up to 0.2, which
        // is scaled by 0.72 before tanh.
        if (c.micFrames == 100000) {
            // Past the computer-audio track only the microphone (gain 2.0) contributes.
            EXPECT_NEAR(sink.frames[50000], std::tanh(0.05f * 2.0f * 0.72f), 1e-6);
            EXPECT_NEAR(sink.frames[0], std::tanh((0.05f * 2.0f + 0.2f * 0.5f) * 0.72f), 1e-6);
        }
    }
}

// The piece encoder stand-in: puts the frames it gets where they belong in the stream.
struct PlacingPiece : platform::AacPieceEncoder {
    // The piece covers the frames from `begin` up to but not including `end`, and `at` is the next
    // one to fill. Pieces may run on several threads at once; they share `stream` without a lock
    // because their ranges do not overlap, while the shared count of finished pieces is atomic.
    int64_t begin, end, at;
    std::vector<float>* stream;
    std::atomic<int>* finished;
    int64_t inputBegin() const override { return begin; }
    int64_t inputEnd() const override { return end; }
    bool write(const float* f, size_t n, platform::ErrorReport&) override {
        // Refusing frames past the end makes the mix fail and keeps a piece from writing into its
        // neighbour's range.
        if (at + int64_t(n) > end) return false;
        std::copy(f, f + n, stream->begin() + at);
        at += int64_t(n);
        return true;
    }
    bool finish(platform::ErrorReport&) override {
        // Only a piece that was filled to its last frame counts, so a piece finished too early
        // shows up as a missing count.
        if (at == end) ++*finished;
        return true;
    }
    platform::AacPackets takePackets() override { return {}; }
};

TEST(RecordingMixerTest, PiecesMixTheSameSamplesAsOnePass) {
    TempDir dir;
    // Loudness that changes from block to block, a non-finite sample, tracks of unequal length
    // and neither a whole number of pieces nor of samples.
    std::vector<float> mic(200000), app(150001);
    for (size_t i = 0; i < mic.size(); ++i)
        mic[i] = float((0.02 + 0.3 * double(i % 96000) / 96000) * std::sin(i * 0.05));
    for (size_t i = 0; i < app.size(); ++i) app[i] = float(0.1 * std::sin(i * 0.011));
    // The expected and the actual samples are compared bit by bit below, so both ways of mixing
    // must treat this sample alike.
    mic[77777] = std::numeric_limits<float>::quiet_NaN();
    writeTrack(dir.file("mic.pcm"), mic, 2);
    writeTrack(dir.file("app.pcm"), app);
    Collected single;
    ASSERT_TRUE(M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("o.m4a"),
                                 single.factory())
                    .ok());
    // The microphone track is the longer one, so it sets the length of the mix.
    ASSERT_EQ(single.frames.size(), mic.size());

    // The mix ends in tanh and stays within -1 and 1, so a frame no piece has written keeps -2 and
    // cannot match.
    std::vector<float> stream(mic.size(), -2.0f);
    std::atomic<int> made{0}, finished{0};
    bool fileFinished = false;
    struct CountingFile : platform::AacPacketFileWriter {
        bool* finished;
        bool write(const platform::AacPackets&, platform::ErrorReport&) override { return true; }
        // The assignment both records the call and yields true, the result that reports success.
        bool finish(platform::ErrorReport&) override { return *finished = true; }
    };
    M::PieceOptions pieces;
    // With a limit of 0 even this short recording is mixed in pieces. Equal minimum and maximum
    // sizes fix each piece at 4096 frames, whatever the number of threads.
    pieces.singlePassFrames = 0;
    pieces.minPieceFrames = pieces.maxPieceFrames = 4096;
    pieces.threads = 3;
    pieces.pieces = [&](const platform::AudioFileSettings&, int64_t begin, int64_t end,
                        int64_t length, platform::ErrorReport&) {
        // Each piece is told the length of the whole stream, not its own.
        EXPECT_EQ(length, int64_t(mic.size()));
        ++made;
        auto piece = std::make_unique<PlacingPiece>();
        // Writing starts at the piece's first frame. `at` must be set along with `begin`, since
        // neither has a default value.
        piece->begin = piece->at = begin;
        piece->end = end;
        piece->stream = &stream;
        piece->finished = &finished;
        return piece;
    };
    pieces.files = [&](const std::string&, const platform::AudioFileSettings&,
                       platform::ErrorReport&) {
        auto file = std::make_unique<CountingFile>();
        file->finished = &fileFinished;
        return file;
    };
    ASSERT_TRUE(M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("o.m4a"),
                                 platform::openAacFileWriter, pieces)
                    .ok());
    // 48 pieces cover 196608 frames, and the 49th holds the remaining 3392.
    EXPECT_EQ(made, 49);  // 200000 / 4096, rounded up
    EXPECT_EQ(finished, 49);
    EXPECT_TRUE(fileFinished);
    // The bytes are compared, not values within a tolerance: where a piece begins must not change
    // the gain or the rounding of any sample.
    EXPECT_EQ(std::memcmp(stream.data(), single.frames.data(), stream.size() * 4), 0);
}

TEST(RecordingMixerTest, FailuresComeBeforeAnyOutput) {
    TempDir dir;
    writeTrack(dir.file("app.pcm"), std::vector<float>(100, 0.1f));
    bool made = false;
    Status s = M::combineTracks(
        dir.file("missing.pcm"), dir.file("app.pcm"), dir.file("o.m4a"),
        [&](const std::string&, const platform::AudioFileSettings&, platform::ErrorReport&) {
            // The factory would create the output, so it must not be called before both tracks
            // have proved readable.
            made = true;
            return nullptr;
        });
    ASSERT_FALSE(s.ok());
    EXPECT_FALSE(made);
    // The message has to name the track that could not be read.
    EXPECT_NE(s.failure().description().find("missing.pcm"), std::string::npos);
}

TEST(RecordingMixerTest, AnEncoderFailureStopsTheMixAndIsPassedOn) {
    struct Failing : platform::AudioFileWriter {
        int writes = 0;
        bool write(const float*, size_t, platform::ErrorReport& error) override {
            // The first two writes succeed and the third fails, so the error arises in the middle
            // of the mix. The 20 s tracks below are long enough to need at least three writes.
            if (++writes < 3) return true;
            error = {"No space left on device",
                     std::make_error_code(std::errc::no_space_on_device)};
            return false;
        }
        bool finish(platform::ErrorReport&) override { return true; }
    };
    TempDir dir;
    writeTrack(dir.file("mic.pcm"), std::vector<float>(48000 * 20, 0.1f));
    writeTrack(dir.file("app.pcm"), std::vector<float>(48000 * 20, 0.1f));
    Status s = M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("o.m4a"),
                                [](const std::string&, const platform::AudioFileSettings&,
                                   platform::ErrorReport&) { return std::make_unique<Failing>(); });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.failure().description(), "No space left on device");
    // The error code has to survive along with the text, because a full disk is recognised by the
    // cause and not by the wording.
    EXPECT_TRUE(platform::isDiskFull(s.failure().cause()));
}

// Returns the chosen entries of the first audio stream as lines of the form key=value. The exit
// code is ignored; if ffprobe fails, the callers' comparisons fail on the missing text.
std::string probe(const std::string& path, const std::string& entries) {
    std::string out;
    run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                 entries, "-of", "default=nw=1", path},
                "", out);
    return out;
}

TEST(RecordingMixerTest, RealAacFileDecodesToTheMixedLength) {
    TempDir dir;
    // The 777 extra frames keep the length from being a whole number of 1024-frame AAC packets, so
    // the last packet is only partly filled.
    std::vector<float> tone(48000 * 3 + 777);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * float(std::sin(2 * M_PI * 440 * i / 48000.0));
    writeTrack(dir.file("mic.pcm"), tone);
    writeTrack(dir.file("app.pcm"), std::vector<float>(48000, 0.0f));
    ASSERT_TRUE(M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("o.m4a")).ok());
    const std::string info =
        probe(dir.file("o.m4a"), "stream=codec_name,sample_rate,channels,profile,bit_rate");
    EXPECT_NE(info.find("codec_name=aac"), std::string::npos) << info;
    EXPECT_NE(info.find("sample_rate=48000"), std::string::npos) << info;
    EXPECT_NE(info.find("channels=1"), std::string::npos) << info;
    EXPECT_NE(info.find("profile=LC"), std::string::npos) << info;
    const size_t at = info.find("bit_rate=");
    ASSERT_NE(at, std::string::npos);
    // The 9 skips the characters of "bit_rate=", and stol stops at the end of the line.
    const long rate = std::stol(info.substr(at + 9));
    EXPECT_NEAR(rate, 64000, 12000);

    std::string decoded;
    ASSERT_EQ(run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", dir.file("o.m4a"), "-f", "f32le",
                           "-ac", "1", "-ar", "48000", "-"},
                          "", decoded),
              0);
    // The container states the mixed length exactly; the ffmpeg command line removes the
    // encoder's priming but keeps the last packet's padding.
    EXPECT_EQ(probe(dir.file("o.m4a"), "stream=duration_ts"),
              "duration_ts=" + std::to_string(tone.size()) + "\n");
    const size_t frames = decoded.size() / 4;
    EXPECT_GE(frames, tone.size());
    EXPECT_LT(frames, tone.size() + 1024);
    // No shift: the decoded tone lines up with the mixed one (the priming is gone).
    std::vector<float> out(frames);
    std::memcpy(out.data(), decoded.data(), frames * 4);
    double same = 0, shifted = 0;
    // One second from the middle of the tone, away from the encoder's start and from the padding
    // at the end.
    for (size_t i = 48000; i < 96000; ++i) {
        // The tone's level is 0.3 / sqrt(2) = 0.212, for which a gain of 0.47 would do; the lower
        // limit lifts it to 0.5.
        const double expected =
            std::tanh(tone[i] * M::gainAt(M::loudnessGains({0.3f / float(M_SQRT2)}), 0) * 0.72f);
        same += std::fabs(out[i] - expected);
        // A 440 Hz period is about 109 samples long, so 50 samples are nearly half of it and the
        // shifted tone runs almost opposite. If the priming were still there, the unshifted sum
        // would not be clearly the smaller one.
        shifted += std::fabs(out[i + 50] - expected);
    }
    EXPECT_LT(same, shifted / 4);
    // Permission of the kept file.
    struct stat st {};
    ASSERT_EQ(stat(dir.file("o.m4a").c_str(), &st), 0);
    // The mask strips the file type bits; only the owner may read and write the recording.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

std::vector<float> decode(const std::string& path) {
    std::string bytes;
    // An expectation, because the fatal assertions of GoogleTest cannot be used in a function that
    // returns a value.
    EXPECT_EQ(
        run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"}, "", bytes),
        0);
    std::vector<float> out(bytes.size() / 4);
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Signal-to-noise ratio, with the difference between the two as the noise: a difference with a
// hundredth of the reference's energy gives 20 dB.
double snrDb(const float* reference, const float* other, size_t n) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < n; ++i) {
        signal += double(reference[i]) * reference[i];
        noise += double(other[i] - reference[i]) * (other[i] - reference[i]);
    }
    // The floor avoids a division by zero when both are identical.
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

// The largest step between neighbouring samples; a click at a join shows up as a step larger than
// the signal itself makes.
double largestJump(const float* x, size_t n) {
    double jump = 0;
    for (size_t i = 1; i < n; ++i) jump = std::max(jump, double(std::fabs(x[i] - x[i - 1])));
    return jump;
}

// A steady tone, a sweep from 100 Hz to 8 kHz and speech-like voiced syllables over a little
// noise, a third of the time each.
std::vector<float> toneSweepSpeech(size_t seconds) {
    std::vector<float> x(seconds * 48000);
    // A fixed seed gives the same noise in each run.
    std::minstd_rand noise(3);
    double sweepPhase = 0, voicePhase = 0;
    const size_t third = x.size() / 3;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / 48000;
        const double n = (double(noise()) / noise.max() - 0.5);
        if (i < third) {
            x[i] = float(0.3 * std::sin(2 * M_PI * 440 * t));
        } else if (i < 2 * third) {
            const double f = 100 * std::pow(80.0, double(i - third) / double(third));
            // The phase is summed up sample by sample because the frequency keeps changing;
            // multiplying the current frequency by the time would give a different pitch. The
            // voice below does the same.
            sweepPhase += 2 * M_PI * f / 48000;
            x[i] = float(0.25 * std::sin(sweepPhase));
        } else {
            voicePhase += 2 * M_PI * (130 + 40 * std::sin(2 * M_PI * 1.5 * t)) / 48000;
            double voiced = 0;
            // Twelve harmonics, each weaker in proportion to its number, make a buzz like that of
            // a voice.
            for (int h = 1; h <= 12; ++h) voiced += std::sin(h * voicePhase) / h;
            // The loudness swings between 0.25 and 1. The absolute value doubles the 2.5 Hz, which
            // makes five syllables a second.
            const double syllable = 0.25 + 0.75 * std::fabs(std::sin(2 * M_PI * 2.5 * t));
            x[i] = float(0.12 * syllable * voiced + 0.01 * n);
        }
    }
    return x;
}

TEST(RecordingMixerTest, PiecesJoinInaudibly) {
    TempDir dir;
    const std::vector<float> mic = toneSweepSpeech(72);
    writeTrack(dir.file("mic.pcm"), mic);
    writeTrack(dir.file("app.pcm"), std::vector<float>(48000 * 5, 0.0f));
    // The mixed samples themselves, and a single-pass encode of them.
    Collected mixed;
    ASSERT_TRUE(M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("x.m4a"),
                                 mixed.factory())
                    .ok());
    ASSERT_TRUE(
        M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("single.m4a")).ok());
    // The same session in pieces of 11.52 s (each piece's encoder starting about ten seconds
    // early): two joins in each signal.
    M::PieceOptions pieces;
    pieces.singlePassFrames = 0;
    // 540 whole packets of 1024 frames. The 72 s make six full pieces and a quarter of one, so
    // there are six joins.
    pieces.minPieceFrames = pieces.maxPieceFrames = 540 * 1024;
    pieces.threads = 3;
    ASSERT_TRUE(M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("joined.m4a"),
                                 platform::openAacFileWriter, pieces)
                    .ok());
    EXPECT_EQ(probe(dir.file("joined.m4a"), "stream=duration_ts"),
              "duration_ts=" + std::to_string(mic.size()) + "\n");
    const std::vector<float> single = decode(dir.file("single.m4a"));
    const std::vector<float> joined = decode(dir.file("joined.m4a"));
    // Equal lengths, and at least that of the microphone track, keep the windows below inside all
    // three signals.
    ASSERT_EQ(joined.size(), single.size());
    ASSERT_GE(single.size(), mic.size());
    for (size_t join = 540 * 1024; join < mic.size(); join += 540 * 1024) {
        // The window reaches two packets to either side of the join.
        const size_t from = join - 2048, n = 4096;
        const double codec = snrDb(&mixed.frames[from], &single[from], n);
        const double apart = snrDb(&single[from], &joined[from], n);
        // The two encodes may differ from each other by little more than the single pass differs
        // from the mix: 3 dB allows about twice the noise energy.
        EXPECT_GE(apart, codec - 3) << "join at " << join;
        const double jump =
            std::max(largestJump(&mixed.frames[from], n), largestJump(&single[from], n));
        // Steps that the signal or the codec makes anyway are allowed, plus a tenth.
        EXPECT_LE(largestJump(&joined[from], n), jump * 1.1) << "join at " << join;
    }
}

TEST(RecordingMixerTest, TwoEmptyTracksGiveAFileWithoutAudio) {
    TempDir dir;
    writeTrack(dir.file("mic.pcm"), {});
    writeTrack(dir.file("app.pcm"), {});
    ASSERT_TRUE(M::combineTracks(dir.file("mic.pcm"), dir.file("app.pcm"), dir.file("o.m4a")).ok());
    std::string decoded;
    // The exit code is left unchecked; what counts is that no samples come out.
    run_program({"/usr/bin/ffmpeg", "-v", "error", "-i", dir.file("o.m4a"), "-f", "f32le", "-"}, "",
                decoded);
    EXPECT_EQ(decoded.size(), 0u);
}

}  // namespace
}  // namespace bv
