// vell-test-labels: unit threaded
#include "app/store/library/library_sealing.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"

#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using bv::RecordingLibrary;
using bv::testing::writeFile;
using test_support::read_whole_file;
using test_support::TempDir;

class ProtectLegacyTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder); }

    // Background jobs are queued here and run when the test says so, to see the states between.
    std::unique_ptr<RecordingLibrary> makeLibrary() {
        return std::make_unique<RecordingLibrary>(
            [this] {
                return platform::FolderResult{folder, {}};
            },
            ledgerPath, scheduler, provider, probe,
            [this](std::function<void()> job) { background.push_back(std::move(job)); });
    }
    void runBackground() {
        while (!background.empty()) {
            auto job = std::move(background.front());
            background.erase(background.begin());
            job();
            scheduler.advance(std::chrono::seconds(1));  // results are handed over in batches
        }
    }
    fs::path path(const std::string& name) const { return folder / name; }
    // The ledger on disk once the library's saves are done.
    bv::RecordingLedger savedLedger(RecordingLibrary& library) const {
        LibraryInside::waitForLedgerSaves(library);
        return bv::RecordingLedger::decode(read_whole_file(ledgerPath))
            .value_or(bv::RecordingLedger{});
    }

    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    TempDir dir;
    fs::path folder = fs::path(dir.path()) / "Recordings";
    fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    platform::ManualScheduler scheduler;
    platform::FakeAudioProbe probe;
    std::vector<std::function<void()>> background;
};

TEST_F(ProtectLegacyTest, SealsEachPlainFileMovesItsEntryAndSkipsAFailure) {
    // A dangling link is no recording: never listed nor sealed, and its entry stays.
    fs::create_symlink(path("nowhere.m4a"), path("combined-call-1.m4a"));
    writeFile(path("combined-call-2.wav"), "two");
    writeFile(path("combined-call-4.bcrecording.m4a.txt"), "not ours");
    auto library = makeLibrary();
    runBackground();  // measuring
    library->rename(path("combined-call-1.m4a"), "One");
    library->rename(path("combined-call-2.wav"), "Two");

    bool done = false;
    library->sealing().protectLegacyRecordings([&] { done = true; });
    EXPECT_TRUE(library->sealing().isProtecting());
    ASSERT_EQ(background.size(), 1u);  // one at a time
    // While sealing runs, scans drop no entries even when a file seems gone.
    fs::path moved = dir.file("aside.wav");
    fs::rename(path("combined-call-2.wav"), moved);
    library->refresh();
    EXPECT_EQ(library->ledgerKeeper().ledger().recordings.count("combined-call-2.wav"), 1u);
    fs::rename(moved, path("combined-call-2.wav"));

    runBackground();
    EXPECT_TRUE(done);
    EXPECT_FALSE(library->sealing().isProtecting());
    EXPECT_TRUE(fs::is_symlink(path("combined-call-1.m4a")));  // untouched, with its entry
    EXPECT_FALSE(fs::exists(path("combined-call-2.wav")));
    EXPECT_TRUE(fs::exists(path("combined-call-4.bcrecording.m4a.txt")));

    auto saved = savedLedger(*library);
    EXPECT_EQ(saved.recordings["combined-call-1.m4a"].title, "One");
    EXPECT_EQ(saved.recordings.count("combined-call-2.wav"), 0u);
    EXPECT_EQ(saved.recordings["combined-call-2.bcrecording"].title, "Two");
    std::vector<std::string> titles;
    for (const auto& item : library->items()) titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Two"}));
}

TEST_F(ProtectLegacyTest, NothingToSealChangesNothing) {
    writeFile(path("combined-call-1.bcrecording"), "BCLOCAL1\n");
    auto library = makeLibrary();
    runBackground();  // the ledger, then the header
    LibraryInside::waitForLedgerSaves(*library);
    fs::remove(ledgerPath);  // the damaged recording's default title
    bool done = false;
    library->sealing().protectLegacyRecordings([&] { done = true; });
    ASSERT_EQ(background.size(), 1u);  // the listing of the folder
    runBackground();
    EXPECT_TRUE(done);
    EXPECT_FALSE(library->sealing().isProtecting());
    EXPECT_TRUE(background.empty());
    EXPECT_FALSE(fs::exists(ledgerPath));
}

TEST_F(ProtectLegacyTest, PlainFileWhoseContainerIsInPlaceIsNotListedTwiceAndIsRemoved) {
    writeFile(path("combined-call-x.m4a"), "the audio");
    auto sealed = bv::RecordingContainer::protect(path("combined-call-x.m4a"), provider);
    ASSERT_TRUE(sealed);
    writeFile(path("combined-call-x.m4a"), "the audio");  // as if its deletion had failed
    auto library = makeLibrary();
    runBackground();
    ASSERT_EQ(library->items().size(), 1u);
    EXPECT_EQ(library->items()[0].url, sealed.value());
    library->rename(sealed.value(), "Kept title");

    library->sealing().protectLegacyRecordings();
    runBackground();
    EXPECT_FALSE(fs::exists(path("combined-call-x.m4a")));
    EXPECT_FALSE(fs::exists(path("combined-call-x-1.bcrecording")));
    ASSERT_EQ(library->items().size(), 1u);
    EXPECT_EQ(library->items()[0].title, "Kept title");
}

// A seal cut between its container's rename and the plain file's deletion: the next start lists
// the container (with a default title) and seals the plain file again, which finds the container
// in place. What the user gave the plain recording (a title, a delivery) is kept there.
TEST_F(ProtectLegacyTest, AResealFindingItsContainerInPlaceKeepsTheUsersTitleAndDelivery) {
    writeFile(path("combined-call-x.m4a"), "the audio");
    auto sealed = bv::RecordingContainer::protect(path("combined-call-x.m4a"), provider);
    ASSERT_TRUE(sealed);
    writeFile(path("combined-call-x.m4a"), "the audio");  // the kill came before its deletion
    bv::RecordingLedger seeded;
    seeded.setTitle("Call with the bank", "combined-call-x.m4a");
    seeded.markSent({"combined-call-x.m4a"}, "Phone", std::nullopt, bv::currentDate());
    ASSERT_FALSE(seeded.save(ledgerPath));
    auto library = makeLibrary();
    runBackground();  // the ledger, the container's header

    library->sealing().protectLegacyRecordings();
    runBackground();
    EXPECT_FALSE(fs::exists(path("combined-call-x.m4a")));
    ASSERT_EQ(library->items().size(), 1u);
    EXPECT_EQ(library->items()[0].title, "Call with the bank");
    EXPECT_EQ(library->items()[0].status, bv::DeliveryStatus::sent);
    const auto entries = savedLedger(*library).recordings;
    EXPECT_EQ(entries.count("combined-call-x.m4a"), 0u);
    const std::string name = sealed.value().filename().string();
    ASSERT_EQ(entries.count(name), 1u);
    EXPECT_EQ(entries.at(name).title, "Call with the bank");
    ASSERT_TRUE(entries.at(name).deliveries);
    EXPECT_EQ(entries.at(name).deliveries->size(), 1u);
}

TEST_F(ProtectLegacyTest, LibraryGoneBeforeTheResultArrives) {
    writeFile(path("combined-call-1.wav"), "1");
    auto library = makeLibrary();
    bool done = false;
    library->sealing().protectLegacyRecordings([&] { done = true; });
    library.reset();
    runBackground();  // the late result is dropped
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::exists(path("combined-call-1.bcrecording")));
}

TEST_F(ProtectLegacyTest, DefaultRunnerSealsOnOtherThreads) {
    for (int i = 0; i < 3; ++i)
        writeFile(path("combined-call-" + std::to_string(i) + ".wav"), std::string(1000, 'a' + i));
    RecordingLibrary library(
        [this] {
            return platform::FolderResult{folder, {}};
        },
        ledgerPath, scheduler, provider, probe);
    bool done = false;
    library.sealing().protectLegacyRecordings([&] { done = true; });
    scheduler.runInRealTimeUntil([&] { return done && !library.isListing(); },
                                 std::chrono::seconds(30));
    ASSERT_TRUE(done);
    ASSERT_EQ(library.items().size(), 3u);
    for (const auto& item : library.items())
        EXPECT_TRUE(bv::RecordingContainer::isContainerPath(item.url));
}

// While a full disk holds sealing back it is tried again every few seconds for as long as the
// disk stays full: each try runs on the worker the passes share, not on a thread started for it.
TEST_F(ProtectLegacyTest, TriesAgainOnOneWorkerNotAThreadEach) {
    std::mutex mutex;
    std::set<pid_t> threads;  // those the folder was looked at on
    RecordingLibrary library(
        [&] {
            std::lock_guard lock(mutex);
            threads.insert(::gettid());
            return platform::FolderResult{folder, {}};
        },
        ledgerPath, scheduler, provider, probe, {}, RecordingLibrary::FirstScan::later);
    for (int i = 0; i < 5; ++i) {
        bool done = false;
        library.sealing().protectWhenSpaceGrows([&] { done = true; });
        ASSERT_TRUE(scheduler.runInRealTimeUntil([&] { return done; }, std::chrono::seconds(30)));
        scheduler.advance(std::chrono::seconds(2));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
}

// Without the key the pass ends at the first file (each would wait as long for the keyring); a
// call made during a pass runs one more pass after it, which seals what is left.
TEST_F(ProtectLegacyTest, WithoutTheKeyThePassStopsAndALaterCallSealsWhatIsLeft) {
    writeFile(path("combined-call-1.m4a"), "one");
    writeFile(path("combined-call-2.m4a"), "two");
    auto library = makeLibrary();
    runBackground();
    store.setFindFailure(platform::kSecretServiceNoAnswer);
    int done = 0;
    library->sealing().protectLegacyRecordings([&] { ++done; });
    library->sealing().protectLegacyRecordings([&] { ++done; });
    ASSERT_EQ(background.size(), 1u);
    auto job = std::move(background.front());
    background.clear();
    job();
    scheduler.runPending();
    EXPECT_EQ(store.findCalls(), 1);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(fs::exists(path("combined-call-1.m4a")));
    EXPECT_TRUE(fs::exists(path("combined-call-2.m4a")));
    EXPECT_TRUE(library->sealing().isProtecting());

    store.setFindFailure(0);
    runBackground();
    EXPECT_EQ(done, 2);
    EXPECT_FALSE(library->sealing().isProtecting());
    EXPECT_TRUE(fs::exists(path("combined-call-1.bcrecording")));
    EXPECT_TRUE(fs::exists(path("combined-call-2.bcrecording")));
}

}  // namespace

namespace {

// A plain file that a capture folder still owns (a mix being written, or one a kill cut short)
// is no recording of its own: it is neither listed nor sealed at start. Once a sealed recording
// takes a plain file's place, that file's listing goes, and its entry moves to the recording
// with what the user gave it, or goes when it holds nothing of theirs.
TEST_F(ProtectLegacyTest, APlainFileTakenOverBySealedOneLeavesNoGhost) {
    const std::string cut = "combined-call-20261215-225100",
                      renamed = "combined-call-20261215-2300";
    writeFile(path(cut + ".m4a"), std::string(44, '\0'));
    fs::create_directory(path(".capture-20261215-225100"));
    writeFile(path(renamed + ".m4a"), "a plain recording");
    bv::RecordingLedger seeded;
    seeded.setDefaultTitle("Recording 15 Dec 2026 22.51", cut + ".m4a");
    seeded.setTitle("Call with the bank", renamed + ".m4a");
    seeded.markSent({renamed + ".m4a"}, "Phone", std::nullopt, bv::currentDate());
    ASSERT_FALSE(seeded.save(ledgerPath));
    auto library = makeLibrary();
    runBackground();
    ASSERT_EQ(library->items().size(), 1u);
    EXPECT_EQ(library->items()[0].fileName(), renamed + ".m4a");
    library->sealing().protectLegacyRecordings();
    ASSERT_EQ(background.size(), 1u);  // only the file nothing else owns is sealed
    background.clear();
    EXPECT_TRUE(fs::exists(path(cut + ".m4a")));

    // Both are sealed in their places, as a save and a recovery do.
    const bv::RecordingKey key = provider.recordingKey().value();
    for (const std::string& stem : {cut, renamed}) {
        fs::remove(path(stem + ".m4a"));
        bv::testing::writeContainer(path(stem + ".bcrecording"), key, stem + ".m4a",
                                    bv::currentDate(), "audio");
    }
    fs::remove(path(".capture-20261215-225100"));
    library->addRecording(path(cut + ".bcrecording"), "Recovered recording", bv::currentDate());
    library->addRecording(path(renamed + ".bcrecording"), std::nullopt, bv::currentDate());
    runBackground();  // their headers

    std::vector<std::string> listed;
    for (const auto& item : library->items()) listed.push_back(item.fileName());
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), renamed + ".bcrecording"), 1);
    const auto& entries = savedLedger(*library).recordings;
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& [name, entry] : entries) EXPECT_TRUE(fs::exists(path(name))) << name;
    const auto& kept = entries.at(renamed + ".bcrecording");
    EXPECT_EQ(kept.title, "Call with the bank");
    EXPECT_EQ(kept.status, bv::DeliveryStatus::sent);
    ASSERT_TRUE(kept.deliveries);
    EXPECT_EQ(kept.deliveries->size(), 1u);
    EXPECT_FALSE(entries.at(cut + ".bcrecording").title);
}

}  // namespace

namespace {

// A seal, or the save of its entry's move, cut by a kill or a quit: the sealed file is in place,
// the ledger still names the plain file. The next start joins that entry to the recording whose
// header names the plain file, with its title, deliveries and length; an entry whose file is
// gone with no successor and nothing of the user's goes, but only after that join.
TEST_F(ProtectLegacyTest, AnEntryLeftBehindByACutSealJoinsItsSuccessorAtStart) {
    const bv::RecordingKey key = provider.recordingKey().value();
    bv::RecordingLedger seeded;
    seeded.setTitle("Call with the bank", "combined-call-1.m4a");
    seeded.markSent({"combined-call-1.m4a"}, "Phone", std::nullopt, bv::currentDate());
    seeded.setDuration(12.5, "combined-call-1.m4a");
    seeded.setDefaultTitle("Nobody sealed me", "combined-call-gone.wav");
    seeded.setTitle("Stays as it is", "combined-call-9.bcrecording");  // may come back
    ASSERT_FALSE(seeded.save(ledgerPath));
    bv::testing::writeContainer(path("combined-call-1.bcrecording"), key, "combined-call-1.m4a",
                                bv::currentDate(), "audio");
    auto library = makeLibrary();
    runBackground();  // the ledger, the header

    ASSERT_EQ(library->items().size(), 1u);
    EXPECT_EQ(library->items()[0].title, "Call with the bank");
    EXPECT_EQ(library->items()[0].status, bv::DeliveryStatus::sent);
    const auto entries = savedLedger(*library).recordings;
    EXPECT_EQ(entries.count("combined-call-1.m4a"), 0u);
    EXPECT_EQ(entries.count("combined-call-gone.wav"), 0u);
    EXPECT_EQ(entries.count("combined-call-9.bcrecording"), 1u);
    ASSERT_EQ(entries.count("combined-call-1.bcrecording"), 1u);
    const auto& joined = entries.at("combined-call-1.bcrecording");
    EXPECT_EQ(joined.title, "Call with the bank");
    EXPECT_EQ(joined.status, bv::DeliveryStatus::sent);
    ASSERT_TRUE(joined.deliveries);
    EXPECT_EQ(joined.deliveries->size(), 1u);
    EXPECT_EQ(joined.duration, 12.5);
}

// The seal's result is not thrown away while the application runs: each one's move is saved as
// it comes (a kill later in the pass keeps it), and one that finishes as the library goes is
// taken before it does.
TEST_F(ProtectLegacyTest, EachSealsMoveIsSavedAndOneFinishingAtTheEndIsKept) {
    writeFile(path("combined-call-1.wav"), "one");
    writeFile(path("combined-call-2.wav"), "two");
    auto library = makeLibrary();
    runBackground();
    library->rename(path("combined-call-1.wav"), "First");
    library->rename(path("combined-call-2.wav"), "Second");
    library->sealing().protectLegacyRecordings();

    auto sealOne = [this] {
        ASSERT_EQ(background.size(), 1u);
        auto job = std::move(background.front());
        background.clear();
        job();
    };
    sealOne();
    scheduler.runPending();  // its result: the entry moves, the next seal starts
    auto saved = savedLedger(*library).recordings;
    const std::string first = saved.count("combined-call-1.bcrecording") ? "1" : "2";
    const std::string second = first == "1" ? "2" : "1";
    EXPECT_EQ(saved.count("combined-call-" + first + ".wav"), 0u);
    EXPECT_TRUE(saved["combined-call-" + first + ".bcrecording"].title);

    sealOne();  // done on its worker; the library goes before its result is handed over
    library.reset();
    saved = bv::RecordingLedger::decode(read_whole_file(ledgerPath)).value().recordings;
    EXPECT_EQ(saved.count("combined-call-" + second + ".wav"), 0u);
    EXPECT_TRUE(saved["combined-call-" + second + ".bcrecording"].title);
}

}  // namespace

namespace {

// Workers quick enough that the listing after a pass is in before the pass has ended (handed over
// at once): the entries of files that are gone still go once the pass is done, not at some later
// scan. The ledger comes while the pass seals, so that only the scan after it may drop them.
TEST(ProtectLegacyQuickWorkersTest, AListingInBeforeThePassEndsStillDropsWhatIsGone) {
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    const fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    fs::create_directory(folder);
    writeFile(folder / "combined-call-1.m4a", "a plain recording");
    bv::RecordingLedger seeded;
    seeded.setTitle("Budget call", "combined-call-1.m4a");
    seeded.setDuration(12.5, "combined-call-gone.m4a");  // nothing of the user's
    ASSERT_FALSE(seeded.save(ledgerPath));
    platform::FakeSecretStore store;
    bv::RecordingKeyProvider provider{store};
    platform::ManualScheduler scheduler;
    platform::FakeAudioProbe probe;
    bool atOnce = false;
    std::vector<std::function<void()>> held;
    RecordingLibrary library(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        ledgerPath, scheduler, provider, probe,
        [&](std::function<void()> job) {
            if (atOnce)
                job();
            else
                held.push_back(std::move(job));
        });
    bool done = false;
    library.sealing().protectLegacyRecordings([&] { done = true; });
    ASSERT_TRUE(library.sealing().isProtecting());
    atOnce = true;
    for (size_t i = 0; i < held.size(); ++i) {
        auto job = std::move(held[i]);
        job();
        scheduler.advance(std::chrono::seconds(1));
    }
    scheduler.advance(std::chrono::seconds(1));
    ASSERT_TRUE(done);
    ASSERT_TRUE(library.ledgerKeeper().isLoaded());
    ASSERT_TRUE(fs::exists(folder / "combined-call-1.bcrecording"));
    const auto& entries = library.ledgerKeeper().ledger().recordings;
    EXPECT_EQ(entries.count("combined-call-gone.m4a"), 0u) << "the gone entry stayed";
    ASSERT_EQ(entries.count("combined-call-1.bcrecording"), 1u);
    EXPECT_EQ(entries.at("combined-call-1.bcrecording").title, "Budget call");
}

}  // namespace
