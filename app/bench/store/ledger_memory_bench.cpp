// What reading a large ledger costs the library: the time from its creation until the ledger is
// in (the first rows wait for it), and the process's peak growth over that and a rename saved
// after it, against the file's size (goal: at most 3x). Entries of three shapes: as a library
// writes them (a default title and a length, and for one in ten a title and a delivery: about
// 150 bytes each, as in a 52 MB ledger of 350,000), short ones (a state and a length, about 110
// bytes), and ones holding a default title each.
//
//   ledger_memory_bench                    10,000 entries of each shape
//   VELL_BENCH_FULL=1 ledger_memory_bench  also 350,000 entries and files of 50 and 200 MB
#include "app/bench/store/bench_support.h"
#include "app/store/container/recording_key.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"
#include "platform/threads/manual_scheduler.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

uint64_t statusKB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field)));
    return 0;
}

enum Shape { library, shortEntries, defaultTitles };

// range(0): the shape; range(1): entries, or, when negative, the file's size in MB.
void BM_LedgerIntoTheLibrary(benchmark::State& state) {
    const auto shape = static_cast<Shape>(state.range(0));
    // Bytes each entry takes in the file, near enough to reach a size.
    const int64_t perEntry = shape == library ? 150 : shape == shortEntries ? 110 : 150;
    const int64_t entries =
        state.range(1) >= 0 ? state.range(1) : (-state.range(1) << 20) / perEntry;
    bv::bench::ScratchDir dir;
    const fs::path folder = dir.path() / "Recordings";
    fs::create_directory(folder);
    const fs::path ledgerPath = dir.path() / "transfer-state.json";
    {
        bv::RecordingLedger ledger;
        const bv::Date sent{std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)};
        for (int64_t i = 0; i < entries; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "combined-call-%07lld.bcrecording",
                          static_cast<long long>(i));
            ledger.setDuration(1800.5, name);
            if (shape == shortEntries) {
                ledger.markSent({name}, std::nullopt, std::nullopt, sent);
                continue;
            }
            ledger.setDefaultTitle("Recording 1 Dec 2026 10.00", name);
            if (shape == defaultTitles || i % 10 != 0) continue;
            ledger.setTitle(std::string("Call ") + std::to_string(i), name);
            ledger.markSent({name}, std::string("Phone"), std::string("iphone"), sent);
        }
        if (ledger.save(ledgerPath)) {
            state.SkipWithError("cannot write the ledger");
            return;
        }
    }
    const double fileMB = double(fs::file_size(ledgerPath)) / (1 << 20);
    // The folder is empty: the key is never asked for.
    platform::FakeSecretStore secrets;
    bv::RecordingKeyProvider keys{secrets};
    double peakMB = 0, seconds = 0;
    for (auto _ : state) {
        // What writing the file left to the allocator is not counted in the base.
        ::malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        const uint64_t base = statusKB("VmRSS:");
        const auto start = Clock::now();
        platform::ManualScheduler scheduler;
        bv::RecordingLibrary library(
            [&] {
                return platform::FolderResult{folder, {}};
            },
            ledgerPath, scheduler, keys);
        while (!library.ledgerKeeper().isLoaded()) {
            scheduler.advance(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        library.rename(folder / "combined-call-0000000.bcrecording", "Renamed");
        LibraryInside::waitForLedgerSaves(library);
        const uint64_t peak = statusKB("VmHWM:");
        peakMB = peak > base ? double(peak - base) / 1024 : 0;
        state.SetIterationTime(seconds);
    }
    state.counters["file_MB"] = fileMB;
    state.counters["peak_growth_MB"] = peakMB;
    state.counters["x_size"] = peakMB / fileMB;
}

void sizes(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"shape", "entries"});
    for (int shape : {library, shortEntries, defaultTitles}) bench->Args({shape, 10000});
    const char* full = std::getenv("VELL_BENCH_FULL");
    if (!full || !*full || std::strcmp(full, "0") == 0) return;
    bench->Args({library, 350000});
    for (int shape : {shortEntries, defaultTitles})
        for (int megabytes : {50, 200}) bench->Args({shape, -megabytes});
}

}  // namespace

BENCHMARK(BM_LedgerIntoTheLibrary)
    ->Apply(sizes)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
