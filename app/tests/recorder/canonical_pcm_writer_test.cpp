// vell-test-labels: unit
#include "app/recorder/capture/canonical_pcm_writer.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <cmath>
#include <cstring>
#include <new>

#include "app/recorder/capture/recording_clock.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {

using platform::AudioBuffer;
using platform::makeFloatBuffer;
using test_support::read_whole_file;
using test_support::TempDir;

// Reads the file's raw bytes as 32-bit floats. They are copied because a string's storage need not
// be aligned for float; up to three trailing bytes would be dropped by the division, so tests that
// need the exact size compare it separately.
std::vector<float> samplesOf(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Each phase is computed from the index, not accumulated, so rounding errors do not add up over a
// long buffer.
std::vector<float> sine(size_t n, double freq, int rate, float amplitude = 1.0f) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * double(i) / rate));
    return out;
}

// Four and a half seconds pass in all, two of them paused, which leaves 2.5. Had the second pause
// call restarted the pause, just one second would be taken off and the end would read 3.5.
TEST(RecordingClockTest, PausesKeepTheFirstPauseAndStandStill) {
    platform::FakeMonotonicClock time;
    RecordingClock clock(time);
    time.advanceSeconds(2.0);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2.0);
    clock.setPaused(false);  // resuming while running changes nothing
    clock.setPaused(true);
    time.advanceSeconds(1.0);
    clock.setPaused(true);  // a second pause keeps the first pause time
    time.advanceSeconds(1.0);
    EXPECT_TRUE(clock.isPaused());
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2.0);
    clock.setPaused(false);
    time.advanceSeconds(0.5);
    EXPECT_FALSE(clock.isPaused());
    EXPECT_DOUBLE_EQ(clock.elapsed(), 2.5);
}

// Sound handed over late is placed by when it was captured: a moment before a pause that has
// since ended is not moved back by it, and the pauses a stretch of sound falls in are known.
TEST(RecordingClockTest, MomentsArePlacedByThePausesBeforeThem) {
    platform::FakeMonotonicClock time;
    RecordingClock clock(time);
    const int64_t began = clock.beganAt();
    const int64_t second = 1'000'000'000;
    time.advanceSeconds(1.0);
    clock.setPaused(true);  // 1 s to 3 s
    time.advanceSeconds(2.0);
    clock.setPaused(false);
    time.advanceSeconds(1.0);
    clock.setPaused(true);  // from 4 s on
    // This is a reading of the underlying clock, not recorded time: 4 s after the start, although
    // 2 s had been recorded by then.
    EXPECT_EQ(clock.pausedSince(), began + 4 * second);
    time.advanceSeconds(1.0);
    const struct {
        double at, elapsed;
    } moments[] = {{0.5, 0.5}, {1.0, 1.0}, {2.0, 1.0}, {3.0, 1.0}, {3.5, 1.5}, {4.5, 2.0}};
    // At 2.0 s the first pause is under way, so time stands at 1.0. At 3.5 s its full 2 s come
    // off, giving 1.5. At 4.5 s the open pause holds time at 4 - 2 = 2.0.
    for (const auto& m : moments)
        EXPECT_DOUBLE_EQ(clock.elapsedAt(began + int64_t(m.at * 1e9)), m.elapsed) << m.at;
    using Pauses = std::vector<std::pair<int64_t, int64_t>>;
    // A stretch that ends exactly where a pause begins contains none of it.
    EXPECT_EQ(clock.pausesWithin(began, began + second), Pauses{});
    // The second pause is still open, so it is cut at the end of the stretch, 6 s, even though the
    // clock itself stands at 5 s.
    EXPECT_EQ(
        clock.pausesWithin(began + second / 2, began + 6 * second),
        (Pauses{{began + second, began + 3 * second}, {began + 4 * second, began + 6 * second}}));
    // A stretch wholly inside a pause comes back as itself, 2 s to 2.5 s, not as the full pause.
    EXPECT_EQ(clock.pausesWithin(began + 2 * second, began + 5 * second / 2),
              (Pauses{{began + 2 * second, began + 5 * second / 2}}));
}

TEST(RecordingClockTest, ANewTimeLineBeginsAtItsResetAndPlacesMomentsOnIt) {
    platform::FakeMonotonicClock time;
    RecordingClock clock(time);
    time.advanceSeconds(1.0);
    clock.setPaused(true);
    time.advanceSeconds(1.0);
    // A new time line forgets the old one's pause and begins at once.
    clock.reset();
    EXPECT_FALSE(clock.isPaused());
    // Exact equality works because the fake clock moves just when the test advances it.
    EXPECT_EQ(clock.beganAt(), time.nowNanos());
    const int64_t began = time.nowNanos();
    time.advanceSeconds(1.5);
    EXPECT_DOUBLE_EQ(clock.elapsed(), 1.5);
    // A buffer stamped when it was captured is placed at that moment, however late it is
    // handled; a monitor's sound still to be played lies ahead of now.
    EXPECT_DOUBLE_EQ(clock.elapsedAt(began + 500'000'000), 0.5);
    // The clock stands at 1.5 s here, so this moment is half a second in the future and is not
    // clamped to now.
    EXPECT_DOUBLE_EQ(clock.elapsedAt(began + 2'000'000'000), 2.0);
    clock.setPaused(true);
    time.advanceSeconds(2.0);
    EXPECT_DOUBLE_EQ(clock.elapsedAt(time.nowNanos()), 1.5);
    clock.setPaused(false);
    // After the 2 s pause now reads 1.5 again, and a moment 0.1 s ahead lands at 1.6.
    EXPECT_DOUBLE_EQ(clock.elapsedAt(time.nowNanos() + 100'000'000), 1.6);
}

// alignTo is the time in seconds at which the buffer ends. The zeros expected are the buffer's
// start in 48 kHz frames less what is already written, and none if that is negative.
struct AlignCase {
    double alignTo;
    int frames;
    int rate;
    int64_t alreadyWritten;
    int64_t expectedZeros;
};

// For the first case, 0.5 s is 24000 frames and the buffer covers the last 480, so 23520 zeros go
// first. For the second, 2 - 1024/44100 s times 48000 is about 94885.4, cut to 94885. In the
// third, 30000 frames already lie past frame 23520.
TEST(CanonicalPCMWriterTest, AlignmentPadsUpToTheBufferStartAndNeverTrims) {
    const AlignCase cases[] = {
        {0.5, 480, 48000, 0, 23520},   // start 0.49 s
        {2.0, 1024, 44100, 0, 94885},  // start 1.97678 s, cut not rounded
        {0.5, 480, 48000, 30000, 0},   // already past: nothing padded, nothing removed
    };
    for (const AlignCase& c : cases) {
        TempDir dir;
        auto opened = CanonicalPCMWriter::open(dir.file("t.pcm"));
        ASSERT_TRUE(opened.ok());
        auto& writer = *opened.value();
        // The earlier sound is 0.25 and the buffer under test 0.5, so the two can be told apart in
        // the file.
        if (c.alreadyWritten > 0)
            (void)writer.write(makeFloatBuffer(std::vector<float>(c.alreadyWritten, 0.25f)));
        const int64_t before = writer.framesWritten();
        WriteResult r =
            writer.write(makeFloatBuffer(std::vector<float>(c.frames, 0.5f), c.rate), c.alignTo);
        // The flag is set even when no zeros were needed; it says that the alignment was dealt
        // with, not that padding was written.
        EXPECT_TRUE(r.alignmentApplied);
        writer.close();
        const auto samples = samplesOf(read_whole_file(dir.file("t.pcm")));
        ASSERT_EQ(int64_t(samples.size()), writer.framesWritten());
        for (int64_t i = before; i < before + c.expectedZeros; ++i)
            ASSERT_EQ(samples[i], 0.0f) << i;
        // The sample right after the expected zeros must carry sound, which catches padding that
        // is one frame too long.
        EXPECT_NE(samples[before + c.expectedZeros], 0.0f) << "alignTo " << c.alignTo;
        // A 44.1 kHz buffer passes through the resampler, whose delay makes its exact output
        // length unsuitable for an equality check.
        if (c.rate == 48000) {
            EXPECT_EQ(writer.framesWritten(), c.alreadyWritten + c.expectedZeros + c.frames);
        }
        // The last earlier sample is still there, so overlap did not cut into what was written.
        if (c.alreadyWritten > 0) {
            EXPECT_EQ(samples[c.alreadyWritten - 1], 0.25f);
        }
    }
}

// A default-constructed writer has no file, yet it still counts frames, which is enough to show
// that no zeros were added.
TEST(CanonicalPCMWriterTest, NoAlignmentNeverPads) {
    CanonicalPCMWriter writer;
    (void)writer.write(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    EXPECT_EQ(writer.framesWritten(), 480);
}

TEST(CanonicalPCMWriterTest, FormatChangeMidStreamContinuesTheSameFile) {
    TempDir dir;
    auto writer = std::move(CanonicalPCMWriter::open(dir.file("t.pcm")).value());
    // 44.1 kHz stereo: left and right differ, so the average rule shows.
    std::vector<float> stereo(4410 * 2);
    for (size_t i = 0; i < stereo.size(); i += 2) {
        stereo[i] = 0.6f;
        stereo[i + 1] = 0.2f;
    }
    // Ten blocks of 4410 frames make 44100, one second at this rate, fed in pieces so the
    // resampler has to carry its state across calls.
    for (int k = 0; k < 10; ++k) (void)writer->write(makeFloatBuffer(stereo, 44100, 2));
    const int64_t afterStereo = writer->framesWritten();
    EXPECT_NEAR(double(afterStereo), 48000.0, 64.0);  // 1 s, less the resampler's delay
    (void)writer->write(makeFloatBuffer(std::vector<float>(4800, -0.5f), 48000, 1));
    writer->close();
    const auto samples = samplesOf(read_whole_file(dir.file("t.pcm")));
    ASSERT_EQ(int64_t(samples.size()), writer->framesWritten());
    // The second format is already 48 kHz mono, so its 4800 frames add exactly 4800.
    EXPECT_EQ(writer->framesWritten(), afterStereo + 4800);
    // Frame 24000 is half a second in, well away from the resampler's settling at the start.
    EXPECT_NEAR(samples[24000], 0.4f, 1e-3);  // mean of 0.6 and 0.2
    EXPECT_FLOAT_EQ(samples[afterStereo + 100], -0.5f);
}

TEST(CanonicalPCMWriterTest, ClosedAndUnreadableBuffersAreSkipped) {
    TempDir dir;
    auto writer = std::move(CanonicalPCMWriter::open(dir.file("t.pcm")).value());
    // Forty bytes would fit ten mono floats, so it is the missing format, not the size, that makes
    // this buffer unreadable.
    AudioBuffer noFormat;
    noFormat.frames = 10;
    noFormat.bytes.resize(40);
    AudioBuffer shortBytes = makeFloatBuffer(std::vector<float>(10, 0.5f));
    // Claims eleven frames while holding the bytes of ten; reading it as declared would run past
    // the end.
    shortBytes.frames = 11;
    // Both calls ask for alignment to 1 s, and the zero count below shows that a rejected buffer
    // leaves no padding behind.
    EXPECT_FALSE(writer->write(noFormat, 1.0).alignmentApplied);
    EXPECT_FALSE(writer->write(shortBytes, 1.0).alignmentApplied);
    EXPECT_EQ(writer->framesWritten(), 0);
    (void)writer->write(makeFloatBuffer(std::vector<float>(100, 0.5f)));
    writer->close();
    // Closing twice is allowed, and a write after that reports level zero and adds no frames.
    writer->close();
    WriteResult late = writer->write(makeFloatBuffer(std::vector<float>(100, 0.5f)), 5.0);
    EXPECT_EQ(late.level, 0.0f);
    EXPECT_FALSE(late.alignmentApplied);
    EXPECT_EQ(writer->framesWritten(), 100);
    EXPECT_EQ(read_whole_file(dir.file("t.pcm")).size(), 400u);
}

TEST(CanonicalPCMWriterTest, LevelsFollowDecibels) {
    CanonicalPCMWriter meterOnly;
    EXPECT_EQ(meterOnly.write(makeFloatBuffer(std::vector<float>(480, 0.0f))).level, 0.0f);
    const float full = meterOnly.write(makeFloatBuffer(sine(4800, 1000, 48000))).level;
    // A full-scale sine has an RMS of 1/√2, or -3.0103 dB. The meter maps -55 dB to 0 and 0 dB to
    // 1, giving about 0.945. The 4800 samples hold 100 whole cycles, so no partial cycle skews the
    // mean.
    EXPECT_NEAR(full, (55.0 - 3.0103) / 55.0, 2e-3);
    const float quiet = meterOnly.write(makeFloatBuffer(std::vector<float>(480, 0.001f))).level;
    EXPECT_EQ(quiet, 0.0f);  // -60 dBFS
    // A level above full scale, about +6 dB, is clamped to 1.
    EXPECT_EQ(meterOnly.write(makeFloatBuffer(std::vector<float>(480, 2.0f))).level, 1.0f);
    // Metering alone still advances the count, silent buffers included.
    EXPECT_EQ(meterOnly.framesWritten(), 480 + 4800 + 480 + 480);
}

TEST(CanonicalPCMWriterTest, ConverterFailuresAreConversionErrors) {
    // A factory that returns null means that the format has no converter, and the error then names
    // the format.
    CanonicalPCMWriter none([](const platform::AudioFormat&) { return nullptr; });
    WriteResult r = none.write(makeFloatBuffer(std::vector<float>(480, 0.5f), 44100, 2));
    ASSERT_TRUE(r.conversionError);
    EXPECT_EQ(r.conversionError->localizedDescription(),
              "Audio conversion failed: Unsupported input format 2 ch, 44100 Hz, f32, interleaved");

    struct Broken : platform::AudioConverter {
        Status convert(const AudioBuffer&, std::vector<float>&, std::string&) override {
            return Status::error;
        }
    };
    CanonicalPCMWriter broken(
        [](const platform::AudioFormat&) { return std::make_unique<Broken>(); });
    // Ending at 1 s with 480 frames, the buffer starts at 0.99 s, so 47520 zeros are written
    // before the conversion fails. The failed frames themselves are not counted.
    r = broken.write(makeFloatBuffer(std::vector<float>(480, 0.5f)), 1.0);
    ASSERT_TRUE(r.conversionError);
    EXPECT_TRUE(r.alignmentApplied);  // the padding before the failure stays
    // The converter left its error text empty, so the writer supplies this one.
    EXPECT_EQ(r.conversionError->payload(), "Unknown converter error");
    EXPECT_EQ(broken.framesWritten(), 47520);

    // The memory for the converted samples cannot be had: the buffer fails, the writer goes on.
    struct Starved : platform::AudioConverter {
        Status convert(const AudioBuffer&, std::vector<float>&, std::string&) override {
            throw std::bad_alloc();
        }
    };
    CanonicalPCMWriter starved(
        [](const platform::AudioFormat&) { return std::make_unique<Starved>(); });
    r = starved.write(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    ASSERT_TRUE(r.conversionError);
    // The exception is caught inside write and returned as an ordinary conversion error. No
    // alignment was asked for, so nothing is written.
    EXPECT_EQ(r.conversionError->payload(), "Could not allocate the conversion buffer");
    EXPECT_EQ(starved.framesWritten(), 0);
}

TEST(CanonicalPCMWriterTest, AFullDiskStopsTheWriterWithoutDrift) {
    // On Linux this device opens normally but fails every write with ENOSPC, so the failure shows
    // up at the first write and not at open.
    auto opened = CanonicalPCMWriter::open("/dev/full");
    ASSERT_TRUE(opened.ok());
    auto& writer = *opened.value();
    std::vector<StorageFailure> reported;
    writer.setStorageFailureHandler([&](const StorageFailure& f) { reported.push_back(f); });
    WriteResult r = writer.write(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    ASSERT_TRUE(r.storageError);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].error, ENOSPC);
    EXPECT_EQ(reported[0].description, *r.storageError);
    EXPECT_NE(r.storageError->find("No space left on device"), std::string::npos);
    // Frames that did not reach the disk are not counted, so the count keeps matching the file.
    EXPECT_EQ(writer.framesWritten(), 0);
    EXPECT_TRUE(writer.storageFailure());
    // The failure lasts: this write is dropped without an error, a second call to the handler or a
    // change in the count.
    r = writer.write(makeFloatBuffer(std::vector<float>(480, 0.5f)));
    EXPECT_FALSE(r.storageError);  // reported once; the writer has stopped
    EXPECT_EQ(reported.size(), 1u);
    EXPECT_EQ(writer.framesWritten(), 0);
}

TEST(CanonicalPCMWriterTest, OpenFailsWithTheSystemError) {
    // The parent directory is missing, so opening fails and the result carries the system's text
    // in place of a writer.
    auto opened = CanonicalPCMWriter::open("/nonexistent-dir/t.pcm");
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.failure().description().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace bv
