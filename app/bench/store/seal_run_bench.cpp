// Plain recordings sealed at a start by the library's sealing pass, with the recording key of the
// real Secret Service (a library from before encryption, or runs that could not seal): 200
// recordings of one second against one recording of their whole length (200 s), in the same
// run, by turns, the order flipped each round. The ratio of the two is printed (goal: within 5:
// a run of seals asks the keyring once, not once per recording). Run it under
// scripts/with-services; without a Secret Service it says so and stops.
//
//   seal_run_bench                  5 rounds
//   BV_BENCH_ROUNDS=N seal_run_bench
// Google Benchmark's flags (--benchmark_min_time) are accepted and ignored.
#include "app/bench/store/bench_support.h"
#include "app/bench/store/library_start_support.h"
#include "app/store/container/recording_container.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/keyring/secret_store.h"
#include "test_support/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using bv::bench::Clock;
using bv::bench::secondsSince;

constexpr int kShort = 200;

std::string name(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "combined-call-2025-01-01-%06d.m4a", i);
    return text;
}

// One pass over `folder` (its plain recordings written by the caller), as the start asks for it;
// seconds until the pass is done, or a negative number when it failed.
double sealingPass(const fs::path& folder, const fs::path& ledger, bv::RecordingKeyProvider& keys) {
    bv::bench::PumpedScheduler scheduler;
    bv::RecordingLibrary library(
        [folder] {
            return platform::FolderResult{folder, {}};
        },
        ledger, scheduler, keys, platform::AudioProbe::standard(), {},
        bv::RecordingLibrary::FirstScan::later);
    // The ledger is in before the clock starts: both sides wait the same for it otherwise.
    bool loaded = false;
    library.whenLedgerLoaded([&] { loaded = true; });
    if (!scheduler.pumpUntil([&] { return loaded; }, std::chrono::seconds(60))) return -1;
    bool done = false;
    const auto start = Clock::now();
    library.sealing().protectLegacyRecordings([&] { done = true; });
    if (!scheduler.pumpUntil([&] { return done; }, std::chrono::seconds(600))) return -1;
    const double seconds = secondsSince(start);
    if (library.sealing().sealFailure() || library.sealing().waitingForKey()) return -1;
    library.finishWrites();
    return seconds;
}

}  // namespace

int main() {
    int rounds = 5;
    if (const char* text = std::getenv("BV_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(text));
    bv::bench::ScratchDir scratch;
    bv::bench::useScratchHome(scratch.path());
    platform::LibsecretStore store;
    bv::RecordingKeyProvider keys(store);
    if (!keys.recordingKey()) {
        std::printf(
            "seal_run_bench: no Secret Service answers (run it under scripts/with-services); "
            "skipped\n");
        return 0;
    }
    const fs::path oneSecond = scratch.path() / "one.m4a";
    const fs::path whole = scratch.path() / "whole.m4a";
    if (!bv::testing::makeAudio(oneSecond, 1) || !bv::testing::makeAudio(whole, kShort)) {
        std::fprintf(stderr, "the ffmpeg command line is needed to make the recordings\n");
        return 1;
    }
    const std::string shortAudio = test_support::read_whole_file(oneSecond);
    const std::string longAudio = test_support::read_whole_file(whole);
    std::vector<double> many, one;
    for (int round = 0; round < rounds; ++round) {
        const fs::path base = scratch.path() / ("round-" + std::to_string(round));
        auto runMany = [&] {
            const fs::path folder = base / "many";
            fs::create_directories(folder);
            for (int i = 0; i < kShort; ++i) bv::testing::writeFile(folder / name(i), shortAudio);
            many.push_back(sealingPass(folder, base / "many.json", keys));
        };
        auto runOne = [&] {
            const fs::path folder = base / "one";
            fs::create_directories(folder);
            bv::testing::writeFile(folder / name(0), longAudio);
            one.push_back(sealingPass(folder, base / "one.json", keys));
        };
        if (round % 2 == 0) {
            runMany();
            runOne();
        } else {
            runOne();
            runMany();
        }
        if (many.back() < 0 || one.back() < 0) {
            std::fprintf(stderr, "sealing failed\n");
            return 1;
        }
        std::printf("round %d: %d recordings of 1 s %8.1f ms  one of %d s %8.1f ms  x%.2f\n",
                    round + 1, kShort, many.back() * 1e3, kShort, one.back() * 1e3,
                    many.back() / one.back());
        std::error_code ignored;
        fs::remove_all(base, ignored);
    }
    const double ratio = bv::bench::median(many) / bv::bench::median(one);
    std::printf("median: %d recordings of 1 s %8.1f ms  one of %d s %8.1f ms  x%.2f (goal: 5)\n",
                kShort, bv::bench::median(many) * 1e3, kShort, bv::bench::median(one) * 1e3, ratio);
    // On a busy machine the least disturbed round of each says most.
    const double fastMany = *std::min_element(many.begin(), many.end());
    const double fastOne = *std::min_element(one.begin(), one.end());
    std::printf("best:   %d recordings of 1 s %8.1f ms  one of %d s %8.1f ms  x%.2f\n", kShort,
                fastMany * 1e3, kShort, fastOne * 1e3, fastMany / fastOne);
    return 0;
}
