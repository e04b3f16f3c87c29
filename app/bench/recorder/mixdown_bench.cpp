// The mixdown of a session (two raw tracks → levelled, soft-clipped AAC file) beside the ffmpeg
// command line encoding the same length with the same coder: encode only (the same mixed samples,
// premixed) and mix + encode (amix). Each run is a child process, so its peak RSS is its own;
// each runs three times and the fastest counts. The mixdown encodes a long session in pieces on
// every core this process may use: run it under `taskset -c 0,1` for the figure on two cores.
// The smoke run mixes a minute, the full run (VELL_BENCH_FULL=1) sessions of 10, 60 and 180;
// BV_MIX_MINUTES sets one session length instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <filesystem>
#include "app/recorder/capture/recording_mixer.h"

namespace {

struct Run {
    double seconds = 0;
    double peakMb = 0;
    double cpuSeconds = 0;  // user + system: the work done, whatever else runs on the machine
};
std::map<std::string, Run> results;
std::string dir;
int minutes = 10;

void writeTracks() {
    const size_t frames = size_t(minutes) * 60 * 48000;
    FILE* mic = fopen((dir + "/mic.pcm").c_str(), "wb");
    FILE* app = fopen((dir + "/application.pcm").c_str(), "wb");
    std::minstd_rand noise(7);
    std::vector<float> m(48000), a(48000);
    for (size_t at = 0; at < frames; at += 48000) {
        for (size_t i = 0; i < 48000; ++i) {
            const double t = double(at + i) / 48000;
            const bool talking = (int(t) / 2) % 2 == 0;  // speech-like: 2 s on, 2 s off
            m[i] = talking ? float(0.2 * std::sin(2 * M_PI * 220 * t) +
                                   0.02 * (double(noise()) / noise.max() - 0.5))
                           : 0.0005f;
            a[i] = float(0.05 * std::sin(2 * M_PI * 1000 * t));
        }
        fwrite(m.data(), 4, m.size(), mic);
        fwrite(a.data(), 4, a.size(), app);
    }
    fclose(mic);
    fclose(app);
}

// The very samples the mixdown encodes, so the ffmpeg reference encodes the same signal (the
// AAC coder's speed depends on it).
void writePremixed() {
    namespace M = bv::RecordingMixer;
    const auto micGains = M::loudnessGains(M::blockLevels(dir + "/mic.pcm").value());
    const auto appGains = M::loudnessGains(M::blockLevels(dir + "/application.pcm").value());
    FILE* mic = fopen((dir + "/mic.pcm").c_str(), "rb");
    FILE* app = fopen((dir + "/application.pcm").c_str(), "rb");
    FILE* out = fopen((dir + "/premixed.f32").c_str(), "wb");
    std::vector<uint8_t> mc(M::kChunkBytes), ac(M::kChunkBytes);
    std::vector<float> mixed(M::kChunkFrames);
    int64_t offset = 0;
    for (;;) {
        const size_t mn = fread(mc.data(), 1, mc.size(), mic);
        const size_t an = fread(ac.data(), 1, ac.size(), app);
        const size_t n = std::max(mn, an) / 4;
        if (n == 0) break;
        M::mixChunk(mc.data(), mn, ac.data(), an, n, offset, micGains, appGains, mixed.data());
        fwrite(mixed.data(), 4, n, out);
        offset += int64_t(n);
    }
    fclose(mic);
    fclose(app);
    fclose(out);
}

// Runs `child` in a forked process; returns wall seconds and the child's peak RSS.
Run measure(const std::function<int()>& child) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) _exit(child());
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peakMb = double(usage.ru_maxrss) / 1024.0;
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.seconds = -1;
    return run;
}

int ffmpeg(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv("/usr/bin/ffmpeg", argv.data());
    return 127;
}

void report(benchmark::State& state, const std::string& name, const Run& run) {
    if (run.seconds < 0) state.SkipWithError("the run failed");
    state.SetIterationTime(run.seconds);
    state.counters["peak_rss_MB"] = run.peakMb;
    state.counters["cpu_s"] = run.cpuSeconds;
    // The fastest of the repetitions: the machine's other load only ever adds time.
    Run& best = results[name];
    if (best.seconds <= 0 || (run.seconds > 0 && run.seconds < best.seconds)) {
        best.seconds = run.seconds;
        best.cpuSeconds = run.cpuSeconds;
    }
    best.peakMb = std::max(best.peakMb, run.peakMb);
}

void BM_Mixdown(benchmark::State& state) {
    for (auto _ : state) {
        Run run = measure([] {
            return bv::RecordingMixer::combineTracks(dir + "/mic.pcm", dir + "/application.pcm",
                                                     dir + "/combined.m4a")
                           .ok()
                       ? 0
                       : 1;
        });
        report(state, "mixdown", run);
    }
}

void BM_FfmpegEncodePremixed(benchmark::State& state) {
    for (auto _ : state) {
        report(state, "ffmpeg encode", measure([] {
                   return ffmpeg({"ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "f32le", "-ar",
                                  "48000", "-ac", "1", "-i", dir + "/premixed.f32", "-c:a", "aac",
                                  "-b:a", "64k", dir + "/out.m4a"});
               }));
    }
}

void BM_FfmpegMixAndEncode(benchmark::State& state) {
    for (auto _ : state) {
        report(state, "ffmpeg amix+encode", measure([] {
                   return ffmpeg({"ffmpeg",
                                  "-nostdin",
                                  "-y",
                                  "-v",
                                  "error",
                                  "-f",
                                  "f32le",
                                  "-ar",
                                  "48000",
                                  "-ac",
                                  "1",
                                  "-i",
                                  dir + "/mic.pcm",
                                  "-f",
                                  "f32le",
                                  "-ar",
                                  "48000",
                                  "-ac",
                                  "1",
                                  "-i",
                                  dir + "/application.pcm",
                                  "-filter_complex",
                                  "amix=inputs=2:normalize=0",
                                  "-c:a",
                                  "aac",
                                  "-b:a",
                                  "64k",
                                  dir + "/out2.m4a"});
               }));
    }
}

void registerAll(int sessionMinutes) {
    // The long sessions run each command once: the three runs of 180 minutes would take long.
    const int repetitions = sessionMinutes > 10 ? 1 : 3;
    const std::string suffix = "/" + std::to_string(sessionMinutes) + "min";
    struct Named {
        std::string name;
        void (*function)(benchmark::State&);
    };
    for (const Named& b : {Named{"BM_Mixdown", BM_Mixdown},
                           Named{"BM_FfmpegEncodePremixed", BM_FfmpegEncodePremixed},
                           Named{"BM_FfmpegMixAndEncode", BM_FfmpegMixAndEncode}}) {
        benchmark::RegisterBenchmark((b.name + suffix).c_str(), b.function)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(repetitions)
            ->Unit(benchmark::kSecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sessions{1};
    if (getenv("VELL_BENCH_FULL")) sessions = {10, 60, 180};
    if (const char* m = getenv("BV_MIX_MINUTES")) sessions = {std::max(1, atoi(m))};
    benchmark::Initialize(&argc, argv);
    std::string summary;
    for (int session : sessions) {
        minutes = session;
        results.clear();
        char pattern[] = "/tmp/bv-mixdown-bench.XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        dir = pattern;
        writeTracks();
        writePremixed();
        registerAll(session);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::ClearRegisteredBenchmarks();
        std::filesystem::remove_all(dir);
        const Run& ours = results["mixdown"];
        char line[200];
        snprintf(line, sizeof line,
                 "session of %d min on %zu cores: mixdown %.2f s (cpu %.2f s), peak %.1f MB\n",
                 minutes, bv::RecordingMixer::availableCores(), ours.seconds, ours.cpuSeconds,
                 ours.peakMb);
        summary += line;
        for (const char* ref : {"ffmpeg encode", "ffmpeg amix+encode"}) {
            const Run& r = results[ref];
            if (r.seconds <= 0) continue;
            snprintf(line, sizeof line,
                     "  vs %-20s %.2f s (cpu %.2f s), peak %.1f MB: ratio %.3f\n", ref, r.seconds,
                     r.cpuSeconds, r.peakMb, ours.seconds / r.seconds);
            summary += line;
        }
    }
    benchmark::Shutdown();
    fputs(summary.c_str(), stdout);
    return 0;
}
