// vell-test-labels: threaded needs-pulse
// Records through a real PulseAudio: the headless server of scripts/with-services, with the null
// sink "speakers" (its monitor is the computer's audio) and the virtual microphone "virtmic" fed
// by the null sink "micfeed". Skipped when that server is not there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

using test_support::read_whole_file;
using test_support::run_program;
using test_support::TempDir;

bool throwAwayServerPresent() {
    // Only the server of with-services: these tests play tones and unload modules.
    if (!getenv("VELL_SERVICES_SCRATCH") || !getenv("PULSE_SERVER")) return false;
    std::string out;
    if (run_program({"/usr/bin/pactl", "list", "short", "sinks"}, "", out) != 0) return false;
    return out.find("speakers") != std::string::npos && out.find("micfeed") != std::string::npos;
}

std::vector<float> samplesOf(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The longest run of exact zeros in `x`: its length and the index of its last sample.
struct Silence {
    size_t length = 0;
    size_t end = 0;
};
Silence longestSilence(const std::vector<float>& x) {
    Silence longest;
    size_t run = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        run = x[i] == 0.0f ? run + 1 : 0;
        if (run > longest.length) longest = {run, i};
    }
    return longest;
}

// The amplitude of the `freq` component over [from, to) (Goertzel).
double toneAmplitude(const std::vector<float>& x, size_t from, size_t to, double freq) {
    const double w = 2 * M_PI * freq / 48000;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = from; i < to && i < x.size(); ++i) {
        const double s0 = x[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return 2 * std::sqrt(std::max(0.0, power)) / double(to - from);
}

// The weakest the `freq` component is over any window of `length` samples of `x`, windows 10 ms
// apart; infinite when `x` is shorter than one window.
double weakestTone(const std::vector<float>& x, size_t length, double freq) {
    const double w = 2 * M_PI * freq / 48000;
    std::vector<std::complex<double>> sums(x.size() + 1);
    for (size_t i = 0; i < x.size(); ++i)
        sums[i + 1] = sums[i] + double(x[i]) * std::polar(1.0, -w * double(i));
    double weakest = INFINITY;
    for (size_t from = 0; from + length <= x.size(); from += 480)
        weakest =
            std::min(weakest, 2 * std::abs(sums[from + length] - sums[from]) / double(length));
    return weakest;
}

class PulseRecordingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!throwAwayServerPresent())
            GTEST_SKIP() << "no throw-away PulseAudio (run under scripts/with-services)";
        // Longer than any start and stop can take on a busy machine: the players are ended
        // with the test, so a tone never runs out before the recording does.
        makeTone(440, 2, dir_.file("tone.wav"), kToneSeconds);
        makeTone(1000, 1, dir_.file("speech.wav"), kToneSeconds);
        EngineEnvironment env;
        env.sound = platform::makePulseSoundServer("Brindlecast Vezare tests");
        env.recordingsFolder = [this]() -> Outcome<std::string> { return dir_.path(); };
        // Keeps a copy of the raw tracks: the mixdown is the last moment they exist.
        env.audioFiles = [this](const std::string& path, const platform::AudioFileSettings& s,
                                platform::ErrorReport& error) {
            const std::string session = sessionOf(path);
            mic_ = samplesOf(read_whole_file(session + "/mic.pcm"));
            app_ = samplesOf(read_whole_file(session + "/application.pcm"));
            return platform::openAacFileWriter(path, s, error);
        };
        engine_ = DualAudioRecorder::make(env);
    }

    void TearDown() override {
        if (engine_) engine_->waitForBackgroundTasks();
        references_.clear();
        players_.clear();
    }

    static constexpr int kToneSeconds = 120;

    static std::string sessionOf(const std::string& output) {
        const size_t slash = output.rfind('/');
        const std::string name = output.substr(slash + 1);
        const std::string stamp =
            name.substr(strlen("combined-call-"), name.size() - strlen("combined-call-") - 4);
        return output.substr(0, slash) + "/.capture-" + stamp;
    }

    void makeTone(int freq, int channels, const std::string& path, int seconds) {
        std::string out;
        ASSERT_EQ(run_program({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=" + std::to_string(freq) +
                                   ":sample_rate=48000:duration=" + std::to_string(seconds),
                               "-ac", std::to_string(channels), path},
                              "", out),
                  0);
    }

    // Waits until `count` players stream into the server.
    static bool playing(size_t count) {
        return test_support::wait_until([count] {
            std::string out;
            if (run_program({"/usr/bin/pactl", "list", "short", "sink-inputs"}, "", out) != 0)
                return false;
            size_t lines = 0;
            for (char c : out) lines += c == '\n';
            return lines >= count;
        });
    }
    void play(const std::string& sink, const std::string& file) {
        players_.emplace_back(
            std::vector<std::string>{"/usr/bin/paplay", "--latency-msec=200", "-d", sink, file},
            "/dev/null");
    }

    // What a player really gave: on a busy machine it starves, and the sink plays silence in its
    // place for the recorder and for anyone else listening. So the recorder's tracks are held
    // against an independent capture of the same sources (the computer audio's monitor, and the
    // microphone's feed), running from before the recording starts until after it stopped.
    struct Reference {
        std::string path;
        test_support::Child capture;
    };
    bool startReferences() {
        for (const char* source : {"speakers.monitor", "micfeed.monitor"}) {
            const std::string path = dir_.file(std::string(source) + ".f32");
            references_.push_back(
                {path, test_support::Child(
                           {"/usr/bin/parec", "--raw", "--format=float32le", "--rate=48000",
                            "--channels=1", "--latency-msec=50", "-d", source, path},
                           dir_.file("parec.log"))});
        }
        return test_support::wait_until([this] { return referencesGrewBy(1); });
    }
    size_t referenceBytes(size_t which) const {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(references_[which].path, ec);
        return ec ? 0 : size;
    }
    // Whether each reference has at least `bytes` more than when last asked.
    bool referencesGrewBy(size_t bytes) {
        referenceMarks_.resize(references_.size());
        bool grew = true;
        for (size_t i = 0; i < references_.size(); ++i)
            grew = grew && referenceBytes(i) >= referenceMarks_[i] + bytes;
        if (grew)
            for (size_t i = 0; i < references_.size(); ++i) referenceMarks_[i] = referenceBytes(i);
        return grew;
    }
    // Ends the captures once they hold half a second past now, and reads them.
    void stopReferences() {
        referencesGrewBy(0);
        ASSERT_TRUE(test_support::wait_until([this] { return referencesGrewBy(24000 * 4); }));
        for (Reference& reference : references_) reference.capture.stop();
        appReference_ = samplesOf(read_whole_file(references_[0].path));
        micReference_ = samplesOf(read_whole_file(references_[1].path));
    }

    static std::string probe(const std::string& path) {
        std::string out;
        run_program({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                     "stream=codec_name,sample_rate,channels,bit_rate,duration", "-of",
                     "default=nw=1", path},
                    "", out);
        return out;
    }

    static double field(const std::string& info, const std::string& key) {
        const size_t at = info.find(key + "=");
        return at == std::string::npos ? -1 : std::atof(info.c_str() + at + key.size() + 1);
    }

    // Whether the microphone track being written holds, after an absence of at least 2.5 s,
    // `samples` more samples; waits for it while the recording runs.
    bool microphoneBackFor(size_t samples) {
        std::string track;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            if (entry.path().filename().string().rfind(".capture-", 0) == 0)
                track = entry.path() / "mic.pcm";
        if (track.empty()) return false;
        uintmax_t lastRead = 0;
        return test_support::wait_until(
            [&] {
                std::error_code ec;
                const uintmax_t size = std::filesystem::file_size(track, ec);
                // A read per tenth of a second of new sound, not per poll.
                if (ec || size < lastRead + 4800 * 4) return false;
                lastRead = size;
                const auto mic = samplesOf(read_whole_file(track));
                const Silence silence = longestSilence(mic);
                return silence.length > 2.5 * 48000 && mic.size() > silence.end + samples;
            },
            std::chrono::seconds(60));
    }

    TempDir dir_;
    std::shared_ptr<DualAudioRecorder> engine_;
    std::vector<float> mic_, app_;
    std::vector<test_support::Child> players_;
    std::vector<Reference> references_;
    std::vector<size_t> referenceMarks_;
    std::vector<float> appReference_, micReference_;
};

TEST_F(PulseRecordingTest, RecordsTheComputerAudioAndTheMicrophone) {
    play("speakers", dir_.file("tone.wav"));
    play("micfeed", dir_.file("speech.wav"));
    ASSERT_TRUE(playing(2));
    ASSERT_TRUE(startReferences());
    std::atomic<int> micLevels{0}, appLevels{0};
    const auto called = std::chrono::steady_clock::now();
    auto info = engine_->start(
        std::string("virtmic"), true, [&](float) { ++micLevels; }, [&](float) { ++appLevels; });
    ASSERT_TRUE(info.ok()) << info.failure().description();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto result = engine_->stop();
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - called).count();
    ASSERT_TRUE(result.ok()) << result.failure().description();
    stopReferences();
    EXPECT_GT(micLevels, 20);  // one per 50-ms fragment, less the start-up delay
    EXPECT_GT(appLevels, 20);

    // Each track holds the 3 s between start's return and the stop, and the time line begins
    // when start is called, a little before it returns (on a busy machine, more). So 3 s less
    // what the server still held at the stop, and never more than the time from calling start
    // until stop returned. The tone is in the computer audio, the "speech" in the microphone.
    for (const auto* track : {&app_, &mic_}) {
        const double seconds = double(track->size()) / 48000;
        EXPECT_GE(seconds, 2.7) << (track == &app_ ? "computer audio" : "microphone");
        EXPECT_LE(seconds, window + 0.1) << "start to stop took " << window << " s";
    }
    // The last second of each track is past any start-up delay. It holds its own source's tone
    // at least as strongly as the weakest second of that source the independent capture heard
    // (the tones are 0.125 in amplitude, less where a starved player left silence), and nothing
    // of the other source.
    const size_t appEnd = app_.size() - 4800, micEnd = mic_.size() - 4800;
    const double appTone = toneAmplitude(app_, appEnd - 48000, appEnd, 440);
    const double appHeard = weakestTone(appReference_, 48000, 440);
    EXPECT_GE(appTone, 0.9 * appHeard) << "the capture beside it: " << appHeard;
    EXPECT_LT(toneAmplitude(app_, appEnd - 48000, appEnd, 1000), 0.01);
    const double micTone = toneAmplitude(mic_, micEnd - 48000, micEnd, 1000);
    const double micHeard = weakestTone(micReference_, 48000, 1000);
    EXPECT_GE(micTone, 0.9 * micHeard) << "the capture beside it: " << micHeard;
    EXPECT_LT(toneAmplitude(mic_, micEnd - 48000, micEnd, 440), 0.01);

    const std::string probed = probe(result.value().combinedURL);
    EXPECT_NE(probed.find("codec_name=aac"), std::string::npos) << probed;
    EXPECT_EQ(field(probed, "sample_rate"), 48000) << probed;
    EXPECT_EQ(field(probed, "channels"), 1) << probed;
    // 64 kbit/s at most; the leading silence of a slow start takes fewer bits.
    EXPECT_GT(field(probed, "bit_rate"), 16000) << probed;
    EXPECT_LT(field(probed, "bit_rate"), 72000) << probed;
    EXPECT_NEAR(field(probed, "duration"), double(std::max(mic_.size(), app_.size())) / 48000,
                0.001);
    struct stat st {};
    EXPECT_NE(stat((dir_.path() + "/.capture-").c_str(), &st), 0);
}

int remapModuleIndex() {
    std::string out;
    run_program({"/usr/bin/pactl", "list", "short", "modules"}, "", out);
    size_t at = out.find("source_name=virtmic");
    if (at == std::string::npos) return -1;
    const size_t line = out.rfind('\n', at);
    return std::atoi(out.c_str() + (line == std::string::npos ? 0 : line + 1));
}

TEST_F(PulseRecordingTest, AnUnpluggedMicrophoneComesBackAfterSilence) {
    play("speakers", dir_.file("tone.wav"));
    play("micfeed", dir_.file("speech.wav"));
    ASSERT_TRUE(playing(2));
    ASSERT_TRUE(startReferences());
    auto info = engine_->start(std::string("virtmic"), true, nullptr, nullptr);
    ASSERT_TRUE(info.ok()) << info.failure().description();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int module = remapModuleIndex();
    ASSERT_GE(module, 0);
    std::string out;
    ASSERT_EQ(run_program({"/usr/bin/pactl", "unload-module", std::to_string(module)}, "", out), 0);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(run_program({"/usr/bin/pactl", "load-module", "module-remap-source",
                           "master=micfeed.monitor", "source_name=virtmic"},
                          "", out),
              0);
    // Records on until the microphone, found again, has given a second after its absence.
    ASSERT_TRUE(microphoneBackFor(48000));
    auto result = engine_->stop();
    ASSERT_TRUE(result.ok()) << result.failure().description();
    stopReferences();

    // The longest run of exact zeros is the absence, rounded up to the next retry.
    const Silence silence = longestSilence(mic_);
    const size_t runEnd = silence.end;
    const double gap = double(silence.length) / 48000;
    EXPECT_GT(gap, 2.5);
    // The retry that finds the microphone again may land late on a busy machine (5.7 s was seen
    // under the thread sanitizer); one that never comes is caught by the tone after the gap.
    EXPECT_LT(gap, 8.0);
    // The microphone continues after the gap, as strongly as its feed was heard beside it, in
    // step with the computer audio.
    const double micHeard = weakestTone(micReference_, 24000, 1000);
    EXPECT_GE(toneAmplitude(mic_, runEnd + 9600, runEnd + 33600, 1000), 0.9 * micHeard)
        << "the capture beside it: " << micHeard;
    const double lengthDifference = std::fabs(double(mic_.size()) - double(app_.size())) / 48000;
    // A quarter second allows for a retry landing late on a busy machine; losing or doubling
    // the absence would put the tracks seconds apart.
    EXPECT_LT(lengthDifference, 0.25) << "mic " << mic_.size() << " app " << app_.size();
}

}  // namespace
}  // namespace bv
