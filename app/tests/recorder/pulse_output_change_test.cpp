// vell-test-labels: threaded needs-pulse
// A change of the default output while recording, through the throw-away PulseAudio of
// scripts/with-services. The call and the microphone play ramps whose every sample says which
// sample of its player it is, so each track tells exactly what it holds and where; an independent
// capture of both outputs (parec) tells what the server really played across the change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/tests/recorder/pulse_test_support.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A ramp long enough for the slowest machine: sample n of it is 0.1 + 0.8 n / kRampFrames, so a
// float track gives back n to the sample, and silence (0) is no sample of it. A longer recording
// plays it again and again; each track's indices count on across each new start.
constexpr int64_t kRampFrames = 48000 * 60;

std::optional<int64_t> rampIndex(float v) {
    if (v < 0.05f) return std::nullopt;
    return std::llround((double(v) - 0.1) / 0.8 * double(kRampFrames));
}

// How long the recording stays on each output, in frames: a second and a half, or the seconds
// BV_OUTPUT_CHANGE_SECONDS names (to run the same changes through a long recording by hand).
int64_t framesOnEachOutput() {
    const char* seconds = std::getenv("BV_OUTPUT_CHANGE_SECONDS");
    const double value = seconds ? std::atof(seconds) : 0;
    return value > 1.5 ? int64_t(value * 48000) : 72000;
}

void writeRamp(const std::string& path, int channels, int64_t frames) {
    std::ofstream out(path, std::ios::binary);
    std::vector<float> block;
    for (int64_t n = 0; n < frames; ++n) {
        const float v = float(0.1 + 0.8 * double(n % kRampFrames) / double(kRampFrames));
        for (int c = 0; c < channels; ++c) block.push_back(v);
        if (block.size() >= 65536) {
            out.write(reinterpret_cast<const char*>(block.data()),
                      std::streamsize(block.size() * 4));
            block.clear();
        }
    }
    out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 4));
}

// The ramp's indices in a track of `channels` channels (the first one read), none where silent.
// A ramp played again counts on: each index is taken in the round of the ramp nearest to where
// the last one heard would have gone on to by then (the first, nearest to its own frame).
std::vector<std::optional<int64_t>> indicesOf(const std::string& bytes, int channels) {
    const std::vector<float> x = testing::floatsOf(bytes);
    std::vector<std::optional<int64_t>> out;
    out.reserve(x.size() / size_t(channels));
    std::optional<int64_t> last;  // the last index heard, and the frame it was heard at
    int64_t lastAt = 0;
    for (size_t i = 0; i + size_t(channels) <= x.size(); i += size_t(channels)) {
        std::optional<int64_t> index = rampIndex(x[i]);
        const int64_t at = int64_t(out.size());
        if (index) {
            // The first one heard: the ramp and the recording began within seconds.
            const int64_t expected = last ? *last + (at - lastAt) : at;
            *index += std::llround(double(expected - *index) / double(kRampFrames)) * kRampFrames;
        }
        if (index) last = index, lastAt = at;
        out.push_back(index);
    }
    return out;
}

// A run of a track where the ramp goes on sample by sample: track frames [at, at + length) hold
// ramp samples [first, first + length).
struct RampRun {
    int64_t at = 0, first = 0, length = 0;
    int64_t offset() const { return first - at; }  // ramp sample less track frame
    int64_t last() const { return first + length - 1; }
};

std::vector<RampRun> runsOf(const std::vector<std::optional<int64_t>>& x) {
    std::vector<RampRun> runs;
    for (size_t i = 0; i < x.size(); ++i) {
        if (!x[i]) continue;
        if (!runs.empty() && runs.back().at + runs.back().length == int64_t(i) &&
            runs.back().last() + 1 == *x[i]) {
            ++runs.back().length;
            continue;
        }
        runs.push_back({int64_t(i), *x[i], 1});
    }
    return runs;
}

// The runs of at least 50 ms (a resampler's edge or a stray sample is no part of the story).
std::vector<RampRun> longRuns(const std::vector<RampRun>& runs) {
    std::vector<RampRun> out;
    for (const RampRun& r : runs)
        if (r.length >= 2400) out.push_back(r);
    return out;
}

// Where a player ran dry in a capture that runs on in real time: the ramp resumes after silence,
// where it stopped or up to `missed` samples later (an output's monitor may miss a few
// milliseconds as its stream starts again), so the ramp sounds that much later from there on.
// For each, the first sample after it and how much later it sounds.
std::vector<std::pair<int64_t, int64_t>> dryGaps(const std::vector<RampRun>& runs,
                                                 int64_t missed = 0) {
    std::vector<std::pair<int64_t, int64_t>> gaps;
    for (size_t k = 1; k < runs.size(); ++k) {
        const RampRun& before = runs[k - 1];
        const RampRun& after = runs[k];
        const int64_t silence = after.at - (before.at + before.length);
        const int64_t skipped = after.first - (before.last() + 1);
        if (skipped >= 0 && skipped <= missed && silence > skipped)
            gaps.emplace_back(after.first, silence - skipped);
    }
    return gaps;
}

// How much later than at first the ramp's sample `index` sounded, its player having run dry.
int64_t delayBefore(const std::vector<std::pair<int64_t, int64_t>>& gaps, int64_t index) {
    int64_t delay = 0;
    for (const auto& [first, silence] : gaps)
        if (first <= index) delay += silence;
    return delay;
}

class PulseOutputChangeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::throwAwayPulsePresent())
            GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
    }
    void TearDown() override {
        testing::pactl({"set-default-sink", "speakers"});
        if (engine) engine->waitForBackgroundTasks();
    }

    // The length of the computer-audio track being written, in frames.
    int64_t applicationFrames() const {
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().rfind(".capture-", 0) == 0) {
                std::error_code ec;
                const uintmax_t size = fs::file_size(entry.path() / "application.pcm", ec);
                return ec ? 0 : int64_t(size / 4);
            }
        return 0;
    }

    test_support::TempDir dir;
    std::shared_ptr<DualAudioRecorder> engine;
    std::string application, microphone;  // the raw tracks, taken before the mixdown
};

TEST_F(PulseOutputChangeTest, AChangeOfOutputKeepsTheComputerTrackWholeAndInStep) {
    // Float outputs and microphone, so the ramps pass unchanged.
    testing::PulseModule desk(
        {"module-null-sink", "sink_name=desk", "rate=48000", "channels=2", "format=float32le"});
    testing::PulseModule headset(
        {"module-null-sink", "sink_name=headset", "rate=48000", "channels=2", "format=float32le"});
    testing::PulseModule voice(
        {"module-null-sink", "sink_name=voice", "rate=48000", "channels=1", "format=float32le"});
    testing::PulseModule voiceMic({"module-remap-source", "master=voice.monitor",
                                   "source_name=voicemic", "format=float32le"});
    ASSERT_TRUE(desk.loaded() && headset.loaded() && voice.loaded() && voiceMic.loaded());
    ASSERT_EQ(testing::pactl({"set-default-sink", "desk"}), 0);
    const int64_t onEachOutput = framesOnEachOutput();
    const int64_t rampLength = std::max(kRampFrames, 3 * onEachOutput + 48000 * 45);
    writeRamp(dir.file("call.raw"), 2, rampLength);
    writeRamp(dir.file("voice.raw"), 1, rampLength);
    const auto deadline = 30s + std::chrono::seconds(onEachOutput / 48000);

    // What both outputs really play, recorded apart from the application from before the call.
    auto capture = [&](const std::string& source, const std::string& file) {
        return test_support::Child(
            {"/usr/bin/parec", "--latency-msec=10", "--raw", "--format=float32le", "--rate=48000",
             "--channels=2", "-d", source},
            file);
    };
    test_support::Child deskCapture = capture("desk.monitor", dir.file("desk.out"));
    test_support::Child headsetCapture = capture("headset.monitor", dir.file("headset.out"));
    auto player = [&](const std::string& sink, const std::string& file, int channels) {
        return test_support::Child(
            {"/usr/bin/pacat", "--playback", "--latency-msec=300", "--raw", "--format=float32le",
             "--rate=48000", "--channels=" + std::to_string(channels), "-d", sink, file},
            "/dev/null");
    };
    test_support::Child call = player("desk", dir.file("call.raw"), 2);
    test_support::Child speech = player("voice", dir.file("voice.raw"), 1);
    ASSERT_TRUE(testing::heard("desk.monitor") && testing::heard("voicemic"));

    EngineEnvironment env;
    env.sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
    env.recordingsFolder = [this]() -> Outcome<std::string> { return dir.path(); };
    // The raw tracks, taken as the mixdown opens its file: in one pass, or in pieces for a
    // recording of more than a few minutes.
    auto keepTracks = [this](const std::string& path) {
        const fs::path out(path);
        const std::string stamp = out.stem().string().substr(std::strlen("combined-call-"));
        const fs::path session = out.parent_path() / (".capture-" + stamp);
        application = test_support::read_whole_file((session / "application.pcm").string());
        microphone = test_support::read_whole_file((session / "mic.pcm").string());
    };
    env.audioFiles = [keepTracks](const std::string& path, const platform::AudioFileSettings& s,
                                  platform::ErrorReport& error) {
        keepTracks(path);
        return platform::openAacFileWriter(path, s, error);
    };
    env.mixdown.files = [keepTracks](const std::string& path, const platform::AudioFileSettings& s,
                                     platform::ErrorReport& error) {
        keepTracks(path);
        return platform::openM4aPacketFileWriter(path, s, error);
    };
    engine = DualAudioRecorder::make(env);
    const Outcome<RecordingSessionInfo> started =
        engine->start(std::string("voicemic"), true, {}, {});
    ASSERT_TRUE(started) << started.failure().description();
    // A second and a half on each output in turn: to the second and back. Each change is
    // followed only once 400 ms more of the track were written, as on a busy machine where the
    // news of the change reaches the recorder late.
    std::vector<int64_t> changedAt;
    for (const char* output : {"headset", "desk"}) {
        const int64_t from = applicationFrames();
        ASSERT_TRUE(test_support::wait_until(
            [&] { return applicationFrames() > from + onEachOutput; }, deadline));
        ASSERT_EQ(testing::pactl({"set-default-sink", output}), 0);
        changedAt.push_back(applicationFrames());
        ASSERT_TRUE(test_support::wait_until(
            [&] { return applicationFrames() > changedAt.back() + 19200; }, 30s));
        engine->followDefaultOutput();
    }
    const int64_t lastChange = applicationFrames();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return applicationFrames() > lastChange + onEachOutput; }, deadline));
    ASSERT_TRUE(engine->stop());
    ASSERT_FALSE(application.empty() || microphone.empty()) << "the raw tracks were not taken";
    deskCapture.stop();
    headsetCapture.stop();

    // What the outputs played: the call on the first, then the second, then the first again. A
    // monitor may repeat or miss a few milliseconds of a stream that moves; what either played
    // is what the track must hold. Each capture runs on in real time, so where the call resumed
    // on one output after silence, where it stopped or a few milliseconds on, its player ran dry
    // (a busy machine) and the call fell that much behind: the track must follow it there.
    std::vector<RampRun> played;
    std::vector<std::pair<int64_t, int64_t>> callDry;  // from this sample on, this much later
    for (const char* file : {"desk.out", "headset.out"}) {
        const std::vector<RampRun> runs =
            runsOf(indicesOf(test_support::read_whole_file(dir.file(file)), 2));
        for (const auto& [first, gap] : dryGaps(runs, 960)) callDry.emplace_back(first, gap);
        played.insert(played.end(), runs.begin(), runs.end());
    }
    ASSERT_GE(longRuns(played).size(), 3u) << "the call did not move between the outputs";
    auto wasPlayed = [&](int64_t index) {
        return std::any_of(played.begin(), played.end(),
                           [&](const RampRun& r) { return index >= r.first && index <= r.last(); });
    };

    // The microphone track is the time line; where its player ran dry, the voice fell behind.
    const std::vector<std::optional<int64_t>> voiceTrack = indicesOf(microphone, 1);
    const std::vector<std::pair<int64_t, int64_t>> voiceDry = dryGaps(runsOf(voiceTrack));
    const std::vector<std::optional<int64_t>> track = indicesOf(application, 1);
    const std::vector<RampRun> computer = longRuns(runsOf(track));
    ASSERT_FALSE(computer.empty());
    // The call plays on without a break whichever output it is on, so wherever both tracks hold
    // their ramps the computer track keeps the alignment to the microphone it had at first,
    // once what each player's running dry delayed is taken out.
    std::optional<int64_t> alignedBefore;
    int64_t worstStep = 0;
    // The first track frame off by more than 2.5 ms (half the bar, so that a near miss can be
    // read as well as a miss).
    std::optional<size_t> steppedAt;
    int64_t worstAfter[2] = {0, 0};  // from each change to the next or to the end
    int64_t lastStep = 0;
    for (size_t f = 0; f < std::min(track.size(), voiceTrack.size()); f += 480) {
        if (!track[f] || !voiceTrack[f]) continue;
        const int64_t aligned = (*track[f] + delayBefore(callDry, *track[f])) -
                                (*voiceTrack[f] + delayBefore(voiceDry, *voiceTrack[f]));
        if (!alignedBefore) alignedBefore = aligned;
        const int64_t step = aligned - *alignedBefore;
        if (!steppedAt && std::llabs(step) > 120) steppedAt = f;
        if (std::llabs(step) > std::llabs(worstStep)) worstStep = step;
        if (int64_t(f) >= changedAt[0]) {
            int64_t& worst = worstAfter[int64_t(f) >= changedAt[1] ? 1 : 0];
            if (std::llabs(step) > std::llabs(worst)) worst = step;
        }
        lastStep = step;
    }
    ASSERT_TRUE(alignedBefore);
    if (steppedAt) {
        // Where it went out of step, and what each recording held around it (frames; ramp
        // samples of the call and of the voice).
        std::printf("over 2.5 ms out of step from track frame %zu; the changes at %lld and %lld\n",
                    *steppedAt, (long long)changedAt[0], (long long)changedAt[1]);
        auto show = [](const char* what, const std::vector<RampRun>& runs) {
            for (const RampRun& r : runs)
                std::printf("  %s: frames %lld.. hold %lld..%lld\n", what, (long long)r.at,
                            (long long)r.first, (long long)r.last());
        };
        show("computer track", computer);
        show("microphone track", longRuns(runsOf(voiceTrack)));
        for (const char* file : {"desk.out", "headset.out"})
            show(file,
                 longRuns(runsOf(indicesOf(test_support::read_whole_file(dir.file(file)), 2))));
        for (const auto& [first, gap] : callDry)
            std::printf("  the call ran dry before %lld for %lld\n", (long long)first,
                        (long long)gap);
        for (const auto& [first, gap] : voiceDry)
            std::printf("  the voice ran dry before %lld for %lld\n", (long long)first,
                        (long long)gap);
    }
    // What the outputs played around each change that the track does not hold.
    std::vector<bool> held(size_t(computer.back().last() - computer.front().first + 1), false);
    for (const std::optional<int64_t>& i : track)
        if (i && *i >= computer.front().first && *i <= computer.back().last())
            held[size_t(*i - computer.front().first)] = true;
    // The call's sample at the midpoint between the changes parts the losses of each.
    const int64_t between =
        computer.front().first + (changedAt[0] + changedAt[1]) / 2 - computer.front().at;
    int64_t lost[2] = {0, 0};
    for (size_t k = 0; k < held.size(); ++k) {
        const int64_t index = computer.front().first + int64_t(k);
        if (!held[k] && wasPlayed(index)) ++lost[index < between ? 0 : 1];
    }
    std::printf(
        "computer track against the microphone: %+.1f ms before the changes, at most "
        "%+.1f ms off it after; lost %.1f ms at the first change, %.1f ms at the "
        "second\n",
        double(*alignedBefore) / 48, double(worstStep) / 48, double(lost[0]) / 48,
        double(lost[1]) / 48);
    std::printf(
        "after the first change at most %+.1f ms off, after the second %+.1f ms, at the "
        "end %+.1f ms (%.1f s recorded)\n",
        double(worstAfter[0]) / 48, double(worstAfter[1]) / 48, double(lastStep) / 48,
        double(track.size()) / 48000);
    EXPECT_LE(std::llabs(worstStep), 240);  // 5 ms
    EXPECT_LE(lost[0], 960);                // 20 ms
    EXPECT_LE(lost[1], 960);
}

}  // namespace
}  // namespace bv
