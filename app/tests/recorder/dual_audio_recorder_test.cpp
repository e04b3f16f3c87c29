// vell-test-labels: threaded
#include "app/recorder/capture/dual_audio_recorder.h"
#include "app/recorder/capture/capture_recovery.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/fake_sound_server.h"
#include "platform/files/app_folders.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace bv {
namespace {

using platform::FakeSoundServer;
using platform::makeFloatBuffer;
using test_support::read_whole_file;
using test_support::TempDir;

constexpr const char* kMic = "usb-mic";
constexpr const char* kOtherMic = "headset-mic";
constexpr const char* kMonitor = "speakers.monitor";

std::vector<float> samplesOf(const std::string& bytes) {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// A buffer that the source's timing places at `capturedAt`.
platform::AudioBuffer stamped(platform::AudioBuffer buffer, int64_t capturedAt) {
    buffer.capturedAt = capturedAt;
    return buffer;
}

platform::AudioBuffer stereo(size_t frames, float value) {
    return makeFloatBuffer(std::vector<float>(frames * 2, value), 48000, 2);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits (real time) for a condition that another thread makes true.
template <typename Pred>
bool eventually(Pred pred) {
    return test_support::wait_until(pred, std::chrono::seconds(5));
}

// A stop that waits on the virtual clock, on a thread of its own; joined at the end of its
// scope, past any bound of the stop's, should the test end early.
struct StopOnAThread {
    StopOnAThread(DualAudioRecorder& engine, platform::FakeMonotonicClock& time)
        : time(time), thread([this, &engine] {
              (void)engine.stop();
              stopped = true;
          }) {}
    ~StopOnAThread() {
        time.advanceSeconds(3.0);
        thread.join();
    }
    platform::FakeMonotonicClock& time;
    std::atomic<bool> stopped{false};
    std::thread thread;
};

// Threads a test starts, joined on every path (an assertion that fails included): the scope's
// end first lets go of whatever still holds them.
class Callers {
  public:
    explicit Callers(std::function<void()> release) : release_(std::move(release)) {}
    ~Callers() {
        release_();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    Callers(const Callers&) = delete;
    Callers& operator=(const Callers&) = delete;

    std::thread::id start(std::function<void()> body) {
        threads_.emplace_back(std::move(body));
        return threads_.back().get_id();
    }
    void joinAll() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    std::function<void()> release_;
    std::vector<std::thread> threads_;
};

// Whether `first` and then `second` wait for the engine, in that order, whatever other work
// waits beside them.
bool queuedInOrder(const EngineExecutor& executor, std::thread::id first,
                   std::optional<std::thread::id> second = std::nullopt) {
    const std::vector<std::thread::id> queued = executor.queued();
    const auto f = std::find(queued.begin(), queued.end(), first);
    if (f == queued.end()) return false;
    return !second || std::find(f, queued.end(), *second) != queued.end();
}

// An engine on a fake sound server ("speakers" with its monitor, two microphones), a virtual
// clock, a fixed wall clock and a temporary recordings folder. Mixed files are collected in
// memory unless `realAac` is set.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sound_ = std::make_shared<FakeSoundServer>();
        sound_->addSource(kMonitor, true);
        sound_->addSource(kMic);
        sound_->addSource(kOtherMic);
        sound_->setDefaultSink("speakers");
        engine_ = DualAudioRecorder::make(environment());
    }

    EngineEnvironment environment() {
        EngineEnvironment env;
        env.sound = sound_;
        env.time = &time_;
        env.recordingsFolder = [this]() -> Outcome<std::string> { return dir_.path(); };
        env.wallClock = [] { return std::time_t(1'800'000'000); };
        env.audioFiles =
            [this](const std::string& path, const platform::AudioFileSettings& s,
                   platform::ErrorReport& error) -> std::unique_ptr<platform::AudioFileWriter> {
            if (failMix_) {
                error = {"Disk quota exceeded", {EDQUOT, std::generic_category()}};
                // A partial output exists when the writer fails.
                FILE* f = fopen(path.c_str(), "w");
                if (f) fclose(f);
                return nullptr;
            }
            return platform::openAacFileWriter(path, s, error);
        };
        return env;
    }

    void TearDown() override {
        (void)engine_->stop();
        engine_->stopMonitoring();
        sound_->releaseStarts();
        engine_->waitForBackgroundTasks();
    }

    Outcome<RecordingSessionInfo> startSession(std::optional<std::string> mic = std::string(kMic)) {
        return engine_->start(
            mic, true, [this](float) { ++micLevels_; }, [this](float) { ++appLevels_; });
    }

    // The child of the full-disk test: 0 when the result names the incomplete track.
    int fullDiskChild() {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        limit.rlim_cur = limit.rlim_max = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        if (!startSession().ok()) return 2;
        // The microphone's second of samples fills its track past the limit.
        sound_->latest(kMonitor)->deliver(makeFloatBuffer(std::vector<float>(200, 0.1f), 48000, 2));
        engine_->currentApplication()->drainQueue();
        time_.advanceSeconds(1.0);
        sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(48000, 0.2f)));
        engine_->currentMicrophone()->drainQueue();
        auto r = engine_->stop();
        if (!r.ok()) return 3;
        if (r.value().warnings.size() != 1) return 4;
        if (r.value().warnings[0].find("The microphone track is incomplete: Could not write") != 0)
            return 5;
        if (r.value().warnings[0].find("File too large") == std::string::npos) return 6;
        return 0;
    }

    std::string sessionFolder() const {
        return dir_.path() + "/.capture-" + recordingTimeStamp(1'800'000'000);
    }

    TempDir dir_;
    platform::FakeMonotonicClock time_;
    std::shared_ptr<FakeSoundServer> sound_;
    std::shared_ptr<DualAudioRecorder> engine_;
    std::atomic<int> micLevels_{0}, appLevels_{0};
    bool failMix_ = false;
};

TEST_F(EngineTest, StopAndSwitchWithoutASession) {
    auto stopped = engine_->stop();
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.failure().is(RecorderError::Code::noActiveRecording));
    EXPECT_EQ(stopped.failure().description(), "There is no active recording to stop.");
    Status switched = engine_->switchMicrophone(std::string(kMic));
    EXPECT_TRUE(switched.failure().is(RecorderError::Code::noActiveRecording));
}

TEST_F(EngineTest, RecordsBothTracksAndMixesThem) {
    auto info = startSession();
    ASSERT_TRUE(info.ok()) << info.failure().description();
    EXPECT_EQ(info.value().applicationName, "All computer audio");
    EXPECT_EQ(info.value().folder, dir_.path());
    EXPECT_TRUE(exists(sessionFolder() + "/mic.pcm"));
    EXPECT_EQ(sound_->latest(kMic)->request().dontMove, true);
    EXPECT_EQ(engine_->currentMicrophone()->queueLabel(), "com.brindlecast.capture.microphone");
    EXPECT_EQ(engine_->currentApplication()->queueLabel(),
              "com.brindlecast.capture.application-audio");
    ASSERT_TRUE(sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(4800, 0.1f))));
    ASSERT_TRUE(sound_->latest(kMonitor)->deliver(
        makeFloatBuffer(std::vector<float>(9600, 0.05f), 48000, 2)));
    ASSERT_TRUE(eventually([&] { return micLevels_ == 1 && appLevels_ == 1; }));
    EXPECT_FALSE(startSession().ok());  // one session at a time

    auto result = engine_->stop();
    ASSERT_TRUE(result.ok()) << result.failure().description();
    EXPECT_EQ(result.value().combinedURL,
              dir_.path() + "/combined-call-" + recordingTimeStamp(1'800'000'000) + ".m4a");
    EXPECT_TRUE(result.value().warnings.empty());
    EXPECT_TRUE(exists(result.value().combinedURL));
    EXPECT_DOUBLE_EQ(result.value().seconds, 0.1);  // the longer track's length
    EXPECT_FALSE(exists(sessionFolder()));
    EXPECT_TRUE(sound_->latest(kMic)->stopped());
    EXPECT_TRUE(sound_->latest(kMonitor)->stopped());
}

TEST_F(EngineTest, SessionsWithinOneSecondGetDistinctNames) {
    std::vector<std::string> results;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(startSession().ok());
        auto r = engine_->stop();
        ASSERT_TRUE(r.ok());
        results.push_back(r.value().combinedURL);
    }
    const std::string base = dir_.path() + "/combined-call-" + recordingTimeStamp(1'800'000'000);
    EXPECT_EQ(results, (std::vector<std::string>{base + ".m4a", base + "-1.m4a", base + "-2.m4a"}));
    // A sealed recording of that stamp also counts as taken.
    FILE* f = fopen((base + "-3.bcrecording").c_str(), "w");
    fclose(f);
    ASSERT_TRUE(startSession().ok());
    EXPECT_EQ(engine_->stop().value().combinedURL, base + "-4.m4a");
}

TEST_F(EngineTest, WithoutAMicrophoneTheMicTrackStaysEmpty) {
    ASSERT_TRUE(startSession(std::nullopt).ok());
    EXPECT_FALSE(engine_->currentMicrophone());
    EXPECT_EQ(read_whole_file(sessionFolder() + "/mic.pcm").size(), 0u);
    ASSERT_TRUE(engine_->stop().ok());
}

TEST_F(EngineTest, AFailedComputerAudioStartCleansUp) {
    sound_->refuseStarts(kMonitor, true);
    auto info = startSession();
    ASSERT_FALSE(info.ok());
    EXPECT_NE(info.failure().description().find("speakers.monitor"), std::string::npos);
    EXPECT_TRUE(sound_->latest(kMic)->stopped());
    EXPECT_FALSE(exists(sessionFolder()));
    EXPECT_FALSE(engine_->currentMicrophone());
    EXPECT_TRUE(engine_->stop().failure().is(RecorderError::Code::noActiveRecording));
}

TEST_F(EngineTest, LookupFailures) {
    sound_->setDefaultSink("");
    auto info = startSession();
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.failure().is(RecorderError::Code::displayNotFound));
    sound_->setDefaultSink("speakers");
    auto missing = startSession(std::string("unplugged"));
    EXPECT_EQ(missing.failure().description(),
              "The selected microphone device is no longer available. Refresh the source list.");
    auto monitorAsMic = startSession(std::string(kMonitor));
    EXPECT_TRUE(monitorAsMic.failure().is(RecorderError::Code::deviceNotFound));
    sound_->setReachable(false);
    EXPECT_FALSE(startSession().ok());
    const int queries = sound_->computerAudioQueries();
    sound_->setReachable(true);
    // Without computer audio the server is not asked for the output at all.
    ASSERT_TRUE(engine_->start(std::string(kMic), false, nullptr, nullptr).ok());
    EXPECT_EQ(sound_->computerAudioQueries(), queries);
    EXPECT_FALSE(engine_->currentApplication());
}

TEST_F(EngineTest, AFailedMixdownKeepsTheRawTracks) {
    ASSERT_TRUE(startSession().ok());
    // The session holds its folder: no recovery may take it while it records or saves.
    EXPECT_FALSE(CaptureFolderLock::tryLock(sessionFolder()));
    failMix_ = true;
    auto result = engine_->stop();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().description(),
              "Disk quota exceeded. The recorded tracks were kept in " + sessionFolder() +
                  "; they will be saved as a recording when there is enough free space.");
    // Let go once the save has failed, and marked as told, so its recovery says nothing more.
    EXPECT_TRUE(CaptureFolderLock::tryLock(sessionFolder()));
    EXPECT_TRUE(exists(sessionFolder() + "/" + kUnrecoveredMarker));
    EXPECT_TRUE(exists(sessionFolder() + "/mic.pcm"));
    EXPECT_TRUE(exists(sessionFolder() + "/application.pcm"));
    EXPECT_FALSE(
        exists(dir_.path() + "/combined-call-" + recordingTimeStamp(1'800'000'000) + ".m4a"));
    EXPECT_TRUE(engine_->stop().failure().is(RecorderError::Code::noActiveRecording));
}

// A long session is encoded in pieces on several threads; here pieces of 4096 frames stand for
// minutes. One failing piece (or the joined file failing) fails the whole mixdown once.
TEST_F(EngineTest, AFailedPieceFailsTheMixdownOnceAndKeepsTheRawTracks) {
    struct FailingPiece : platform::AacPieceEncoder {
        std::unique_ptr<platform::AacPieceEncoder> real;
        int64_t inputBegin() const override { return real->inputBegin(); }
        int64_t inputEnd() const override { return real->inputEnd(); }
        bool write(const float*, size_t, platform::ErrorReport& error) override {
            error = {"No space left on device",
                     std::make_error_code(std::errc::no_space_on_device)};
            return false;
        }
        bool finish(platform::ErrorReport& error) override { return real->finish(error); }
        platform::AacPackets takePackets() override { return real->takePackets(); }
    };
    struct FailingFile : platform::AacPacketFileWriter {
        std::unique_ptr<platform::AacPacketFileWriter> real;
        int writes = 0;
        bool write(const platform::AacPackets& packets, platform::ErrorReport& error) override {
            if (++writes < 3) return real->write(packets, error);
            error = {"No space left on device",
                     std::make_error_code(std::errc::no_space_on_device)};
            return false;
        }
        bool finish(platform::ErrorReport& error) override { return real->finish(error); }
    };
    for (const bool pieceFails : {true, false}) {
        std::atomic<int> faults{0};
        EngineEnvironment env = environment();
        env.mixdown.singlePassFrames = 0;
        env.mixdown.minPieceFrames = env.mixdown.maxPieceFrames = 4096;
        env.mixdown.threads = 3;
        env.mixdown.pieces = [&](const platform::AudioFileSettings& s, int64_t begin, int64_t end,
                                 int64_t length, platform::ErrorReport& error) {
            auto real = platform::openAacPieceEncoder(s, begin, end, length, error);
            if (!pieceFails || begin != 4 * 4096 || !real)
                return std::unique_ptr<platform::AacPieceEncoder>(std::move(real));
            ++faults;
            auto failing = std::make_unique<FailingPiece>();
            failing->real = std::move(real);
            return std::unique_ptr<platform::AacPieceEncoder>(std::move(failing));
        };
        env.mixdown.files = [&](const std::string& path, const platform::AudioFileSettings& s,
                                platform::ErrorReport& error) {
            auto real = platform::openM4aPacketFileWriter(path, s, error);
            if (pieceFails || !real) return real;
            ++faults;
            auto failing = std::make_unique<FailingFile>();
            failing->real = std::move(real);
            return std::unique_ptr<platform::AacPacketFileWriter>(std::move(failing));
        };
        engine_ = DualAudioRecorder::make(env);
        ASSERT_TRUE(startSession().ok());
        ASSERT_TRUE(
            sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(48000, 0.1f))));
        engine_->currentMicrophone()->drainQueue();
        auto result = engine_->stop();
        ASSERT_FALSE(result.ok()) << pieceFails;
        EXPECT_EQ(faults, 1);
        EXPECT_EQ(result.failure().description(),
                  "No space left on device. The recorded tracks were kept in " + sessionFolder() +
                      "; they will be saved as a recording when there is enough free space.");
        EXPECT_EQ(read_whole_file(sessionFolder() + "/mic.pcm").size(), 48000u * 4);
        EXPECT_TRUE(exists(sessionFolder() + "/application.pcm"));
        EXPECT_FALSE(
            exists(dir_.path() + "/combined-call-" + recordingTimeStamp(1'800'000'000) + ".m4a"));
        std::filesystem::remove_all(sessionFolder());
    }
}

TEST_F(EngineTest, SwitchWhilePausedStartsPausedAndAlignsAfterResume) {
    ASSERT_TRUE(startSession().ok());
    auto first = sound_->latest(kMic);
    ASSERT_TRUE(first->deliver(makeFloatBuffer(std::vector<float>(480, 0.5f))));
    engine_->currentMicrophone()->drainQueue();
    time_.advanceSeconds(1.0);
    engine_->setPaused(true);
    EXPECT_TRUE(engine_->clock()->isPaused());
    ASSERT_TRUE(engine_->switchMicrophone(std::string(kOtherMic)).ok());
    EXPECT_TRUE(first->stopped());
    auto second = sound_->latest(kOtherMic);
    ASSERT_TRUE(second->running());
    EXPECT_TRUE(engine_->currentMicrophone()->paused());
    ASSERT_TRUE(second->deliver(makeFloatBuffer(std::vector<float>(480, 0.25f))));  // dropped
    engine_->currentMicrophone()->drainQueue();
    time_.advanceSeconds(5.0);  // paused time does not count
    engine_->setPaused(false);
    time_.advanceSeconds(1.0);
    ASSERT_TRUE(second->deliver(makeFloatBuffer(std::vector<float>(480, 0.25f))));
    ASSERT_TRUE(eventually([&] { return micLevels_ == 2; }));  // the paused buffer gave none
    EXPECT_FALSE(engine_->currentMicrophone()->alignsNextBuffer());
    EXPECT_TRUE(engine_->stop().ok());
}

TEST_F(EngineTest, TrackAlignmentAfterASwitchAndSilenceWithoutMicrophone) {
    failMix_ = true;  // keeps the raw tracks to look at
    ASSERT_TRUE(startSession().ok());
    ASSERT_TRUE(sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(480, 0.5f))));
    ASSERT_TRUE(eventually([&] { return micLevels_ == 1; }));
    time_.advanceSeconds(0.5);
    ASSERT_TRUE(engine_->switchMicrophone(std::nullopt).ok());
    EXPECT_FALSE(engine_->currentMicrophone());
    time_.advanceSeconds(1.0);
    engine_->setPaused(true);
    time_.advanceSeconds(3.0);
    ASSERT_TRUE(engine_->switchMicrophone(std::string(kOtherMic)).ok());
    auto second = sound_->latest(kOtherMic);
    ASSERT_TRUE(
        second->deliver(makeFloatBuffer(std::vector<float>(480, 0.25f))));  // paused: dropped
    engine_->currentMicrophone()->drainQueue();
    engine_->setPaused(false);
    time_.advanceSeconds(0.5);
    ASSERT_TRUE(second->deliver(makeFloatBuffer(std::vector<float>(480, 0.25f))));
    ASSERT_TRUE(eventually([&] { return micLevels_ == 2; }));
    ASSERT_FALSE(engine_->stop().ok());
    const auto mic = samplesOf(read_whole_file(sessionFolder() + "/mic.pcm"));
    // The session began with the start, and the first buffer, arriving then, holds its first
    // moments. Session time at the aligned buffer's end: 0.5 + 1.0 + 0.5 = 2.0 s; it starts
    // 480 frames earlier.
    ASSERT_EQ(mic.size(), size_t(96000));
    EXPECT_EQ(mic[479], 0.5f);
    EXPECT_EQ(mic[480], 0.0f);
    EXPECT_EQ(mic[95519], 0.0f);
    EXPECT_EQ(mic[95520], 0.25f);
}

// The recording begins when it is asked for and start does not wait for sound: a server may
// hand over a source's first sound long after its stream opened. Each source's first buffer is
// placed where the source's timing says it was captured, however late it was handed over, and
// the rest follow by the sample clock; what was captured before the start is left out.
TEST_F(EngineTest, EachSourceJoinsTheRecordingWhereItsFirstSampleWasCaptured) {
    failMix_ = true;  // keeps the raw tracks to look at
    ASSERT_TRUE(startSession().ok());
    const int64_t began = time_.nowNanos();
    EXPECT_EQ(engine_->clock()->beganAt(), began);
    // The microphone's first 30 ms began 10 ms before the start.
    time_.advanceSeconds(0.05);
    ASSERT_TRUE(sound_->latest(kMic)->deliver(
        stamped(makeFloatBuffer(std::vector<float>(1440, 0.25f)), began - 10'000'000)));
    engine_->currentMicrophone()->drainQueue();
    // Computer audio hands over its first 20 ms at 1.5 s, captured at 1.2 s; its next buffer
    // follows it whatever its arrival.
    time_.advanceSeconds(1.45);
    ASSERT_TRUE(
        sound_->latest(kMonitor)->deliver(stamped(stereo(960, 0.5f), began + 1'200'000'000)));
    ASSERT_TRUE(sound_->latest(kMonitor)->deliver(stereo(480, 0.75f)));
    engine_->currentApplication()->drainQueue();
    ASSERT_FALSE(engine_->stop().ok());
    const auto mic = samplesOf(read_whole_file(sessionFolder() + "/mic.pcm"));
    const auto app = samplesOf(read_whole_file(sessionFolder() + "/application.pcm"));
    ASSERT_EQ(mic.size(), 960u);
    EXPECT_EQ(mic[0], 0.25f);
    ASSERT_EQ(app.size(), 57600u + 960 + 480);
    EXPECT_EQ(app[57599], 0.0f);
    EXPECT_NEAR(app[57600], 0.5f, 1e-6);
    EXPECT_NEAR(app[58559], 0.5f, 1e-6);
    EXPECT_NEAR(app[58560], 0.75f, 1e-6);
}

// A server running behind still holds sound captured before the stop. Each stream is asked for
// it and waited for: what was captured before the stop is kept however late it comes, what
// was captured after is not, and the meters rest. A stream that never catches up holds the stop
// for 2 s of the clock at most.
TEST_F(EngineTest, AStopKeepsWhatWasCapturedBeforeItHoweverLateTheServerHandsItOver) {
    failMix_ = true;  // keeps the raw tracks to look at
    ASSERT_TRUE(startSession().ok());
    const int64_t stopAt = time_.nowNanos() + 1'000'000'000;
    auto mic = sound_->latest(kMic), monitor = sound_->latest(kMonitor);
    ASSERT_TRUE(monitor->deliver(stereo(4800, 0.25f)));
    engine_->currentApplication()->drainQueue();
    const int appLevels = appLevels_;
    mic->holdBack();
    monitor->holdBack();
    time_.advanceSeconds(1.0);

    StopOnAThread stopper(*engine_, time_);
    auto& stopped = stopper.stopped;
    ASSERT_TRUE(eventually([&] { return mic->catchUpAsked() && monitor->catchUpAsked(); }));
    ASSERT_TRUE(time_.waitForSleepers(1));
    // The microphone's first second arrives now: its first half was captured before the stop.
    ASSERT_TRUE(mic->deliver(
        stamped(makeFloatBuffer(std::vector<float>(48000, 0.5f)), stopAt - 500'000'000)));
    mic->catchUp();
    // Computer audio stalls; until the bound, its last 50 ms before the stop still count, and
    // what it captured at the stop does not.
    const int sleeps = time_.sleepsBegun();
    time_.advanceSeconds(1.99);
    // The stop looked at the clock and waits on: it did not give up before the bound.
    ASSERT_TRUE(eventually([&] { return stopped || time_.sleepsBegun() > sleeps; }));
    EXPECT_FALSE(stopped);
    ASSERT_TRUE(monitor->deliver(stamped(stereo(2400, 0.75f), stopAt - 50'000'000)));
    ASSERT_TRUE(monitor->deliver(stamped(stereo(2400, 0.5f), stopAt)));
    time_.advanceSeconds(0.01);
    ASSERT_TRUE(eventually([&] { return stopped.load(); }));
    EXPECT_TRUE(monitor->stopped());

    const auto micTrack = samplesOf(read_whole_file(sessionFolder() + "/mic.pcm"));
    const auto appTrack = samplesOf(read_whole_file(sessionFolder() + "/application.pcm"));
    ASSERT_EQ(micTrack.size(), 48000u);  // silence until 0.5 s, then sound up to the stop
    EXPECT_EQ(micTrack[23999], 0.0f);
    EXPECT_EQ(micTrack[24000], 0.5f);
    EXPECT_EQ(micTrack[47999], 0.5f);
    ASSERT_EQ(appTrack.size(), 4800u + 2400);
    EXPECT_NEAR(appTrack[4799], 0.25f, 1e-6);
    EXPECT_NEAR(appTrack[7199], 0.75f, 1e-6);
    EXPECT_EQ(micLevels_, 0);
    EXPECT_EQ(appLevels_, appLevels);
}

// A server running behind hands over what was captured before a pause during it, and what was
// captured during a pause after it: each sound is kept or left out by when it was captured.
TEST_F(EngineTest, APauseKeepsWhatWasCapturedBeforeItAndLeavesOutWhatWasCapturedDuringIt) {
    failMix_ = true;  // keeps the raw tracks to look at
    ASSERT_TRUE(startSession().ok());
    const int64_t began = time_.nowNanos();
    auto mic = sound_->latest(kMic);
    time_.advanceSeconds(1.0);
    engine_->setPaused(true);  // paused from 1.0 s to 3.0 s
    ASSERT_TRUE(mic->deliver(stamped(makeFloatBuffer(std::vector<float>(48000, 0.5f)),
                                     began + 500'000'000)));  // captured from 0.5 s to 1.5 s
    engine_->currentMicrophone()->drainQueue();
    EXPECT_EQ(micLevels_, 0);  // meters rest during a pause
    time_.advanceSeconds(2.0);
    engine_->setPaused(false);
    time_.advanceSeconds(0.5);
    ASSERT_TRUE(mic->deliver(stamped(makeFloatBuffer(std::vector<float>(48000, 0.25f)),
                                     began + 2'500'000'000)));  // from 2.5 s to 3.5 s
    engine_->currentMicrophone()->drainQueue();
    ASSERT_FALSE(engine_->stop().ok());

    // Silence until 0.5 s, the half second before the pause, then the half second after it.
    const auto track = samplesOf(read_whole_file(sessionFolder() + "/mic.pcm"));
    ASSERT_EQ(track.size(), 72000u);
    EXPECT_EQ(track[23999], 0.0f);
    EXPECT_EQ(track[24000], 0.5f);
    EXPECT_EQ(track[47999], 0.5f);
    EXPECT_EQ(track[48000], 0.25f);
    EXPECT_EQ(track[71999], 0.25f);
}

// A recording stopped while paused ends where the pause began: what the server still held from
// before the pause is waited for and kept.
TEST_F(EngineTest, AStopWhilePausedKeepsWhatWasCapturedBeforeThePause) {
    failMix_ = true;
    ASSERT_TRUE(startSession().ok());
    const int64_t began = time_.nowNanos();
    auto mic = sound_->latest(kMic), monitor = sound_->latest(kMonitor);
    ASSERT_TRUE(monitor->deliver(stamped(stereo(24000, 0.25f), began)));
    engine_->currentApplication()->drainQueue();
    mic->holdBack();
    monitor->holdBack();
    time_.advanceSeconds(1.0);
    engine_->setPaused(true);
    time_.advanceSeconds(2.0);

    StopOnAThread stopper(*engine_, time_);
    ASSERT_TRUE(eventually([&] { return mic->catchUpAsked() && monitor->catchUpAsked(); }));
    ASSERT_TRUE(time_.waitForSleepers(1));
    // Captured from 0.5 s to 1.5 s: its first half is the call's.
    ASSERT_TRUE(monitor->deliver(stamped(stereo(48000, 0.75f), began + 500'000'000)));
    mic->catchUp();
    monitor->catchUp();
    time_.advanceSeconds(0.01);
    ASSERT_TRUE(eventually([&] { return stopper.stopped.load(); }));

    const auto track = samplesOf(read_whole_file(sessionFolder() + "/application.pcm"));
    ASSERT_EQ(track.size(), 48000u);
    EXPECT_NEAR(track[23999], 0.25f, 1e-6);
    EXPECT_NEAR(track[24000], 0.75f, 1e-6);
    EXPECT_NEAR(track[47999], 0.75f, 1e-6);
}

// A source that has gone (unplugged) hands over nothing more: the stop does not wait for it.
TEST_F(EngineTest, AStopDoesNotWaitForASourceThatHasGone) {
    ASSERT_TRUE(startSession().ok());
    sound_->latest(kMic)->holdBack();
    sound_->removeSource(kMic);
    ASSERT_TRUE(time_.waitForSleepers(1));  // its recovery waits for the next second
    const int64_t before = time_.nowNanos();
    ASSERT_TRUE(engine_->stop().ok());
    EXPECT_EQ(time_.nowNanos(), before);
    time_.advanceSeconds(1.0);
    engine_->waitForBackgroundTasks();
}

TEST_F(EngineTest, OperationsRunInTheOrderTheyWereCalled) {
    ASSERT_TRUE(startSession().ok());
    sound_->holdStarts();
    Callers callers([this] { sound_->releaseStarts(); });
    // The switch holds the engine while its new stream waits at the gate. The outputs held
    // ready after the start may queue for the engine too, anywhere among these callers.
    callers.start([&] { (void)engine_->switchMicrophone(std::string(kOtherMic)); });
    ASSERT_TRUE(sound_->waitForHeldStarts(1));
    const std::thread::id pause = callers.start([&] { engine_->setPaused(true); });
    ASSERT_TRUE(eventually([&] { return queuedInOrder(engine_->executor(), pause); }));
    const std::thread::id resume = callers.start([&] { engine_->setPaused(false); });
    ASSERT_TRUE(eventually([&] { return queuedInOrder(engine_->executor(), pause, resume); }));
    sound_->releaseStarts();
    callers.joinAll();
    EXPECT_FALSE(engine_->clock()->isPaused());
    EXPECT_FALSE(engine_->currentMicrophone()->paused());

    // Posted operations keep their order too.
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i)
        engine_->post([i, &done](DualAudioRecorder& e) {
            e.setPaused(i % 2 == 0);
            ++done;
        });
    ASSERT_TRUE(eventually([&] { return done == 20; }));
    EXPECT_FALSE(engine_->clock()->isPaused());
}

TEST_F(EngineTest, AFailedMicrophoneIsRebuiltEverySecondAndTheGapIsSilence) {
    failMix_ = true;
    ASSERT_TRUE(startSession().ok());
    ASSERT_TRUE(sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(480, 0.5f))));
    ASSERT_TRUE(eventually([&] { return micLevels_ == 1; }));
    time_.advanceSeconds(1.0);
    auto failed = engine_->currentMicrophone();
    sound_->removeSource(kMic);  // unplugged: the stream fails, recovery starts
    ASSERT_TRUE(time_.waitForSleepers(1));
    for (int attempt = 0; attempt < 3; ++attempt) {  // still missing: retried every second
        time_.advanceSeconds(1.0);
        ASSERT_TRUE(eventually([&] { return time_.sleepers() == 1; }));
        EXPECT_EQ(engine_->currentMicrophone(), failed);
    }
    sound_->addSource(kMic);
    time_.advanceSeconds(1.0);
    ASSERT_TRUE(eventually([&] { return engine_->currentMicrophone() != failed; }));
    EXPECT_EQ(sound_->streams(kMic).size(), 2u);
    ASSERT_TRUE(sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(480, 0.25f))));
    ASSERT_TRUE(eventually([&] { return micLevels_ == 2; }));
    engine_->waitForBackgroundTasks();
    ASSERT_FALSE(engine_->stop().ok());
    const auto mic = samplesOf(read_whole_file(sessionFolder() + "/mic.pcm"));
    // Down from 1.0 s to 5.0 s of session time: the buffer ending at 5.0 s starts at frame
    // 239520.
    ASSERT_EQ(mic.size(), size_t(240000));
    EXPECT_EQ(mic[480], 0.0f);
    EXPECT_EQ(mic[239519], 0.0f);
    EXPECT_EQ(mic[239520], 0.25f);
}

TEST_F(EngineTest, ARecoveryEndsWhenTheUserSwitchesOrStops) {
    ASSERT_TRUE(startSession().ok());
    sound_->removeSource(kMic);
    ASSERT_TRUE(time_.waitForSleepers(1));
    ASSERT_TRUE(engine_->switchMicrophone(std::string(kOtherMic)).ok());
    time_.advanceSeconds(1.0);
    engine_->waitForBackgroundTasks();  // ended at its check, built nothing
    EXPECT_EQ(sound_->streams(kOtherMic).size(), 1u);

    sound_->latest(kMonitor)->fail();
    ASSERT_TRUE(time_.waitForSleepers(1));
    ASSERT_TRUE(engine_->stop().ok());
    time_.advanceSeconds(1.0);
    engine_->waitForBackgroundTasks();
    EXPECT_EQ(sound_->streams(kMonitor).size(), 1u);
}

TEST_F(EngineTest, APauseDuringAComputerAudioRebuildReachesTheNewPipeline) {
    ASSERT_TRUE(startSession().ok());
    auto failed = engine_->currentApplication();
    sound_->holdStarts();
    sound_->latest(kMonitor)->fail();
    ASSERT_TRUE(time_.waitForSleepers(1));
    time_.advanceSeconds(1.0);
    ASSERT_TRUE(sound_->waitForHeldStarts(1));  // the new stream is starting
    engine_->setPaused(true);                   // reaches the failed pipeline only
    sound_->releaseStarts();
    ASSERT_TRUE(eventually([&] { return engine_->currentApplication() != failed; }));
    engine_->waitForBackgroundTasks();
    auto current = engine_->currentApplication();
    EXPECT_TRUE(current->paused());
    EXPECT_TRUE(current->alignsNextBuffer());
    EXPECT_TRUE(sound_->streams(kMonitor).front()->stopped());
}

TEST_F(EngineTest, ComputerAudioFailingTwiceLeavesOneReplacement) {
    ASSERT_TRUE(startSession().ok());
    auto failed = engine_->currentApplication();
    // Two reports of one failure start two recoveries; only one replacement becomes current.
    failed->setFailedHandler(nullptr);
    engine_->post([failed](DualAudioRecorder& e) { e.recoverApplicationCapture(failed); });
    Callers callers([this] { time_.advanceSeconds(1.0); });
    callers.start([&] { engine_->recoverApplicationCapture(failed); });
    ASSERT_TRUE(time_.waitForSleepers(2));
    time_.advanceSeconds(1.0);
    callers.joinAll();
    ASSERT_TRUE(
        eventually([&] { return time_.sleepers() == 0 && sound_->streams(kMonitor).size() >= 2; }));
    // The losing replacement is stopped on its own thread; one stays running.
    EXPECT_TRUE(eventually([&] {
        int running = 0;
        for (auto& s : sound_->streams(kMonitor)) running += s->running();
        return running == 1;
    }));
}

TEST_F(EngineTest, MonitoringStartsAreRetiredByLaterOnes) {
    std::atomic<int> levels{0};
    auto level = [&](float) { ++levels; };
    sound_->holdStarts();
    Callers callers([this] { sound_->releaseStarts(); });
    callers.start([&] { engine_->startMonitoring(true, std::nullopt, level, level); });
    ASSERT_TRUE(sound_->waitForHeldStarts(1));
    callers.start([&] { engine_->startMonitoring(true, std::string(kMic), level, level); });
    ASSERT_TRUE(sound_->waitForHeldStarts(2));  // the second one holds the engine at its microphone
    sound_->releaseStarts();
    callers.joinAll();
    auto streams = sound_->streams(kMonitor);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_TRUE(streams[0]->stopped());
    EXPECT_TRUE(streams[1]->running());
    EXPECT_EQ(engine_->monitorToken(), 4);  // two starts, each stopping first
    ASSERT_TRUE(engine_->currentMonitorMicrophone());
    EXPECT_EQ(engine_->currentMonitorMicrophone()->queueLabel(),
              "com.brindlecast.capture.microphone-test");
    ASSERT_TRUE(sound_->latest(kMic)->deliver(makeFloatBuffer(std::vector<float>(480, 0.5f))));
    ASSERT_TRUE(eventually([&] { return levels >= 1; }));

    // A stop while a start waits for its stream: the stream is stopped once started, never kept.
    sound_->holdStarts();
    callers.start([&] { engine_->startMonitoring(true, std::nullopt, level, level); });
    ASSERT_TRUE(sound_->waitForHeldStarts(1));
    engine_->stopMonitoring();
    sound_->releaseStarts();
    callers.joinAll();
    EXPECT_TRUE(sound_->latest(kMonitor)->stopped());
    EXPECT_FALSE(engine_->currentMonitorApplication());
    EXPECT_FALSE(engine_->currentMonitorMicrophone());
}

TEST_F(EngineTest, StopMonitoringEmptiesOnlyTheSlotItStopped) {
    engine_->startMonitoring(true, std::nullopt, nullptr, nullptr);
    auto first = engine_->currentMonitorApplication();
    ASSERT_TRUE(first);
    sound_->holdNextStop();
    Callers callers([this] { sound_->releaseStop(); });
    callers.start([&] { engine_->stopMonitoring(); });
    ASSERT_TRUE(sound_->waitForHeldStop());  // the stop waits for its stream, the engine is free
    engine_->startMonitoring(true, std::nullopt, nullptr, nullptr);
    auto second = engine_->currentMonitorApplication();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    sound_->releaseStop();
    callers.joinAll();
    EXPECT_EQ(engine_->currentMonitorApplication(), second);  // still owned, still running
    EXPECT_TRUE(sound_->latest(kMonitor)->running());
}

TEST_F(EngineTest, MonitoringWithNothingOnlyAdvancesTheToken) {
    engine_->startMonitoring(false, std::nullopt, nullptr, nullptr);
    engine_->stopMonitoring();
    EXPECT_EQ(engine_->monitorToken(), 3);
    EXPECT_TRUE(sound_->streams(kMonitor).empty());
}

TEST_F(EngineTest, AFailedMonitorMicrophoneIsRebuilt) {
    engine_->startMonitoring(
        false, std::string(kMic), [](float) {}, nullptr);
    auto failed = engine_->currentMonitorMicrophone();
    sound_->latest(kMic)->fail();
    ASSERT_TRUE(time_.waitForSleepers(1));
    time_.advanceSeconds(1.0);
    ASSERT_TRUE(eventually([&] { return engine_->currentMonitorMicrophone() != failed; }));
    EXPECT_TRUE(sound_->latest(kMic)->running());
    EXPECT_FALSE(engine_->currentMonitorMicrophone()->alignsNextBuffer());
}

// A full disk: the writer stops, the engine learns it and the result says the track is
// incomplete. Runs in a child with a small file-size limit.
TEST_F(EngineTest, AFullDiskMakesTheResultSayTheTrackIsIncomplete) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(fullDiskChild()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bv

namespace bv {
namespace {

TEST(EngineFoldersTest, RecordingsGoToTheApplicationsRecordingsFolder) {
    test_support::TempDir data;
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    auto sound = std::make_shared<platform::FakeSoundServer>();
    sound->addSource("speakers.monitor", true);
    sound->setDefaultSink("speakers");
    EngineEnvironment env;
    env.sound = sound;
    auto engine = DualAudioRecorder::make(env);
    auto info = engine->start(std::nullopt, true, nullptr, nullptr);
    ASSERT_TRUE(info.ok()) << info.failure().description();
    EXPECT_EQ(info.value().folder, platform::recordingsFolder().path.string());
    EXPECT_EQ(info.value().folder.rfind(data.path(), 0), 0u);
    auto result = engine->stop();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().combinedURL.rfind(info.value().folder + "/combined-call-", 0), 0u);
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace bv
