// A large library at start, on the application's own path: recordings sealed by the
// application's sealer with the recording key of the real Secret Service, in the application's
// recordings folder under a throw-away XDG_DATA_HOME, and no ledger (as after a lost ledger or an
// upgrade). Run it under scripts/with-services; without a Secret Service it says so and stops.
// Measured in one run, on the same folder:
//  - the library as the application composes it (its folder, its default ledger, the standard
//    probe and runner, the first scan on demand): until every recording is listed, and until
//    every length is in the saved ledger;
//  - the application itself on a private Xvfb (brindlecast-vezare beside this benchmark): from
//    its launch until its ledger holds every recording with its length (goal: under 15 s at
//    10,000 on 8 cores), against which the library's own figure is shown; then its CPU while it
//    settles (31 s: the listing's last steps, and the threads it used ending) and idle after
//    that (goal: under 0.1 % of a core);
//  - refresh: a rescan once every length is known, median of 5, against a bare readdir + stat
//    of the folder (goal: under 200 ms at 10,000);
//  - add: one new recording through to the ledger on disk, median of 9, at the full size and at a
//    tenth of it, and of that the rewrite of the ledger, which is one document for all recordings.
// Recordings sealed in one go carry the minute they were sealed in, so their default titles
// are numbered ("… (2)", "… (3)"), as for a library sealed at the first start after an upgrade.
//
//   library_start_bench                    a short run (CI's smoke stage: 200 recordings)
//   VELL_BENCH_FULL=1 library_start_bench  10,000 recordings of 30 s (about 2.4 GB under $TMPDIR)
//   BV_BENCH_APP=<program>                 the application to start (default: the one beside)
//   BV_BENCH_RESCAN_ONLY=1                 only the rescans, of recordings of 1 s, 25 times at the
//                                          full size and at a tenth of it, each beside a bare
//                                          readdir + stat of its folder (for a profiler: the
//                                          set-up seals and fsyncs; `perf record --delay`)
// Google Benchmark's flags (--benchmark_min_time) are accepted and ignored.
#include "app/bench/store/bench_support.h"
#include "app/bench/store/library_start_support.h"
#include "app/store/container/recording_container.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"
#include "app/tests/store/store_test_support.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/app_folders.h"
#include "platform/files/file_times.h"
#include "test_support/files.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using bv::bench::Clock;
using bv::bench::secondsSince;

std::string name(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "combined-call-2025-01-01-%06d", i);
    return text;
}

// `count` recordings sealed by the application's sealer, on all cores.
// The recording key as the application has it: from the desktop's keyring, asked once.
bv::RecordingKeyProvider& keys() {
    static platform::LibsecretStore store;
    static bv::RecordingKeyProvider provider(store);
    return provider;
}

bool sealRecordings(const fs::path& folder, int first, int count, const std::string& audio) {
    std::atomic<int> next{first};
    std::atomic<bool> failed{false};
    std::vector<std::thread> sealers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
        sealers.emplace_back([&] {
            for (int i = next++; i < first + count && !failed; i = next++) {
                fs::path plain = folder / (name(i) + ".m4a");
                bv::testing::writeFile(plain, audio);
                if (!bv::RecordingContainer::seal(plain, keys())) failed = true;
            }
        });
    }
    for (auto& sealer : sealers) sealer.join();
    return !failed;
}

double bareListing(const fs::path& folder) {
    auto start = Clock::now();
    DIR* dir = ::opendir(folder.c_str());
    size_t seen = 0;
    while (dirent* entry = ::readdir(dir)) {
        platform::FileStatus status;
        if (!platform::statFile(folder / entry->d_name, status)) ++seen;
    }
    ::closedir(dir);
    if (seen == 0) std::fprintf(stderr, "empty listing\n");
    return secondsSince(start);
}

struct LibraryFigures {
    double listed = 0, complete = 0, refresh = 0, bare = 0, add = 0, save = 0;
};

// The library as the application composes it, from its first scan until the saved ledger holds
// every length.
// `other`: a folder other than the application's, whose ledger is `ledger`.
bool runLibrary(int count, const fs::path& ledger, LibraryFigures& out, int rescans = 5,
                const std::optional<fs::path>& other = std::nullopt) {
    bv::bench::PumpedScheduler scheduler;
    const fs::path folder = other.value_or(platform::recordingsFolder().path);
    bv::RecordingLibrary library(
        [other] {
            return other ? platform::FolderResult{*other, {}} : platform::recordingsFolder();
        },
        other ? std::optional(ledger) : std::nullopt, scheduler, keys(),
        platform::AudioProbe::standard(), {}, bv::RecordingLibrary::FirstScan::later);
    auto started = Clock::now();
    library.refresh();
    auto listed = [&] { return !library.isListing() && library.items().size() == size_t(count); };
    if (!scheduler.pumpUntil(listed, std::chrono::seconds(600))) {
        std::fprintf(stderr, "listed %zu of %d\n", library.items().size(), count);
        return false;
    }
    out.listed = secondsSince(started);
    auto complete = [&] {
        return LibraryInside::pendingMeasurements(library) == 0 &&
               bv::bench::measuredInLedger(ledger) == count;
    };
    if (!scheduler.pumpUntil(complete, std::chrono::seconds(600))) {
        std::fprintf(stderr, "measuring did not end\n");
        return false;
    }
    out.complete = secondsSince(started);

    std::vector<double> refreshes, listings;
    if (rescans > 5) std::printf("rescanning %d times\n", rescans);
    std::fflush(stdout);
    for (int i = 0; i < rescans; ++i) {
        // The listing runs on a worker: a rescan is done when its results are in the list.
        auto t = Clock::now();
        library.refresh();
        scheduler.pumpUntil([&] { return LibraryInside::pendingMeasurements(library) == 0; },
                            std::chrono::seconds(600));
        refreshes.push_back(secondsSince(t));
        listings.push_back(bareListing(folder));
    }
    if (LibraryInside::pendingMeasurements(library) != 0)
        std::fprintf(stderr, "a refresh measured again\n");
    out.refresh = bv::bench::median(refreshes);
    out.bare = bv::bench::median(listings);
    return true;
}

// Adding one new recording through to the ledger on disk (its header read, its entry made and the
// ledger written), median of 9, and the ledger's rewrite alone. The library's ledger is in first:
// an addition asked before it would only be queued behind the read.
void addTimes(const fs::path& folder, const fs::path& ledger, int count, const std::string& audio,
              double& add, double& save) {
    bv::bench::PumpedScheduler scheduler;
    bv::RecordingLibrary library(
        [folder] {
            return platform::FolderResult{folder, {}};
        },
        ledger, scheduler, keys());
    scheduler.pumpUntil(
        [&] {
            return library.ledgerKeeper().isLoaded() &&
                   LibraryInside::pendingMeasurements(library) == 0;
        },
        std::chrono::seconds(600));
    std::vector<double> adds, saves;
    for (int i = 0; i < 9; ++i) {
        int n = count + i;
        (void)sealRecordings(folder, n, 1, audio);
        fs::path url = folder / (name(n) + ".bcrecording");
        bool added = false;
        auto t = Clock::now();
        library.addRecording(url, std::string("Zoom"), bv::currentDate(),
                             [&added](bool) { added = true; });
        scheduler.pumpUntil([&] { return added; }, std::chrono::seconds(60));
        LibraryInside::waitForLedgerSaves(library);
        adds.push_back(secondsSince(t));
        t = Clock::now();
        (void)library.ledgerKeeper().ledger().save(ledger.parent_path() / "save-only.json");
        saves.push_back(secondsSince(t));
    }
    scheduler.pumpUntil([&] { return LibraryInside::pendingMeasurements(library) == 0; },
                        std::chrono::seconds(60));
    add = bv::bench::median(adds);
    save = bv::bench::median(saves);
}

// The rescans alone, at `count` and at a tenth of it.
int rescanOnly(int count, const fs::path& scratch, const std::string& audio) {
    const fs::path folder = platform::recordingsFolder().path;
    const fs::path ledger = folder.parent_path() / bv::RecordingLibrary::kLedgerFileName;
    const fs::path small = scratch / "Small";
    fs::create_directories(small);
    auto made = Clock::now();
    if (!sealRecordings(folder, 0, count, audio) || !sealRecordings(small, 0, count / 10, audio)) {
        std::fprintf(stderr, "sealing failed\n");
        return 1;
    }
    std::printf("fixture: %d + %d recordings of %zu bytes sealed in %.1f s\n", count, count / 10,
                audio.size(), secondsSince(made));
    LibraryFigures large, tenth;
    if (!runLibrary(count, ledger, large, 25) ||
        !runLibrary(count / 10, scratch / "small-state.json", tenth, 25, small))
        return 1;
    for (auto [n, figures] : {std::pair{count, &large}, std::pair{count / 10, &tenth}})
        std::printf("refresh at %5d, lengths known: %8.2f ms  readdir + stat %8.2f ms  x%.2f\n", n,
                    figures->refresh * 1e3, figures->bare * 1e3, figures->refresh / figures->bare);
    return 0;
}

int run(bool full, bool rescansOnly) {
    const int count = full ? 10000 : 200;
    bv::bench::ScratchDir scratch;
    bv::bench::useScratchHome(scratch.path());
    if (!keys().recordingKey()) {
        std::printf(
            "library_start_bench: no Secret Service answers (run it under "
            "scripts/with-services); skipped\n");
        return 0;
    }
    const fs::path sample = scratch.path() / "sample.m4a";
    if (!bv::testing::makeAudio(sample, rescansOnly ? 1 : full ? 30 : 5)) {
        std::fprintf(stderr, "the ffmpeg command line is needed to make the recordings\n");
        return 1;
    }
    const std::string audio = test_support::read_whole_file(sample);
    if (rescansOnly) return rescanOnly(count, scratch.path(), audio);
    const fs::path folder = platform::recordingsFolder().path;
    const fs::path ledger = folder.parent_path() / bv::RecordingLibrary::kLedgerFileName;
    const fs::path small = scratch.path() / "Small";
    fs::create_directories(small);
    auto made = Clock::now();
    if (!sealRecordings(folder, 0, count, audio) || !sealRecordings(small, 0, count / 10, audio)) {
        std::fprintf(stderr, "sealing failed\n");
        return 1;
    }
    std::printf("fixture: %d + %d recordings of %zu bytes sealed in %.1f s, %u hardware threads\n",
                count, count / 10, audio.size(), secondsSince(made),
                std::thread::hardware_concurrency());

    LibraryFigures library;
    if (!runLibrary(count, ledger, library)) return 1;
    fs::remove(ledger);
    bv::bench::AppFigures app = bv::bench::runApplication(count, ledger, full ? 60 : 2);
    double addSmall = 0, saveSmall = 0;
    addTimes(folder, ledger, count, audio, library.add, library.save);
    addTimes(small, scratch.path() / "small-state.json", count / 10, audio, addSmall, saveSmall);

    std::printf("library, first scan to every recording listed:    %8.3f s\n", library.listed);
    std::printf("library, first scan to every length saved:        %8.3f s\n", library.complete);
    if (app.complete > 0) {
        std::printf("application, launch to every length saved:        %8.3f s   goal < 15 s\n",
                    app.complete);
        std::printf("  of which the library alone:                     x%.2f\n",
                    library.complete / app.complete);
        std::printf("application, main window painted after:           %8.3f s\n", app.window);
        std::printf("application settling, list complete: %.3f %% of a core over %.0f s\n",
                    app.settlingPercent, app.settlingSeconds);
        std::printf("application idle after that: %.3f %% of a core over %.0f s (goal < 0.1 %%)\n",
                    app.idlePercent, app.idleSeconds);
    } else {
        std::printf("application: %s\n", app.skipped.c_str());
    }
    std::printf("refresh, lengths known:          %8.1f ms  readdir + stat   %8.1f ms  x%.1f\n",
                library.refresh * 1e3, library.bare * 1e3, library.refresh / library.bare);
    std::printf("add one recording at %5d:       %8.2f ms  at %5d         %8.2f ms  x%.2f\n", count,
                library.add * 1e3, count / 10, addSmall * 1e3, library.add / addSmall);
    std::printf("  of which the ledger's rewrite: %8.2f ms  at %5d         %8.2f ms\n",
                library.save * 1e3, count / 10, saveSmall * 1e3);
    return app.failed ? 1 : 0;
}

}  // namespace

int main() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value && std::string(value) != "0";
    };
    return run(set("VELL_BENCH_FULL"), set("BV_BENCH_RESCAN_ONLY"));
}
