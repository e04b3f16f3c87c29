// Staging and hashing a send batch: main-thread time (every job timed on the scheduler),
// digest speed beside `openssl dgst -sha256` on the same staged files, staging with the digest
// taken as the copy is written beside staging and then reading the copy again for it (time and
// bytes read per recording), and peak memory of a process that stages a small batch, two one-hour
// recordings, and (full mode) a 1 GB plain file. Smoke mode by default; VELL_BENCH_FULL=1 for
// the full sizes.
#include "app/bench/send/send_bench_support.h"
#include "app/bench/store/bench_support.h"
#include "app/send/send_batch.h"
#include "app/send/send_model.h"
#include "app/store/library/recording_library.h"
#include "app/tests/send/fake_send_node.h"
#include "filedrop/tests/fake_dns_sd.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/app_folders.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/reference_programs.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace bv;
using Clock = std::chrono::steady_clock;

namespace {

// The process's peak resident size so far (VmHWM), in KiB; resettable through clear_refs, so
// the attempt is measured apart from the library's own listing of the recordings.
long peakRssKib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    }
    std::fclose(status);
    return kib;
}

void resetPeakRss() {
    if (std::FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The child: stages every recording of <folder>/Recordings into <folder>/data/outbox with the
// send model, its background work on threads, and prints "main_ms max_job_ms background_ms
// peak_kib".
int stageChild(const fs::path& folder) {
    bench::FixedRecordingKey key;
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder / "Recordings", {}};
        },
        folder / "ledger.json", main, key.provider(), probe,
        [](std::function<void()> job) { job(); });
    platform::FakeSettingsStore settings;
    testing::FakeSendNode node;
    node.connectPeer(std::string(64, 'a'));
    filedrop::testing::FakeDnsSd dnsSd;
    filedrop::BonjourBrowser browser("_zelphor._tcp", "local.", dnsSd, main);

    std::mutex lock;
    std::condition_variable posted;
    double backgroundMs = 0;
    SendModel::Options options;
    options.directories = [&] {
        filedrop::FileDropConfig::DirectoriesResult result;
        result.directories = {folder / "data", folder / "downloads", folder / "incoming"};
        return result;
    };
    options.background = [&](std::function<void()> job) {
        std::thread([&, job = std::move(job)] {
            auto start = Clock::now();
            job();  // staging (or a digest), then one post to the main thread
            std::lock_guard guard(lock);
            backgroundMs += msSince(start);
            posted.notify_all();
        }).detach();
    };
    SendModel model(library, key.provider(), node, browser, main, settings, options);
    model.present(library.items(), SendModelContext::manual);

    // The latency probe: every piece of main-thread work of the attempt, timed.
    double mainMs = 0, maxJob = 0;
    auto timed = [&](auto work) {
        auto start = Clock::now();
        work();
        double ms = msSince(start);
        mainMs += ms;
        maxJob = std::max(maxJob, ms);
    };
    SendTarget target{"127.0.0.1", 9,    std::string(64, 'a'), "Phone", DeviceKind::iphone,
                      false,       false};
    resetPeakRss();
    timed([&] { model.choose(target); });
    while (model.phase().kind == SendPhase::Kind::preparing ||
           model.phase().kind == SendPhase::Kind::connecting) {
        {
            std::unique_lock guard(lock);
            posted.wait_for(guard, std::chrono::milliseconds(50),
                            [&] { return main.pendingCount() > 0; });
        }
        timed([&] { main.runPending(); });
    }
    if (model.phase().kind != SendPhase::Kind::awaitingAccept) return 2;
    std::lock_guard guard(lock);
    std::printf("%.3f %.3f %.3f %ld\n", mainMs, maxJob, backgroundMs, peakRssKib());
    return 0;
}

struct ChildRun {
    double mainMs = 0, maxJobMs = 0, backgroundMs = 0;
    long maxRssKib = 0;
    bool ok = false;
};

ChildRun runChild(const fs::path& folder) {
    auto finished =
        test_support::bench::run_captured({"/proc/self/exe", "--stage-child", folder.string()});
    ChildRun run;
    run.ok =
        finished.status == 0 && std::sscanf(finished.output.c_str(), "%lf %lf %lf %ld", &run.mainMs,
                                            &run.maxJobMs, &run.backgroundMs, &run.maxRssKib) == 4;
    if (!run.ok)
        std::fprintf(stderr, "stage child failed (%d): %s\n", finished.status,
                     finished.output.c_str());
    return run;
}

// Bytes this process has read through read(2) and its kin so far (/proc/self/io's rchar, page
// cache hits included): what a way of staging reads, whatever the disk holds in memory.
uint64_t bytesReadSoFar() {
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return 0;
    char line[128];
    unsigned long long bytes = 0;
    while (std::fgets(line, sizeof line, io)) {
        if (std::sscanf(line, "rchar: %llu", &bytes) == 1) break;
    }
    std::fclose(io);
    return bytes;
}

struct WayRun {
    double ms = 1e18;
    double reads = 0;  // bytes read over the recording's size
    std::string digest;
};

// Staging one sealed recording with its digest, best of `rounds`: `newWay` as the send does it
// (the digest taken while the plain copy is written), else the reference (the copy written, then
// read again for its digest).
WayRun stageOneWay(const fs::path& recording, uint64_t size, const fs::path& outbox,
                   RecordingKeyProvider& keys, bool newWay, int rounds) {
    WayRun run;
    for (int round = 0; round < rounds; ++round) {
        const uint64_t readBefore = bytesReadSoFar();
        const auto start = Clock::now();
        std::optional<std::string> digest;
        std::optional<fs::path> staged;
        if (newWay) {
            auto prepared = SendBatch::prepare({{recording, "Call"}}, outbox, keys);
            if (prepared.batch) {
                staged = prepared.batch->stagingDirectory;
                if (auto digests = prepared.batch->stagedDigests()) digest = (*digests)[0];
            }
        } else {
            staged = outbox / "reference";
            fs::create_directory(*staged);
            if (!writePlainCopy(recording, *staged / "Call.m4a", keys))
                digest = sha256Hex(*staged / "Call.m4a");
        }
        const double ms = msSince(start);
        const uint64_t read = bytesReadSoFar() - readBefore;
        if (staged) fs::remove_all(*staged);
        if (!digest) return {};
        run.ms = std::min(run.ms, ms);
        run.reads = static_cast<double>(read) / static_cast<double>(size);
        run.digest = *digest;
    }
    return run;
}

std::vector<fs::path> stagedFiles(const fs::path& outbox) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(outbox)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--stage-child") return stageChild(argv[2]);
    if (argc == 6 && std::string(argv[1]) == "--make") return bench::makeInputChild(argv);
    const bool full = bench::fullMode();
    const uint64_t hour = full ? bench::kOneHourBytes : 4'000'000;
    const uint64_t plainBig = full ? 1'000'000'000 : 16'000'000;
    bench::ScratchDir scratch;

    using bench::inputFolder, bench::makeInput;
    fs::path small = inputFolder(scratch.path(), "small",
                                 [](const fs::path& r) { makeInput(r, "sealed", 100'000, 1); });
    fs::path twoHours = inputFolder(scratch.path(), "hours", [&](const fs::path& r) {
        makeInput(r, "sealed", hour, 1);
        makeInput(r, "sealed", hour, 2);
    });
    fs::path plain = inputFolder(scratch.path(), "plain",
                                 [&](const fs::path& r) { makeInput(r, "plain", plainBig, 3); });

    ChildRun baseline = runChild(small);
    ChildRun hours = runChild(twoHours);
    ChildRun big = runChild(plain);
    if (!baseline.ok || !hours.ok || !big.ok) return 1;

    // Digest speed on the two staged one-hour files: ours in this process, openssl's as a
    // program, both after a warm-up read, best of three.
    auto files = stagedFiles(twoHours / "data" / "outbox");
    std::vector<std::string> argvOpenssl = {"openssl", "dgst", "-sha256"};
    for (const auto& f : files) argvOpenssl.push_back(f.string());
    double ours = 1e9, theirs = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        for (const auto& f : files) (void)sha256Hex(f);
        ours = std::min(ours, msSince(start));
        auto finished = test_support::bench::run_captured(argvOpenssl);
        if (finished.status != 0) {
            theirs = 0;  // no openssl program: not measured
            break;
        }
        theirs = std::min(theirs, finished.seconds * 1000);
    }
    const double mb = 2.0 * static_cast<double>(hour) / 1e6;

    // One sealed recording staged with its digest, the two ways in turn (the container is in the
    // page cache for both after a first round).
    const uint64_t sealedSize = full ? 200'000'000 : 24'000'000;
    fs::path one = inputFolder(scratch.path(), "one",
                               [&](const fs::path& r) { makeInput(r, "sealed", sealedSize, 4); });
    fs::path recording;
    for (const auto& entry : fs::directory_iterator(one / "Recordings")) recording = entry.path();
    const fs::path oneOutbox = one / "outbox";
    fs::create_directories(oneOutbox);
    bench::FixedRecordingKey oneKey;
    const int rounds = full ? 5 : 3;
    WayRun reference = stageOneWay(recording, sealedSize, oneOutbox, oneKey.provider(), false, 1);
    reference = stageOneWay(recording, sealedSize, oneOutbox, oneKey.provider(), false, rounds);
    WayRun taken = stageOneWay(recording, sealedSize, oneOutbox, oneKey.provider(), true, rounds);
    if (reference.digest.empty() || taken.digest != reference.digest) {
        std::fprintf(stderr, "staging one sealed recording failed or the digests differ\n");
        return 1;
    }
    const double per100Mb = 100e6 / static_cast<double>(sealedSize);

    std::printf("send staging (%s mode): two recordings of %.1f MB each, sealed\n",
                full ? "full" : "smoke", hour / 1e6);
    std::printf(
        "  main-thread time of the attempt : %8.1f ms (longest job %.1f ms; goal < 100 ms) %s\n",
        hours.mainMs, hours.maxJobMs, hours.mainMs < 100 ? "met" : "NOT met");
    std::printf("  staging and digests on workers  : %8.1f ms\n", hours.backgroundMs);
    if (theirs > 0) {
        std::printf(
            "  sha256 of the staged files       : %8.1f ms (%.0f MB/s); openssl dgst %.1f ms "
            "(%.0f MB/s); ratio %.2f (goal >= 0.9) %s\n",
            ours, mb / (ours / 1000), theirs, mb / (theirs / 1000), theirs / ours,
            theirs / ours >= 0.9 ? "met" : "NOT met");
    } else {
        std::printf("  sha256 of the staged files       : %8.1f ms; openssl dgst not measured\n",
                    ours);
    }
    std::printf(
        "  one sealed recording of %.0f MB staged with its digest, best of %d:\n"
        "    digest taken as the copy is written : %7.1f ms (%.1f ms per 100 MB), %.2f reads of "
        "the recording\n"
        "    copy, then read again for the digest: %7.1f ms (%.1f ms per 100 MB), %.2f reads; "
        "ratio %.2f\n",
        sealedSize / 1e6, rounds, taken.ms, taken.ms * per100Mb, taken.reads, reference.ms,
        reference.ms * per100Mb, reference.reads, reference.ms / taken.ms);
    std::printf(
        "  peak RSS during the attempt: small batch %ld KiB, two recordings %ld KiB (+%ld), %.0f "
        "MB plain file %ld KiB (+%ld)\n",
        baseline.maxRssKib, hours.maxRssKib, hours.maxRssKib - baseline.maxRssKib, plainBig / 1e6,
        big.maxRssKib, big.maxRssKib - baseline.maxRssKib);
    const bool flat = hours.maxRssKib - baseline.maxRssKib < 16 * 1024 &&
                      big.maxRssKib - baseline.maxRssKib < 16 * 1024;
    std::printf("  memory flat in the file size (within 16 MiB of the small batch): %s\n",
                flat ? "met" : "NOT met");
    return 0;
}
