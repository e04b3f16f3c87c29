// vell-test-labels: unit threaded
// The library on a disk where opening the ledger or a sealed recording takes 800 ms: the thread
// that asks (the window's) never opens one nor waits for one, and what the reads give arrives.
#include "app/store/container/recording_key.h"
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/slow_disk.h"
#include "test_support/temp_dir.h"
#include "test_support/turn_time.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using bv::RecordingLibrary;
using test_support::read_whole_file;
using test_support::TempDir;

constexpr int kOpenMs = 800;

bv::Date utc(int y, unsigned mo, unsigned d, int h) {
    return bv::Date(sys_days(year(y) / month(mo) / day(d)) + hours(h));
}

class SlowDiskReads : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directory(folder);
        test_support::slow_paths({".bcrecording", RecordingLibrary::kLedgerFileName});
    }
    void TearDown() override { test_support::heal(); }

    // From here the test's thread stands for the window's: the shim counts the slow opens made
    // on it, and every turn of its loop is timed.
    void becomeTheWindow(unsigned slowCalls = test_support::kOpen) {
        test_support::watch_this_thread();
        disk.slow_calls = 0;
        disk.slow_calls_on_watched = 0;
        test_support::slow_down(slowCalls, kOpenMs);
    }
    void stopBeingTheWindow() {
        test_support::heal();
        test_support::unwatch();
    }
    // A turn of the window's loop, its own time kept when it is the longest yet.
    template <typename Work>
    void turn(Work&& work) {
        longest = std::max(longest, test_support::turn_time(std::forward<Work>(work)));
    }
    // Runs the window's loop, each turn timed, until `done` holds.
    bool runUntil(const std::function<bool()>& done) {
        return test_support::wait_until(
            [&] {
                turn([&] { scheduler.advance(milliseconds(5)); });
                return done();
            },
            seconds(30));
    }
    std::unique_ptr<RecordingLibrary> makeLibrary() {
        return std::make_unique<RecordingLibrary>(
            [this] {
                return platform::FolderResult{folder, {}};
            },
            ledgerPath, scheduler, provider, probe);
    }
    const bv::RecordingItem* itemNamed(const RecordingLibrary& library, const std::string& name) {
        for (const auto& item : library.items())
            if (item.fileName() == name) return &item;
        return nullptr;
    }
    fs::path path(const std::string& name) const { return folder / name; }

    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    platform::ManualScheduler scheduler;
    platform::FakeAudioProbe probe;
    milliseconds longest{0};
    test_support::SlowDisk& disk = test_support::slow_disk();
};

// The library loads (its ledger, a sealed recording's header), takes a rename asked before its
// ledger is in, and adds a sealed recording that replaces a plain one, whose title moves to it.
TEST_F(SlowDiskReads, TheWindowThreadOpensNoLibraryFile) {
    const bv::RecordingKey key = provider.recordingKey().value();
    bv::testing::writeContainer(path("combined-call-a.bcrecording"), key, "combined-call-a.m4a",
                                utc(2025, 1, 1, 10), "a");
    bv::testing::writeFile(path("combined-call-b.wav"), "b");
    bv::testing::writeFile(path("combined-call-c.m4a"), "c");
    bv::testing::writeContainer(dir.file("sealed-c"), key, "combined-call-c.m4a",
                                utc(2025, 1, 3, 10), "c");
    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("Board meeting"), "combined-call-a.bcrecording");
    ledger.setTitle(std::string("Standup"), "combined-call-c.m4a");
    ASSERT_FALSE(ledger.save(ledgerPath));

    becomeTheWindow();
    std::unique_ptr<RecordingLibrary> library;
    turn([&] { library = makeLibrary(); });
    EXPECT_TRUE(library->isListing());  // "Loading recordings…"
    turn([&] { library->rename(path("combined-call-b.wav"), "Asked early"); });
    ASSERT_TRUE(runUntil([&] { return !library->isListing(); }));
    ASSERT_EQ(library->items().size(), 3u);
    EXPECT_EQ(itemNamed(*library, "combined-call-a.bcrecording")->title, "Board meeting");
    EXPECT_EQ(itemNamed(*library, "combined-call-a.bcrecording")->size, 1u);  // from its header
    EXPECT_EQ(itemNamed(*library, "combined-call-b.wav")->title, "Asked early");

    // Sealed in its place, as a save does.
    fs::rename(dir.file("sealed-c"), path("combined-call-c.bcrecording"));
    fs::remove(path("combined-call-c.m4a"));
    std::optional<bool> listed;
    turn([&] {
        library->addRecording(path("combined-call-c.bcrecording"), std::string("Zoom"),
                              utc(2025, 1, 3, 10), [&](bool yes) { listed = yes; });
    });
    ASSERT_TRUE(runUntil([&] { return listed.has_value(); }));
    EXPECT_TRUE(*listed);
    EXPECT_FALSE(itemNamed(*library, "combined-call-c.m4a"));
    ASSERT_TRUE(itemNamed(*library, "combined-call-c.bcrecording"));
    EXPECT_EQ(itemNamed(*library, "combined-call-c.bcrecording")->title, "Standup");
    EXPECT_EQ(library->items().size(), 3u);
    stopBeingTheWindow();

    std::printf("longest turn of the window's loop: %lld ms (each slow open: %d ms)\n",
                static_cast<long long>(longest.count()), kOpenMs);
    EXPECT_GE(disk.slow_calls.load(), 3);             // the ledger and two headers, at least
    EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);  // none on the window's thread
    // One open on the window's thread makes a turn of 800 ms at least (1.6 s before the reads
    // moved off it); a turn that starts worker threads takes up to a quarter of a second under
    // the thread sanitizer.
    EXPECT_LT(longest, milliseconds(kOpenMs / 2));
    library.reset();
    auto saved = bv::RecordingLedger::decode(read_whole_file(ledgerPath));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->recordings["combined-call-a.bcrecording"].title, "Board meeting");
    EXPECT_EQ(saved->recordings["combined-call-b.wav"].title, "Asked early");
    EXPECT_EQ(saved->recordings["combined-call-c.bcrecording"].title, "Standup");
    EXPECT_EQ(saved->recordings.count("combined-call-c.m4a"), 0u);
}

// Listing the folder, each stat of a recording and each deletion take 800 ms on this disk: the
// window's thread does none of them, and the list follows what they find.
TEST_F(SlowDiskReads, TheWindowThreadListsStatsAndDeletesNothing) {
    const bv::RecordingKey key = provider.recordingKey().value();
    bv::testing::writeContainer(path("combined-call-a.bcrecording"), key, "combined-call-a.m4a",
                                utc(2025, 1, 1, 10), "a");
    bv::testing::writeFile(path("combined-call-b.wav"), "b");
    auto library = makeLibrary();
    ASSERT_TRUE(runUntil([&] { return !library->isListing(); }));
    ASSERT_EQ(library->items().size(), 2u);
    bv::testing::writeFile(path("combined-call-c.wav"), "c");

    test_support::slow_paths({".bcrecording", ".wav", "/Recordings"});
    becomeTheWindow(test_support::kOpen | test_support::kMetadata);
    longest = milliseconds(0);
    turn([&] { library->refresh(); });
    ASSERT_TRUE(runUntil([&] { return !library->isListing(); }));
    EXPECT_EQ(library->items().size(), 3u);
    turn([&] { library->remove({path("combined-call-b.wav")}); });
    ASSERT_TRUE(runUntil([&] { return !itemNamed(*library, "combined-call-b.wav"); }));
    stopBeingTheWindow();

    std::printf("longest turn of the window's loop: %lld ms (each slow call: %d ms)\n",
                static_cast<long long>(longest.count()), kOpenMs);
    EXPECT_GE(disk.slow_calls.load(), 5);  // the listing, three stats, the deletion at least
    EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);
    EXPECT_LT(longest, milliseconds(kOpenMs / 2));
    EXPECT_FALSE(fs::exists(path("combined-call-b.wav")));
    EXPECT_EQ(library->items().size(), 2u);
    library.reset();
    auto saved = bv::RecordingLedger::decode(read_whole_file(ledgerPath));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->recordings.count("combined-call-b.wav"), 0u);
    EXPECT_EQ(saved->recordings.count("combined-call-c.wav"), 1u);
}

// Adding a recording (its status; for a sealed one, whether the plain file it replaces is still
// there) and the sealing pass's listing of plain recordings stat and list on a disk where each of
// those calls takes 800 ms: the window's thread makes none of them.
TEST_F(SlowDiskReads, TheWindowThreadStatsNothingToAddOrSeal) {
    const bv::RecordingKey key = provider.recordingKey().value();
    bv::testing::writeFile(path("combined-call-b.m4a"), "b");
    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("Standup"), "combined-call-b.m4a");
    ASSERT_FALSE(ledger.save(ledgerPath));
    auto library = makeLibrary();
    ASSERT_TRUE(runUntil([&] { return !library->isListing(); }));
    ASSERT_EQ(library->items().size(), 1u);
    // Sealed in its place, as a save does; and a recording that stays plain.
    bv::testing::writeContainer(path("combined-call-b.bcrecording"), key, "combined-call-b.m4a",
                                utc(2025, 1, 2, 10), "b");
    fs::remove(path("combined-call-b.m4a"));
    bv::testing::writeFile(path("combined-call-c.wav"), "c");

    test_support::slow_paths({".bcrecording", ".wav", ".m4a", "/Recordings"});
    becomeTheWindow(test_support::kMetadata);
    longest = milliseconds(0);
    int listed = 0;
    auto counted = [&](bool yes) { listed += yes ? 1 : 0; };
    turn([&] {
        library->addRecording(path("combined-call-b.bcrecording"), std::string("Zoom"),
                              utc(2025, 1, 2, 10), counted);
    });
    turn([&] {
        library->addRecording(path("combined-call-c.wav"), std::string("Zoom"), utc(2025, 1, 3, 10),
                              counted);
    });
    ASSERT_TRUE(runUntil([&] { return listed == 2; }));
    const int onWindowAdding = disk.slow_calls_on_watched.load();
    const milliseconds longestAdding = longest;
    bool sealed = false;
    turn([&] { library->sealing().protectLegacyRecordings([&] { sealed = true; }); });
    ASSERT_TRUE(runUntil([&] { return sealed; }));
    stopBeingTheWindow();
    ASSERT_TRUE(runUntil([&] { return !library->isListing(); }));  // the rescan that follows

    std::printf(
        "longest turn of the window's loop: %lld ms adding, %lld ms in all (each slow "
        "call: %d ms)\n",
        static_cast<long long>(longestAdding.count()), static_cast<long long>(longest.count()),
        kOpenMs);
    EXPECT_GE(disk.slow_calls.load(), 4);  // two stats to add, the pass's listing and stat
    EXPECT_EQ(onWindowAdding, 0);
    EXPECT_EQ(disk.slow_calls_on_watched.load(), 0);
    EXPECT_LT(longest, milliseconds(kOpenMs / 2));
    EXPECT_FALSE(itemNamed(*library, "combined-call-b.m4a"));
    ASSERT_TRUE(itemNamed(*library, "combined-call-b.bcrecording"));
    EXPECT_EQ(itemNamed(*library, "combined-call-b.bcrecording")->title, "Standup");
    EXPECT_FALSE(fs::exists(path("combined-call-c.wav")));
    EXPECT_TRUE(itemNamed(*library, "combined-call-c.bcrecording"));
    EXPECT_EQ(library->items().size(), 2u);
}

// A run that ends before its ledger is in still keeps what was asked meanwhile, with what the
// ledger held.
TEST_F(SlowDiskReads, ChangesAskedBeforeTheLedgerIsInOutliveARunCutShort) {
    bv::testing::writeFile(path("combined-call-b.wav"), "b");
    bv::RecordingLedger ledger;
    ledger.setTitle(std::string("Board meeting"), "combined-call-a.bcrecording");
    ASSERT_FALSE(ledger.save(ledgerPath));
    becomeTheWindow();
    auto library = makeLibrary();
    library->rename(path("combined-call-b.wav"), "Asked early");
    library->markSent({path("combined-call-b.wav")}, std::string("Phone"), std::nullopt, false);
    EXPECT_FALSE(library->ledgerKeeper().isLoaded());
    library.reset();
    stopBeingTheWindow();
    auto saved = bv::RecordingLedger::decode(read_whole_file(ledgerPath));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->recordings["combined-call-a.bcrecording"].title, "Board meeting");
    EXPECT_EQ(saved->recordings["combined-call-b.wav"].title, "Asked early");
    EXPECT_EQ(saved->recordings["combined-call-b.wav"].status, bv::DeliveryStatus::sent);
}

}  // namespace
