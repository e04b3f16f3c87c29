// A rescan of the library, from refresh() until its results are in the list, with 1,000
// recordings whose lengths are known and a ledger of 1,000 entries (goal: under 50 ms).
#include "app/bench/store/bench_support.h"
#include "app/bench/store/library_start_support.h"
#include "app/store/container/recording_container.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"
#include "platform/crypto/aes_gcm.h"

#include <benchmark/benchmark.h>

#include <fstream>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;

constexpr int kRecordings = 1000;

void BM_RefreshThousandRecordings(benchmark::State& state) {
    const bool sealed = state.range(0) != 0;
    bv::bench::ScratchDir dir;
    fs::path folder = dir.path() / "Recordings";
    fs::create_directory(folder);
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider(store);
    bv::RecordingKey key = provider.recordingKey().value();

    bv::RecordingLedger ledger;
    for (int i = 0; i < kRecordings; ++i) {
        std::string stem = "combined-call-2025-01-01-" + std::to_string(100000 + i);
        fs::path plain = folder / (stem + ".m4a");
        std::ofstream(plain, std::ios::binary) << std::string(4096, char('a' + i % 26));
        std::string name = stem + ".m4a";
        if (sealed) {
            name = bv::RecordingContainer::protect(plain, key).value().filename().string();
            ledger.setDuration(60.0 + i, name);
        }
        ledger.setDefaultTitle("Recording " + std::to_string(i), name);
        if (i % 3 == 0)
            ledger.markSent({name}, std::string("Phone"), std::string("iphone"), bv::currentDate());
    }
    fs::path ledgerPath = dir.path() / "transfer-state.json";
    (void)ledger.save(ledgerPath);

    bv::bench::PumpedScheduler scheduler;
    platform::FakeAudioProbe probe;  // plain files: the first scan fills the duration cache
    bv::RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        ledgerPath, scheduler, provider, probe);
    // The ledger is read, the folder listed and lengths measured on workers: a scan is done when
    // everything it found is in the list.
    auto settled = [&] {
        return !library.isListing() && LibraryInside::pendingMeasurements(library) == 0;
    };
    if (!scheduler.pumpUntil(settled, std::chrono::seconds(120)) ||
        library.items().size() != kRecordings) {
        state.SkipWithError("not every recording was listed");
        return;
    }
    for (auto _ : state) {
        library.refresh();
        if (!scheduler.pumpUntil(settled, std::chrono::seconds(120))) {
            state.SkipWithError("a rescan did not end");
            break;
        }
        benchmark::DoNotOptimize(library.items().data());
    }
    state.counters["decrypts"] = probe.byteCalls;
    state.counters["file_probes"] = probe.fileCalls;
}

}  // namespace

BENCHMARK(BM_RefreshThousandRecordings)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("sealed")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
