// From the press of Record to each source's first sample: the recorder model started as the
// window starts it (on a main-thread loop, with the real engine and sound server), a tone
// already playing into the microphone and into the output, against `pacat -r` started the same
// way on the same sources (the floor the sound server sets). Per source, over a number of starts:
//   delivered  press (or pacat's launch) to the first sound handed to the application;
//   placed     where the track's first sample lies after the press (what precedes it is silence).
// Runs on whatever load the machine carries; reports and fails nothing. Skips without the
// throw-away sound server of scripts/with-services. VELL_BENCH_STARTS: starts per side (10).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bench/recorder/recorder_bench_support.h"
#include "app/bench/store/bench_support.h"
#include "app/tests/recorder/fake_recorder_engine.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A program started with a fixed argument vector, its output on a pipe; killed and reaped at
// the end of its life.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv, bool readsOutput = false) {
        int fds[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (readsOutput && ::pipe2(fds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            out_ = fds[0];
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (fds[1] >= 0) ::close(fds[1]);
    }
    ~Child() {
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits for the program to end by itself; its exit status.
    int wait() {
        int status = -1;
        if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Waits (up to 10 s) for the first bytes on the program's output.
    std::optional<Clock::time_point> firstOutput() {
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || ::poll(&p, 1, 10'000) != 1) return std::nullopt;
        return Clock::now();
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The model's engine, stamping each source's first sound as the engine hands it on, and keeping
// the result of each stop.
class StampingEngine final : public bv::testing::ForwardingRecorderEngine {
  public:
    using ForwardingRecorderEngine::ForwardingRecorderEngine;

    struct Stamps {
        std::atomic<int64_t> microphone{0}, computer{0};
    };
    std::shared_ptr<Stamps> stamps = std::make_shared<Stamps>();
    std::shared_ptr<std::optional<bv::RecordingResult>> lastResult =
        std::make_shared<std::optional<bv::RecordingResult>>();  // read after the stop's save

    void start(std::optional<std::string> microphoneID, bool capturesComputerAudio,
               int64_t pressedAt, bv::LevelHandler microphoneLevel,
               bv::LevelHandler applicationLevel,
               std::function<void(bv::Outcome<bv::RecordingSessionInfo>)> done) override {
        ForwardingRecorderEngine::start(
            microphoneID, capturesComputerAudio, pressedAt,
            stamping(stamps, &Stamps::microphone, std::move(microphoneLevel)),
            stamping(stamps, &Stamps::computer, std::move(applicationLevel)), std::move(done));
    }
    void stop(std::function<void(bv::Outcome<bv::RecordingResult>)> done) override {
        ForwardingRecorderEngine::stop(
            [keep = lastResult, done = std::move(done)](bv::Outcome<bv::RecordingResult> result) {
                if (result) *keep = result.value();
                done(std::move(result));
            });
    }

  private:
    static bv::LevelHandler stamping(std::shared_ptr<Stamps> stamps,
                                     std::atomic<int64_t> Stamps::*which, bv::LevelHandler next) {
        return [stamps, which, next = std::move(next)](float level) {
            int64_t none = 0;
            ((*stamps).*which)
                .compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            if (next) next(level);
        };
    }
};

struct Figures {
    std::vector<double> microphone, computer;
};

void report(const char* what, std::vector<double> values) {
    if (values.empty()) {
        std::printf("  %-34s  (none)\n", what);
        return;
    }
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2
                              ? values[values.size() / 2]
                              : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::printf("  %-34s  median %6.1f ms  range %6.1f – %6.1f ms  (%zu)\n", what, median,
                values.front(), values.back(), values.size());
}

}  // namespace

int main() {
    const char* startsText = std::getenv("VELL_BENCH_STARTS");
    const int starts = startsText ? std::max(1, std::atoi(startsText)) : 10;
    if (!std::getenv("VELL_SERVICES_SCRATCH") || !std::getenv("PULSE_SERVER")) {
        std::printf("recorder_start_latency_bench: skipped (run under scripts/with-services)\n");
        return 0;
    }
    bv::bench::ScratchDir dir;
    const std::string folder = dir.path().string();
    const std::string tone = folder + "/tone.wav";
    if (Child({"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
               "sine=frequency=440:sample_rate=48000:duration=600", "-ac", "1", tone})
            .wait() != 0) {
        std::printf("recorder_start_latency_bench: could not make the tone\n");
        return 1;
    }
    // The call is under way before the press: a tone in the output and in the microphone.
    Child speakers({"/usr/bin/paplay", "--latency-msec=50", "-d", "speakers", tone});
    Child voice({"/usr/bin/paplay", "--latency-msec=50", "-d", "micfeed", tone});
    std::this_thread::sleep_for(1s);

    auto sound = platform::makePulseSoundServer("recorder start benchmark");
    Figures delivered, placed, pacat;

    {
        StampingEngine* engine = nullptr;
        bv::bench::RecorderModelRig rig(dir.path(), sound, [&](auto real) {
            auto stamping = std::make_unique<StampingEngine>(std::move(real));
            engine = stamping.get();
            return stamping;
        });
        rig.waitFor(
            [](bv::RecorderModel& m) {
                if (m.selectedMicrophoneID() == "virtmic") return true;
                m.selectMicrophone("virtmic");
                return false;
            },
            1000, 10ms);
        for (int round = 0; round < starts; ++round) {
            engine->stamps->microphone = 0;
            engine->stamps->computer = 0;
            const Clock::time_point pressed = rig.call([](bv::RecorderModel& m) {
                const Clock::time_point now = Clock::now();
                m.start();
                return now;
            });
            auto heard = [&] { return engine->stamps->microphone && engine->stamps->computer; };
            for (int i = 0; i < 1000 && !heard(); ++i) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(300ms);
            rig.stopAndWaitForSave(3000, 5ms);
            if (const std::optional<bv::RecordingResult>& result = *engine->lastResult) {
                if (result->microphoneFirstSound)
                    placed.microphone.push_back(*result->microphoneFirstSound * 1000);
                if (result->computerAudioFirstSound)
                    placed.computer.push_back(*result->computerAudioFirstSound * 1000);
            }
            engine->lastResult->reset();
            auto stamp = [](int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); };
            if (engine->stamps->microphone)
                delivered.microphone.push_back(
                    millisSince(pressed, stamp(engine->stamps->microphone)));
            if (engine->stamps->computer)
                delivered.computer.push_back(millisSince(pressed, stamp(engine->stamps->computer)));
        }
    }

    for (int round = 0; round < starts; ++round) {
        for (auto [source, figures] : {std::pair{"virtmic", &pacat.microphone},
                                       std::pair{"speakers.monitor", &pacat.computer}}) {
            const Clock::time_point launched = Clock::now();
            Child reader({"/usr/bin/pacat", "-r", "--latency-msec=50", "--raw",
                          "--format=float32le", "--rate=48000", "-d", source},
                         true);
            if (std::optional<Clock::time_point> first = reader.firstOutput())
                figures->push_back(millisSince(launched, *first));
        }
    }

    std::printf("Press to each source's first sample, %d starts each, ms\n", starts);
    report("microphone: delivered (recorder)", delivered.microphone);
    report("microphone: delivered (pacat -r)", pacat.microphone);
    report("microphone: placed (recorder)", placed.microphone);
    report("computer audio: delivered (recorder)", delivered.computer);
    report("computer audio: delivered (pacat -r)", pacat.computer);
    report("computer audio: placed (recorder)", placed.computer);
    return 0;
}
