// vell-test-labels: unit threaded
// The sealing pass on its own, over a real folder and a real ledger file: it seals what a scan
// lists as plain and nothing else, its moves of entries take their turn among the ledger's edits,
// a pass without the key stops and says what it left, and the end of a run takes the seal a
// worker is making.
#include "app/store/library/library_sealing.h"

#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace bv {
namespace {
namespace fs = std::filesystem;
using bv::testing::writeFile;
using test_support::TempDir;
using test_support::wait_until;

class LibrarySealingTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder); }

    // Jobs wait here until the test runs them, so that the order of their results is its own.
    platform::BackgroundRunner queued() {
        return [this](std::function<void()> job) { background.push_back(std::move(job)); };
    }
    std::unique_ptr<LibrarySealing> makeSealing() {
        return std::make_unique<LibrarySealing>(
            [this] {
                return platform::FolderResult{folder, {}};
            },
            scheduler, keeper, provider, queued(), [this] { ++rescans; });
    }
    // Runs the oldest job and hands its result to the main thread.
    void runNext() {
        ASSERT_FALSE(background.empty());
        auto job = std::move(background.front());
        background.erase(background.begin());
        job();
        scheduler.runPending();
    }
    void runAll() {
        while (!background.empty()) runNext();
    }
    void loadLedger() {
        keeper.load(queued());
        runNext();
        ASSERT_TRUE(keeper.isLoaded());
    }
    fs::path path(const std::string& name) const { return folder / name; }
    const RecordingLedger::Entry* entry(const std::string& name) const {
        return keeper.entry(name);
    }

    platform::FakeSecretStore store;
    RecordingKeyProvider provider{store};
    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    platform::ManualScheduler scheduler;
    LedgerKeeper keeper{ledgerPath, "transfer-state.json", scheduler};
    std::vector<std::function<void()>> background;
    int rescans = 0;
};

// Only a regular plain file named as a recording, and not owned by its capture folder, is
// sealed (a FIFO would block the worker that opened it). Its move waits for the ledger and comes
// after the edit asked before it, so the title given to the plain file reaches the container.
TEST_F(LibrarySealingTest, SealsWhatAScanListsAsPlainAndMovesEachEntryInTurn) {
    writeFile(path("combined-call-1.wav"), "one");
    writeFile(path("combined-call-2.m4a"), "a mix its capture folder still owns");
    fs::create_directory(path(".capture-2"));
    ASSERT_EQ(::mkfifo(path("combined-call-3.wav").c_str(), 0600), 0);
    writeFile(path("combined-call-4.bcrecording"), "not touched");
    writeFile(path("notes.wav"), "not a recording");
    RecordingLedger seeded;
    seeded.setTitle("From the ledger", "combined-call-2.m4a");
    ASSERT_FALSE(seeded.save(ledgerPath));

    keeper.load(queued());  // read only when the test says
    keeper.setTitle("Call with the bank", "combined-call-1.wav");
    auto sealing = makeSealing();
    bool done = false;
    sealing->protectLegacyRecordings([&] { done = true; });
    EXPECT_TRUE(sealing->isProtecting());
    ASSERT_EQ(background.size(), 2u);
    std::swap(background[0], background[1]);  // the seal comes back before the ledger
    runNext();
    EXPECT_TRUE(fs::exists(path("combined-call-1.bcrecording")));
    EXPECT_FALSE(done);  // its move waits for the ledger
    runAll();

    EXPECT_TRUE(done);
    EXPECT_FALSE(sealing->isProtecting());
    EXPECT_EQ(rescans, 1);
    EXPECT_FALSE(fs::exists(path("combined-call-1.wav")));
    for (const char* name :
         {"combined-call-2.m4a", "combined-call-3.wav", "combined-call-4.bcrecording", "notes.wav"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(path(name)))) << name;
    for (const char* name : {"combined-call-2.bcrecording", "combined-call-3.bcrecording"})
        EXPECT_FALSE(fs::exists(path(name))) << name;
    EXPECT_EQ(entry("combined-call-1.wav"), nullptr);
    ASSERT_NE(entry("combined-call-1.bcrecording"), nullptr);
    EXPECT_EQ(entry("combined-call-1.bcrecording")->title, "Call with the bank");
    ASSERT_NE(entry("combined-call-2.m4a"), nullptr);
    EXPECT_EQ(entry("combined-call-2.m4a")->title, "From the ledger");
    EXPECT_FALSE(sealing->waitingForKey());
    EXPECT_FALSE(sealing->sealFailure());
}

// Without the key the pass ends at the first file and says how many it left; a call made
// meanwhile runs one more pass after it, which, with the key, seals them and clears that.
TEST_F(LibrarySealingTest, WithoutTheKeyAPassStopsAndTellsWhatItLeft) {
    writeFile(path("combined-call-1.m4a"), "one");
    writeFile(path("combined-call-2.m4a"), "two");
    loadLedger();
    auto sealing = makeSealing();
    store.setFindFailure(platform::kSecretServiceNoAnswer);
    int done = 0;
    sealing->protectLegacyRecordings([&] { ++done; });
    sealing->protectLegacyRecordings([&] { ++done; });
    runNext();
    EXPECT_EQ(store.findCalls(), 1);
    EXPECT_EQ(done, 1);
    ASSERT_TRUE(sealing->waitingForKey());
    EXPECT_EQ(sealing->waitingForKey()->recordings, 2u);
    EXPECT_EQ(sealing->waitingForKey()->error.kind, RecordingContainerError::Kind::keyUnavailable);
    EXPECT_FALSE(sealing->sealFailure());
    EXPECT_TRUE(sealing->isProtecting());  // the pass asked for meanwhile

    store.setFindFailure(0);
    runAll();
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(sealing->isProtecting());
    EXPECT_FALSE(sealing->waitingForKey());
    EXPECT_TRUE(fs::exists(path("combined-call-1.bcrecording")));
    EXPECT_TRUE(fs::exists(path("combined-call-2.bcrecording")));
}

// A scan that ends during a pass leaves its join of entries to a rescan at the pass's end, even
// when the pass seals nothing; without one, a pass that seals nothing asks for no rescan. A
// result that comes back once the pass's owner is gone is dropped.
TEST_F(LibrarySealingTest, APassRescansForAScanItHeldBackAndDropsResultsOnceGone) {
    loadLedger();
    auto sealing = makeSealing();
    EXPECT_FALSE(sealing->bookRescanAfterPass());
    bool done = false;
    sealing->protectLegacyRecordings([&] { done = true; });
    EXPECT_TRUE(sealing->bookRescanAfterPass());
    runAll();
    EXPECT_TRUE(done);
    EXPECT_EQ(rescans, 1);
    done = false;
    sealing->protectLegacyRecordings([&] { done = true; });
    runAll();
    EXPECT_TRUE(done);
    EXPECT_EQ(rescans, 1);

    writeFile(path("combined-call-1.wav"), "one");
    done = false;
    sealing->protectLegacyRecordings([&] { done = true; });
    sealing.reset();
    runAll();
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::exists(path("combined-call-1.bcrecording")));
}

// At the end of a run the seal a worker has started is waited for, and its entry moves at once;
// no further seal starts, and the pass's `done` is not called.
TEST_F(LibrarySealingTest, TheEndOfARunTakesTheSealUnderWay) {
    writeFile(path("combined-call-1.wav"), "one");
    writeFile(path("combined-call-2.wav"), "two");
    loadLedger();
    keeper.setTitle("First", "combined-call-1.wav");
    keeper.setTitle("Second", "combined-call-2.wav");
    auto sealing = makeSealing();
    bool done = false;
    sealing->protectLegacyRecordings([&] { done = true; });
    ASSERT_EQ(background.size(), 1u);
    store.hold(true);  // the seal waits for the keyring on its worker
    std::thread worker(std::move(background.front()));
    background.clear();
    ASSERT_TRUE(wait_until([&] { return store.heldCalls() == 1; }));
    sealing->close();
    store.hold(false);
    sealing->takeSealBeforeClosing(std::chrono::minutes(1));
    worker.join();

    const bool firstSealed = fs::exists(path("combined-call-1.bcrecording"));
    const std::string sealed = firstSealed ? "1" : "2";
    const std::string plain = firstSealed ? "2" : "1";
    EXPECT_EQ(entry("combined-call-" + sealed + ".wav"), nullptr);
    ASSERT_NE(entry("combined-call-" + sealed + ".bcrecording"), nullptr);
    EXPECT_EQ(entry("combined-call-" + sealed + ".bcrecording")->title,
              firstSealed ? "First" : "Second");

    scheduler.runPending();  // the worker's own hand-over, late
    EXPECT_TRUE(background.empty());
    EXPECT_TRUE(fs::exists(path("combined-call-" + plain + ".wav")));
    EXPECT_FALSE(done);
}

}  // namespace
}  // namespace bv
