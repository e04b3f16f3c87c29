// What sealing and measuring a long recording through the library adds to the process's peak
// memory, against the recording's own size (the reference: a pass that holds it whole adds at
// least that). BV_SEAL_BENCH_MB sets the recording's size (default 256; the store's goal is
// stated for 1024). The counter "x_size" is peak growth over the size.
#include "app/bench/store/bench_support.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An unset or empty variable gives 256, and the shift turns megabytes into bytes: 256 << 20 is
// 268,435,456.
uint64_t recordingBytes() {
    const char* mb = std::getenv("BV_SEAL_BENCH_MB");
    return uint64_t(mb && *mb ? std::strtoull(mb, nullptr, 10) : 256) << 20;
}

// Holes with a written megabyte every 64: the cipher sees every byte, the disk little.
bool writeRecording(const fs::path& path, uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The full length is set before any data goes in, so the parts never written read back as
    // zeros and take no blocks on file systems with sparse files.
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    std::vector<uint8_t> stretch(1 << 20);
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats.
    for (size_t i = 0; i < stretch.size(); ++i) stretch[i] = static_cast<uint8_t>(i * 131 + 1);
    // At the default size this writes at 0, 64, 128 and 192 MB. A size below one megabyte gets no
    // written stretch.
    for (uint64_t at = 0; ok && at + stretch.size() <= size; at += uint64_t{64} << 20)
        ok = ::pwrite(fd, stretch.data(), stretch.size(), static_cast<off_t>(at)) ==
             static_cast<ssize_t>(stretch.size());
    // Closing comes first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
}

// Finds the line that begins with `field`, colon included; std::stoull skips the blanks before the
// number and stops at the unit. 0 means no such line.
uint64_t statusKB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

void BM_SealAndMeasureThroughTheLibrary(benchmark::State& state) {
    const uint64_t size = recordingBytes();
    bv::bench::ScratchDir dir;
    const fs::path folder = dir.path() / "Recordings";
    fs::create_directory(folder);
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    double peakMB = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
        if (!writeRecording(folder / "combined-call-20260101-000001.m4a", size)) {
            state.SkipWithError("cannot write the recording");
            break;
        }
        // Writing 5 sets the kernel's peak mark (VmHWM) back to the current resident size, so
        // earlier peaks don't count. The temporary stream closes at the end of the statement,
        // which gets the byte out before the base is read.
        std::ofstream("/proc/self/clear_refs") << "5";
        const uint64_t base = statusKB("VmRSS:");
        state.ResumeTiming();
        const auto start = Clock::now();
        platform::ManualScheduler scheduler;
        bv::RecordingLibrary library(
            [&] {
                return platform::FolderResult{folder, {}};
            },
            dir.path() / "transfer-state.json", scheduler, provider);
        bool done = false;
        library.sealing().protectLegacyRecordings([&] { done = true; });
        // The callback reports the sealing alone; measurements may still be pending then, so both
        // must end. Each turn advances the scheduler's clock and sleeps as long in real time,
        // which lets other threads work and makes the measured time coarse by about 10 ms.
        while (!done || LibraryInside::pendingMeasurements(library) > 0) {
            scheduler.advance(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const uint64_t peak = statusKB("VmHWM:");
        // The values are unsigned, so a peak below the base would wrap to a huge number. With a
        // base of 51,200 kB and a peak of 92,160 kB the growth is 40 MB.
        peakMB = peak > base ? double(peak - base) / 1024 : 0;
        state.SetIterationTime(seconds);
    }
    state.counters["file_MB"] = double(size >> 20);
    state.counters["peak_growth_MB"] = peakMB;
    // Growth of 64 MB on a 256 MB recording gives 0.25.
    state.counters["x_size"] = peakMB / double(size >> 20);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

// With manual time the report uses what SetIterationTime was given: the span from building the
// library to the last measurement.
BENCHMARK(BM_SealAndMeasureThroughTheLibrary)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
