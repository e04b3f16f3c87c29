// A large library at start: sealed 30-second recordings and a ledger without their lengths.
// Measured in one run:
//  - first scan: making the library (listing, headers, default titles, ledger save), which the
//    application now runs once its window is drawn; against the reference of measuring every
//    recording on one thread (decrypt and probe, what the first scan did before the window),
//    timed over up to 1,000 recordings and scaled to all of them;
//  - complete: from the start until every length is in, measured on the library's workers
//    (goal: under 15 s at 10,000 on 8 cores);
//  - refresh: a rescan once every length is known, median of 5, against a bare readdir + stat
//    of the folder (goal: under 200 ms at 10,000);
//  - add: listing one new recording, median of 9, in the full library and in one a tenth of
//    its size (the ratio shows whether it grows with the library), and of that the rewrite of
//    the ledger, which is one document for all recordings.
//
//   library_start_bench                    a short run (CI's smoke stage: 200 recordings)
//   VELL_BENCH_FULL=1 library_start_bench  10,000 recordings (about 2.4 GB under $TMPDIR)
// Google Benchmark's flags (--benchmark_min_time) are accepted and ignored.
#include "BrindlecastVezareMac/bench/store/bench_support.h"
#include "BrindlecastVezareMac/store/recording_container.h"
#include "BrindlecastVezareMac/store/recording_library.h"
#include "BrindlecastVezareMac/tests/store/store_test_support.h"
#include "platform/audio_probe.h"
#include "platform/file_times.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The main thread of the benchmark: jobs posted from the workers run when the benchmark pumps.
class PumpedScheduler final : public platform::Scheduler {
  public:
    void post(Job job) override { postAfter(std::chrono::milliseconds(0), std::move(job)); }
    platform::TaskHandle postAfter(std::chrono::milliseconds delay, Job job) override {
        auto flag = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard lock(mutex_);
        jobs_.emplace(std::make_pair(Clock::now() + delay, sequence_++),
                      std::make_pair(std::move(job), flag));
        wake_.notify_one();
        return platform::TaskHandle(flag);
    }
    Clock::time_point now() const override { return Clock::now(); }

    // Runs due jobs until `done` holds or `limit` passes; false on the limit.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (Clock::now() >= deadline) return false;
            auto next = jobs_.empty() ? deadline : std::min(deadline, jobs_.begin()->first.first);
            if (next > Clock::now()) {
                wake_.wait_until(lock, next);
                continue;
            }
            auto job = std::move(jobs_.begin()->second);
            jobs_.erase(jobs_.begin());
            lock.unlock();
            if (!job.second->load()) job.first();
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<Clock::time_point, uint64_t>,
             std::pair<Job, std::shared_ptr<std::atomic<bool>>>>
        jobs_;
    uint64_t sequence_ = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string name(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "combined-call-2025-01-01-%06d", i);
    return text;
}

bv::Date createdAt(int i) {
    return bv::Date(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1)) +
           std::chrono::minutes(i);
}

// `count` containers of the same audio in `folder`, each sealed with a nonce of its own.
void makeFolder(const fs::path& folder, int count, const std::string& audio,
                const bv::RecordingKey& key) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        bv::testing::writeContainer(folder / (name(i) + ".bcrecording"), key, name(i) + ".m4a",
                                    createdAt(i), audio);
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

int run(bool full) {
    const int count = full ? 10000 : 200;
    bv::bench::ScratchDir dir;
    const fs::path sample = dir.path() / "sample.m4a";
    if (!bv::testing::makeAudio(sample, 30)) {
        std::fprintf(stderr, "the ffmpeg command line is needed to make the recordings\n");
        return 1;
    }
    std::string audio = libvell::testing::read_whole_file(sample);
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider(store);
    bv::RecordingKeyProvider::useShared(&provider);
    bv::RecordingKey key = provider.recordingKey().value();

    auto made = Clock::now();
    const fs::path folder = dir.path() / "Recordings";
    const fs::path small = dir.path() / "Small";
    makeFolder(folder, count, audio, key);
    makeFolder(small, count / 10, audio, key);
    std::printf("fixture: %d + %d recordings of %zu bytes in %.1f s, %u hardware threads\n", count,
                count / 10, audio.size(), secondsSince(made), std::thread::hardware_concurrency());

    // Reference: the lengths measured one after another on one thread.
    platform::AudioProbe& probe = platform::AudioProbe::standard();
    const int sampled = std::min(count, 1000);
    auto serial = Clock::now();
    for (int i = 0; i < sampled; ++i) {
        auto opened = bv::RecordingContainer::open(folder / (name(i) + ".bcrecording"));
        if (!opened || !probe.durationOfBytes(opened.value().audio)) {
            std::fprintf(stderr, "recording %d cannot be measured\n", i);
            return 1;
        }
    }
    const double serialAll = secondsSince(serial) * count / sampled;

    PumpedScheduler scheduler;
    auto folderOf = [](fs::path path) {
        return [path] { return platform::FolderResult{path, {}}; };
    };
    auto started = Clock::now();
    bv::RecordingLibrary library(folderOf(folder), dir.path() / "transfer-state.json", scheduler);
    const double start = secondsSince(started);
    if (library.items().size() != static_cast<size_t>(count)) {
        std::fprintf(stderr, "listed %zu of %d\n", library.items().size(), count);
        return 1;
    }
    if (!scheduler.pumpUntil([&] { return library.pendingMeasurements() == 0; },
                             std::chrono::seconds(600))) {
        std::fprintf(stderr, "measuring did not end\n");
        return 1;
    }
    const double complete = secondsSince(started);
    for (const auto& item : library.items()) {
        if (!item.duration || item.damage) {
            std::fprintf(stderr, "%s was not measured\n", item.fileName().c_str());
            return 1;
        }
    }

    std::vector<double> refreshes, listings;
    for (int i = 0; i < 5; ++i) {
        auto t = Clock::now();
        library.refresh();
        refreshes.push_back(secondsSince(t));
        listings.push_back(bareListing(folder));
    }
    if (library.pendingMeasurements() != 0) std::fprintf(stderr, "a refresh measured again\n");

    bv::RecordingLibrary smallLibrary(folderOf(small), dir.path() / "small-state.json", scheduler);
    auto addTimes = [&](bv::RecordingLibrary& into, const fs::path& where, int first) {
        std::vector<double> times;
        for (int i = 0; i < 9; ++i) {
            int n = first + i;
            fs::path url = where / (name(n) + ".bcrecording");
            bv::testing::writeContainer(url, key, name(n) + ".m4a", createdAt(n), audio);
            auto t = Clock::now();
            into.addRecording(url, std::string("Zoom"), createdAt(n));
            times.push_back(secondsSince(t));
        }
        return median(times);
    };
    const double addLarge = addTimes(library, folder, count);
    const double addSmall = addTimes(smallLibrary, small, count / 10);
    // Of which the ledger's rewrite (encode, write, fsync): one document for all recordings.
    auto saveTime = [&](const bv::RecordingLibrary& of) {
        std::vector<double> times;
        for (int i = 0; i < 9; ++i) {
            auto t = Clock::now();
            (void)of.ledger().save(dir.path() / "save-only.json");
            times.push_back(secondsSince(t));
        }
        return median(times);
    };
    const double saveLarge = saveTime(library), saveSmall = saveTime(smallLibrary);
    scheduler.pumpUntil(
        [&] {
            return library.pendingMeasurements() == 0 && smallLibrary.pendingMeasurements() == 0;
        },
        std::chrono::seconds(60));

    std::printf("first scan (after the window):   %8.3f s   serial measuring %8.3f s   x%.1f\n",
                start, serialAll, serialAll / start);
    std::printf("list complete:                   %8.3f s   serial measuring %8.3f s   x%.1f\n",
                complete, serialAll, serialAll / complete);
    std::printf("refresh, lengths known:          %8.1f ms  readdir + stat   %8.1f ms  x%.1f\n",
                median(refreshes) * 1e3, median(listings) * 1e3,
                median(refreshes) / median(listings));
    std::printf("add one recording at %5d:       %8.2f ms  at %5d         %8.2f ms  x%.2f\n", count,
                addLarge * 1e3, count / 10, addSmall * 1e3, addLarge / addSmall);
    std::printf("  of which the ledger's rewrite: %8.2f ms  at %5d         %8.2f ms\n",
                saveLarge * 1e3, count / 10, saveSmall * 1e3);
    bv::RecordingKeyProvider::useShared(nullptr);
    return 0;
}

}  // namespace

int main() {
    const char* full = std::getenv("VELL_BENCH_FULL");
    return run(full && *full && std::string(full) != "0");
}
