// CPU the capture costs: a recording of both streams (the default sink's monitor and the
// default source) through the real sound server, measured as this process's CPU time over the
// recording's wall time (the mixdown excluded). Needs a sound server (scripts/with-services
// starts a headless one); BV_CAPTURE_SECONDS sets the length (default 5).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/recorder/capture/dual_audio_recorder.h"

namespace {

double cpuSeconds() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_CaptureBothStreams(benchmark::State& state) {
    const int seconds =
        getenv("BV_CAPTURE_SECONDS") ? std::max(1, atoi(getenv("BV_CAPTURE_SECONDS"))) : 5;
    char pattern[] = "/tmp/bv-capture-bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = pattern;
    auto sound = platform::makePulseSoundServer("Brindlecast Vezare benchmark");
    std::vector<platform::SoundSource> sources;
    std::string defaultSource, error;
    if (sound->listSources(sources, defaultSource, error) != platform::SoundStatus::ok) {
        state.SkipWithError("no sound server");
        std::filesystem::remove_all(dir);
        return;
    }
    bv::EngineEnvironment env;
    env.sound = sound;
    env.recordingsFolder = [dir]() -> bv::Outcome<std::string> { return dir; };
    auto engine = bv::DualAudioRecorder::make(env);
    for (auto _ : state) {
        auto started = engine->start(
            defaultSource.empty() ? std::nullopt : std::optional(defaultSource), true, [](float) {},
            [](float) {});
        if (!started) {
            state.SkipWithError(started.failure().description().c_str());
            break;
        }
        const double cpu0 = cpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = cpuSeconds() - cpu0;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        (void)engine->stop();
        state.SetIterationTime(wall);
        state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
    }
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_CaptureBothStreams)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
