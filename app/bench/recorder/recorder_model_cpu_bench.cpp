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

#include "app/bench/recorder/loop_scheduler.h"
#include "app/bench/store/bench_support.h"
#include "app/recorder/dual_audio_recorder.h"
#include "app/recorder/recorder_model.h"
#include "app/store/recording_library.h"
#include "app/tests/recorder/fake_recorder_services.h"
#include "platform/audio_probe.h"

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

bv::EngineEnvironment engineEnvironment(std::shared_ptr<platform::SoundServer> sound,
                                        const std::string& folder) {
    bv::EngineEnvironment env;
    env.sound = std::move(sound);
    env.recordingsFolder = [folder]() -> bv::Outcome<std::string> { return folder; };
    return env;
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
        auto engine = bv::DualAudioRecorder::make(engineEnvironment(sound, folder));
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
        bv::bench::LoopScheduler main;
        platform::FakeSettingsStore settings;
        bv::testing::FakeSendOffer send;
        bv::testing::FakeWindowService windows;
        std::unique_ptr<bv::RecordingLibrary> library;
        std::unique_ptr<bv::RecorderModel> model;
        main.call([&] {
            library = std::make_unique<bv::RecordingLibrary>(
                [&] {
                    return platform::FolderResult{dir.path(), {}};
                },
                dir.path() / "transfer-state.json", main);
            bv::RecorderModelEnvironment env;
            env.mainThread = &main;
            env.engine = bv::makeRecorderEngine(
                bv::DualAudioRecorder::make(engineEnvironment(sound, folder)));
            env.devices = bv::makeSoundDevices(sound, main);
            env.reminder = std::make_unique<bv::testing::FakeMicrophoneReminder>();
            env.windows = &windows;
            env.settings = &settings;
            env.seal =
                [](const std::filesystem::path& p) -> bv::ContainerResult<std::filesystem::path> {
                return p;
            };
            model = std::make_unique<bv::RecorderModel>(*library, send.offer(), std::move(env));
            return 0;
        });
        // The device list arrives from the first probe.
        for (int i = 0; i < 500 && main.call([&] { return model->selectedMicrophoneID().empty(); });
             ++i)
            std::this_thread::sleep_for(10ms);
        main.call([&] {
            model->start();
            return 0;
        });
        bv::RecorderModel::State state = bv::RecorderModel::State::starting;
        for (int i = 0; i < 1000 && state == bv::RecorderModel::State::starting; ++i) {
            std::this_thread::sleep_for(10ms);
            state = main.call([&] { return model->state(); });
        }
        if (state != bv::RecorderModel::State::recording) {
            std::printf("recorder_model_cpu_bench: the model did not start recording\n");
            return 1;
        }
        const double mainCpu0 = main.threadCpuSeconds();
        const auto mainWall0 = std::chrono::steady_clock::now();
        withModel = measure(length);
        mainThread =
            100.0 * (main.threadCpuSeconds() - mainCpu0) /
            std::chrono::duration<double>(std::chrono::steady_clock::now() - mainWall0).count();
        main.call([&] {
            model->stop();
            return 0;
        });
        for (int i = 0; i < 3000 && main.call([&] { return model->isBusy(); }); ++i)
            std::this_thread::sleep_for(10ms);
        main.call([&] {
            model.reset();
            library.reset();
            return 0;
        });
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
