// CPU the capture costs: a recording of both streams (the default sink's monitor and the
// default source) through the real sound server, measured as this process's CPU time over the
// recording's wall time (the mixdown excluded). Needs a sound server (scripts/with-services
// starts a headless one); BV_CAPTURE_SECONDS sets the length (default 5).
//
// BM_HeldOutputs: what the other outputs held ready cost, the recorder and the sound server
// together: a recording with six other outputs present (null sinks, playing nothing) against one
// with none, by turns; it prints the ratio (the aim is within 1.5 times). A speed figure depends
// on what else the machine does, so it is told, never an error. BV_CAPTURE_SECONDS sets each
// recording's measured length here too (default 2: a smoke run stays short; measure with more).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/recorder/capture/dual_audio_recorder.h"
#include "test_support/process.h"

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

// CPU seconds a process has used (utime + stime of /proc/<pid>/stat); 0 when it cannot be read.
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The throw-away sound server of scripts/with-services this process talks to; 0 when none.
pid_t throwAwayPulse() {
    const char* scratch = getenv("VELL_SERVICES_SCRATCH");
    if (!scratch) return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.rfind("pulseaudio", 0) == 0 && cmdline.find(scratch) != std::string::npos)
            return pid_t(std::stol(name));
    }
    return 0;
}

void BM_HeldOutputs(benchmark::State& state) {
    const int seconds =
        getenv("BV_CAPTURE_SECONDS") ? std::max(1, atoi(getenv("BV_CAPTURE_SECONDS"))) : 2;
    const pid_t server = throwAwayPulse();
    if (!server) {
        state.SkipWithError("no throw-away sound server (run under scripts/with-services)");
        return;
    }
    char pattern[] = "/tmp/bv-capture-bench.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string dir = pattern;
    auto pactl = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        test_support::run_program(argv, "", out);
        return out;
    };
    bv::EngineEnvironment env;
    env.sound = platform::makePulseSoundServer("Brindlecast Vezare benchmark");
    env.recordingsFolder = [dir]() -> bv::Outcome<std::string> { return dir; };
    auto engine = bv::DualAudioRecorder::make(env);
    // One recording: the recorder's and the server's CPU, in percent of a core.
    struct Cost {
        double recorder = 0, server = 0;
    };
    auto record = [&](int others) -> std::optional<Cost> {
        std::vector<std::string> modules;
        for (int i = 0; i < others; ++i)
            modules.push_back(
                pactl({"load-module", "module-null-sink",
                       "sink_name=bench_other_" + std::to_string(i), "rate=48000", "channels=2"}));
        std::optional<Cost> cost;
        if (engine->start(
                std::string("virtmic"), true, [](float) {}, [](float) {})) {
            // The other outputs are held ready once the start has answered.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const double recorder0 = cpuSeconds(), server0 = processCpuSeconds(server);
            const auto wall0 = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double recorder = cpuSeconds() - recorder0;
            const double serverCpu = processCpuSeconds(server) - server0;
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
            cost = Cost{100.0 * recorder / wall, 100.0 * serverCpu / wall};
            (void)engine->stop();
        }
        for (const std::string& module : modules)
            pactl({"unload-module", module.substr(0, module.find('\n'))});
        return cost;
    };
    for (auto _ : state) {
        Cost none, six;
        for (int others : {0, 6, 6, 0}) {
            const std::optional<Cost> cost = record(others);
            if (!cost) {
                state.SkipWithError("the recording did not start");
                std::filesystem::remove_all(dir);
                return;
            }
            Cost& sum = others ? six : none;
            sum.recorder += cost->recorder / 2;
            sum.server += cost->server / 2;
        }
        const double noneTotal = none.recorder + none.server;
        const double sixTotal = six.recorder + six.server;
        const double ratio = noneTotal > 0 ? sixTotal / noneTotal : 0;
        std::printf(
            "recorder and sound server, %% of a core: %.2f + %.2f with no other output, "
            "%.2f + %.2f with six held (%.2f times)\n",
            none.recorder, none.server, six.recorder, six.server, ratio);
        state.counters["cpu_percent_none"] = noneTotal;
        state.counters["cpu_percent_six_held"] = sixTotal;
        state.counters["ratio"] = ratio;
    }
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_HeldOutputs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
