// The hand-off to the companion app on this computer: writing a batch of two sealed one-hour
// recordings (decrypted into the inbox), in a child process, beside `cp` of plain files of the
// same sizes in the same run: time (goal at most twice cp's) and peak memory (goal: flat in the
// size, within 16 MiB of a small batch). Smoke mode by default; VELL_BENCH_FULL=1 for one hour.
#include "app/bench/send/send_bench_support.h"
#include "app/bench/store/bench_support.h"
#include "app/send/local_brindlecast.h"
#include "test_support/reference_programs.h"

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;
using namespace bv;

namespace {

// The child: hands every recording of <folder>/Recordings to <folder>/group's inbox.
int handoffChild(const fs::path& folder) {
    bench::FixedRecordingKey key;
    LocalBrindlecast::Environment environment;
    environment.container = [folder]() -> std::optional<fs::path> { return folder / "group"; };
    LocalBrindlecast local(environment);
    std::vector<SendBatch::Recording> recordings;
    for (const auto& entry : fs::directory_iterator(folder / "Recordings"))
        recordings.push_back({entry.path(), entry.path().stem().string()});
    std::sort(recordings.begin(), recordings.end(),
              [](const auto& a, const auto& b) { return a.url < b.url; });
    auto written = local.writeBatch(recordings, key.provider());
    if (!written.id) {
        std::fprintf(stderr, "hand-off failed: %s\n", written.error.c_str());
        return 1;
    }
    return 0;
}

struct Run {
    double seconds = 1e9;
    long maxRssKib = 0;
    bool ok = true;
};

int rounds = 3;

// Best of `rounds`; the output folder is emptied before each round. `then`, when given, runs
// after the program and counts with it.
Run bestOf(const std::vector<std::string>& argv, const fs::path& output,
           const std::vector<std::string>& then = {}) {
    Run best;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ignored;
        fs::remove_all(output, ignored);
        fs::create_directories(output);
        test_support::bench::run_captured({"sync"});  // no earlier writes waiting in this round
        auto finished = test_support::bench::run_captured(argv);
        if (finished.status == 0 && !then.empty()) {
            auto after = test_support::bench::run_captured(then);
            finished.status = after.status;
            finished.seconds += after.seconds;
        }
        if (finished.status != 0) {
            std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), finished.output.c_str());
            best.ok = false;
            return best;
        }
        best.seconds = std::min(best.seconds, finished.seconds);
        best.maxRssKib = std::max(best.maxRssKib, finished.max_rss_kib);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--handoff-child") return handoffChild(argv[2]);
    if (argc == 6 && std::string(argv[1]) == "--make") return bench::makeInputChild(argv);
    const bool full = bench::fullMode();
    const uint64_t hour = full ? bench::kOneHourBytes : 2'000'000;
    rounds = full ? 3 : 1;
    bench::ScratchDir scratch;

    using bench::inputFolder, bench::makeInput;
    fs::path small = inputFolder(scratch.path(), "small",
                                 [](const fs::path& r) { makeInput(r, "sealed", 100'000, 1); });
    fs::path hours = inputFolder(scratch.path(), "hours", [&](const fs::path& r) {
        makeInput(r, "sealed", hour, 1);
        makeInput(r, "sealed", hour, 2);
    });
    fs::path plain = inputFolder(scratch.path(), "plain", [&](const fs::path& r) {
        makeInput(r, "plain", hour, 1);
        makeInput(r, "plain", hour, 2);
    });

    const Run baseline =
        bestOf({"/proc/self/exe", "--handoff-child", small.string()}, small / "group");
    const Run ours = bestOf({"/proc/self/exe", "--handoff-child", hours.string()}, hours / "group");
    std::vector<std::string> cp = {"cp"};
    for (const auto& entry : fs::directory_iterator(plain / "Recordings"))
        cp.push_back(entry.path().string());
    cp.push_back((plain / "copy").string());
    const Run reference = bestOf(cp, plain / "copy");
    // The hand-off makes its batch durable before the companion is called (the recordings may
    // be deleted once it is taken): beside it, cp followed by sync of the copies.
    std::vector<std::string> sync = {"sync"};
    for (size_t i = 1; i + 1 < cp.size(); ++i)
        sync.push_back((plain / "copy" / fs::path(cp[i]).filename()).string());
    const Run durable = bestOf(cp, plain / "copy", sync);
    if (!baseline.ok || !ours.ok || !reference.ok || !durable.ok) return 1;

    const double ratio = ours.seconds / reference.seconds;
    std::printf("same-computer hand-off (%s mode): two sealed recordings of %.1f MB each\n",
                full ? "full" : "smoke", hour / 1e6);
    std::printf("  hand-off %8.1f ms, cp of the plain files %8.1f ms: ratio %.2f (goal <= 2) %s\n",
                ours.seconds * 1000, reference.seconds * 1000, ratio,
                ratio <= 2 ? "met" : "NOT met");
    std::printf("  beside cp then sync of the copies %8.1f ms: ratio %.2f\n",
                durable.seconds * 1000, ours.seconds / durable.seconds);
    std::printf("  peak RSS: small batch %ld KiB, two recordings %ld KiB (+%ld), cp %ld KiB\n",
                baseline.maxRssKib, ours.maxRssKib, ours.maxRssKib - baseline.maxRssKib,
                reference.maxRssKib);
    const bool flat = ours.maxRssKib - baseline.maxRssKib < 16 * 1024;
    std::printf("  memory flat in the size (within 16 MiB of the small batch): %s\n",
                flat ? "met" : "NOT met");
    return 0;
}
