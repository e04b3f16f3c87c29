// How long the window's edits of a large ledger wait while a save of it is under way: a ledger of
// titled entries (about 100 bytes each in the file) is saved on another thread while this thread
// titles an entry every 2 ms, as a user's quick edits and a recording's lengths would. Prints
// each edit's wait (median, 99th percentile, longest, how many over 50 ms) beside how late a 2 ms
// sleep itself wakes on this machine, and the save's time. Then what an edit the user makes
// costs the window's thread through the keeper, with the edits journal, when no save is under way
// (the common case): the title asked, and the keeper's later look at what is still unsaved.
//
//   ledger_edit_wait_bench            200,000 entries (some 20 MB)
//   VELL_BENCH_FULL=1 ledger_edit_wait_bench   2,100,000 entries (some 200 MB)
// Google Benchmark's flags (--benchmark_min_time) are accepted and ignored.
#include "app/bench/store/bench_support.h"
#include "app/store/ledger/ledger_keeper.h"
#include "app/store/ledger/live_ledger.h"
#include "platform/threads/manual_scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;

std::string name(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "combined-call-filler-%07d.m4a", i);
    return text;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double at(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

// Each edit's save is left to finish before the next, and the clock moved on past any later
// look; both the ask and the look are timed.
void keeperEdits() {
    constexpr int kEntries = 1000, kEdits = 2000;
    bv::bench::ScratchDir dir;
    const auto file = dir.path() / "transfer-state.json";
    bv::RecordingLedger ledger;
    for (int i = 0; i < kEntries; ++i) ledger.setTitle("Title " + std::to_string(i), name(i));
    if (ledger.save(file)) return;
    platform::ManualScheduler main;
    auto journal = std::make_shared<platform::EditJournal>(
        "transfer-state", std::vector<std::filesystem::path>{dir.path() / "run"});
    bv::LedgerKeeper keeper(file, "unused.json", main, journal, [&] {
        return platform::FolderResult{dir.path(), {}};
    });
    keeper.load([](std::function<void()> job) { job(); });
    std::vector<double> asks, looks;
    for (int i = 0; i < kEdits; ++i) {
        auto asked = Clock::now();
        keeper.setTitle("Edited " + std::to_string(i), name(i % kEntries));
        asks.push_back(ms(Clock::now() - asked));
        keeper.flush();
        asked = Clock::now();
        main.advance(std::chrono::milliseconds(300));
        looks.push_back(ms(Clock::now() - asked));
    }
    std::printf(
        "keeper: %d edits with no save under way: each asked in median %.3f ms, p99 %.3f ms, "
        "longest %.3f ms; each later look median %.3f ms, longest %.3f ms; the journal's folder "
        "%s\n",
        kEdits, at(asks, 0.5), at(asks, 0.99), at(asks, 1.0), at(looks, 0.5), at(looks, 1.0),
        std::filesystem::exists(dir.path() / "run") ? "made (a journal was written)"
                                                    : "never made");
}

}  // namespace

int main() {
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    const int count = full ? 2100000 : 200000;
    bv::bench::ScratchDir dir;
    const auto file = dir.path() / "transfer-state.json";
    bv::RecordingLedger ledger;
    for (int i = 0; i < count; ++i) {
        auto& entry = ledger.recordings[name(i)];
        entry.title = "Filler title number " + std::to_string(i);
        entry.duration = 12.5;
    }
    bv::LiveLedger live(std::move(ledger));
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> done{false};
        std::error_code saved;
        const auto began = Clock::now();
        std::thread save([&] {
            saved = live.save(file, bv::kMaxLedgerFileBytes);
            done = true;
        });
        std::vector<double> waits, late;
        auto next = Clock::now();
        for (int i = 0; !done; ++i) {
            const auto asked = Clock::now();
            live.edit().setTitle("Edited " + std::to_string(i), name((i * 7919) % count));
            waits.push_back(ms(Clock::now() - asked));
            next += std::chrono::milliseconds(2);
            const auto now = Clock::now();
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
            late.push_back(ms(Clock::now() - next));
        }
        save.join();
        const double took = ms(Clock::now() - began);
        const auto over =
            std::count_if(waits.begin(), waits.end(), [](double w) { return w > 50; });
        std::printf(
            "%s save of %d entries: %.0f ms%s; %zu edits waited median %.2f ms, p99 %.2f ms, "
            "longest %.2f ms, %ld over 50 ms; a 2 ms sleep woke up to %.2f ms late\n",
            round == 0 ? "first" : "next", count, took, saved ? " (failed)" : "", waits.size(),
            at(waits, 0.5), at(waits, 0.99), at(waits, 1.0), static_cast<long>(over),
            at(late, 1.0));
    }
    keeperEdits();
    return 0;
}
