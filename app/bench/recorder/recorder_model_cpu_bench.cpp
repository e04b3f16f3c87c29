// CPU of the whole process while recording through the real sound server with levels flowing:
// the capture engine alone, then the recorder model driving an engine (its main-thread loop,
// level histories, timer and device watch included, no views), each measured as this process's
// CPU time over the recording's wall time (start and the mixdown excluded).
// Goals: the model and engine under 2 % of one core; the model adding under 0.3 %.
// Smoke mode: 1.5 s each. VELL_BENCH_FULL=1: 10 minutes each; VELL_BENCH_SECONDS=n: n s each.
// Skips without a sound server.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/bench/recorder/recorder_bench_support.h"
#include "app/bench/store/bench_support.h"
#include "platform/audio/audio_probe.h"

namespace {

using namespace std::chrono_literals;

double cpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double measure(std::chrono::milliseconds length) {
    const double cpu0 = cpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double cpu = cpuSeconds() - cpu0;
    return 100.0 * cpu /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
}

}  // namespace

int main() {
    const bool full = getenv("VELL_BENCH_FULL") && std::string(getenv("VELL_BENCH_FULL")) == "1";
    const char* seconds = getenv("VELL_BENCH_SECONDS");
    const auto length = seconds ? std::chrono::milliseconds(std::atoi(seconds) * 1000)
                        : full  ? std::chrono::milliseconds(600'000)
                                : std::chrono::milliseconds(1500);
    auto sound = platform::makePulseSoundServer("recorder model benchmark");
    std::vector<platform::SoundSource> sources;
    std::string defaultSource, error;
    if (sound->listSources(sources, defaultSource, error) != platform::SoundStatus::ok) {
        std::printf("recorder_model_cpu_bench: skipped (no sound server)\n");
        return 0;
    }
    bv::bench::ScratchDir dir;
    const std::string folder = dir.path().string();

    // The engine alone, its level handlers doing nothing.
    double engineAlone = 0;
    {
        auto engine = bv::DualAudioRecorder::make(bv::bench::engineEnvironment(sound, folder));
        std::optional<std::string> microphone;
        if (!defaultSource.empty()) microphone = defaultSource;
        auto started = engine->start(
            microphone, true, [](float) {}, [](float) {});
        if (!started) {
            std::printf("recorder_model_cpu_bench: %s\n", started.failure().description().c_str());
            return 1;
        }
        engineAlone = measure(length);
        (void)engine->stop();
    }

    // The model driving an engine on a main-thread loop.
    double withModel = 0, mainThread = 0;
    {
        bv::bench::RecorderModelRig rig(dir.path(), sound);
        // The device list arrives from the first probe.
        rig.waitFor([](bv::RecorderModel& m) { return !m.selectedMicrophoneID().empty(); }, 500,
                    10ms);
        rig.call([](bv::RecorderModel& m) { m.start(); });
        rig.waitFor(
            [](bv::RecorderModel& m) { return m.state() != bv::RecorderModel::State::starting; },
            1000, 10ms);
        if (rig.call([](bv::RecorderModel& m) { return m.state(); }) !=
            bv::RecorderModel::State::recording) {
            std::printf("recorder_model_cpu_bench: the model did not start recording\n");
            return 1;
        }
        const double mainCpu0 = rig.main.threadCpuSeconds();
        const auto mainWall0 = std::chrono::steady_clock::now();
        withModel = measure(length);
        mainThread =
            100.0 * (rig.main.threadCpuSeconds() - mainCpu0) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - mainWall0).count();
        rig.stopAndWaitForSave(3000, 10ms);
    }

    std::printf("CPU while recording, %.1f s each, %% of one core\n", length.count() / 1000.0);
    std::printf("  engine alone            %6.3f %%\n", engineAlone);
    std::printf("  model + engine          %6.3f %%  (goal < 2 %%)\n", withModel);
    std::printf("  added by the model      %6.3f %%  (goal < 0.3 %%); ratio %.2f\n",
                withModel - engineAlone, engineAlone > 0 ? withModel / engineAlone : 0.0);
    // The difference above is of two whole-process figures, each with the machine's noise; the
    // model's main thread is measured by itself.
    std::printf("  the model's main thread %6.3f %%\n", mainThread);
    return 0;
}
