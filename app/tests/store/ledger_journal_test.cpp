// vell-test-labels: unit threaded
// The delivery ledger's edits that a run could not save, carried to the next start through the
// journal: kept at the end when the save fails or the ledger never came, applied to the ledger
// the next start reads, saved, and only then removed; applying them again (a start cut before
// the journal went) changes nothing; the user is told once what was carried over.
#include "app/store/ledger/ledger_edits.h"
#include "app/store/ledger/ledger_keeper.h"
#include "app/store/library/recording_library.h"
#include "app/tests/store/library_inside.h"
#include "app/tests/store/store_test_support.h"

#include "app/tests/store/ledger_test_fixture.h"
#include "platform/audio/audio_probe.h"
#include "platform/files/edit_journal.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>

using bv::testing::LibraryInside;

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using Entry = RecordingLedger::Entry;
using test_support::TempDir;
using test_support::wait_until;
using testing::at;
using testing::HeldRunner;

const std::string kSealed = "combined-call-1.bcrecording";
const std::string kOther = "combined-call-2.bcrecording";

class LedgerJournalTest : public testing::LedgerFileTest {
  protected:
    LedgerJournalTest() : LedgerFileTest("support/transfer-state.json") {}

    std::shared_ptr<platform::EditJournal> journal() {
        return std::make_shared<platform::EditJournal>(
            "transfer-state", std::vector<fs::path>{fs::path(dir.path()) / "run"});
    }
    fs::path journalFile() const { return fs::path(dir.path()) / "run" / "transfer-state.journal"; }
    // The recordings beside the ledger.
    std::unique_ptr<LedgerKeeper> keeper() {
        return std::make_unique<LedgerKeeper>(ledgerPath, "unused.json", main, journal(), [this] {
            return platform::FolderResult{support, {}};
        });
    }
    std::unique_ptr<LedgerKeeper> loaded() {
        auto k = keeper();
        k->whenCarriedRemovals([this](const std::vector<fs::path>& urls) { removals = urls; });
        return loadedNow(std::move(k));
    }
    std::string text(const RecordingLedger& ledger) const {
        return ledger.encode().value_or("(not encodable)");
    }

    fs::path support = ledgerPath.parent_path();
    std::vector<fs::path> removals;
};

// The disk refuses the ledger to the end (its folder is gone): the rename and the delivery are
// kept in the journal; the next start, with the folder back, has them on disk, tells them once,
// and removes the journal once that save succeeded.
TEST_F(LedgerJournalTest, EditsASaveCouldNotWriteReachTheNextStart) {
    fs::create_directories(support);
    RecordingLedger before;
    before.setTitle("Old title", kSealed);
    before.setDefaultTitle("Call 1 March", kOther);
    writeLedger(before);
    {
        auto first = loaded();
        fs::remove_all(support);
        first->setTitle("New title", kSealed);
        first->markSent({kOther}, "Pixel 8", "android-phone", at(5, 250000));
        first->flush();
        main.runPending();
        EXPECT_FALSE(first->carriedOverNotice());
        first->finish();
        ASSERT_TRUE(fs::exists(journalFile()));
    }
    fs::create_directories(support);
    writeLedger(before);

    // The notice says when the journal was written, in the application's words for a time: the
    // run that kept the edits, which need not be the last.
    platform::EditJournal::setTimeWords([](std::chrono::system_clock::time_point written) {
        const auto age = std::chrono::system_clock::now() - written;
        return std::string(age >= std::chrono::seconds(0) && age < std::chrono::minutes(10)
                               ? "the time it was written"
                               : "another time");
    });
    auto next = loaded();
    platform::EditJournal::setTimeWords(nullptr);
    RecordingLedger want = before;
    want.setTitle("New title", kSealed);
    want.markSent({kOther}, "Pixel 8", "android-phone", at(5));
    EXPECT_EQ(text(next->ledger()), text(want));
    next->flush();
    EXPECT_EQ(text(onDisk()), text(want));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(journalFile()); }, seconds(30)));
    const auto told = next->carriedOverNotice();
    ASSERT_TRUE(told);
    EXPECT_NE(told->find(journalFile().string()), std::string::npos) << *told;
    EXPECT_NE(told->find("1 title, 1 delivery record"), std::string::npos) << *told;
    EXPECT_EQ(told->rfind("Changes to your recordings that the app could not save on the time it "
                          "was written were kept in " +
                              journalFile().string(),
                          0),
              0u)
        << *told;

    next.reset();
    EXPECT_FALSE(loaded()->carriedOverNotice()) << "told twice";
}

// A rename that would grow the ledger past the largest read is never saved: the next start
// applies it for its run, but tells the user it cannot be saved and why, never that it was
// applied, and keeps the journal.
TEST_F(LedgerJournalTest, ACarriedEditTheLedgerCannotHoldIsNotToldAsApplied) {
    fs::create_directories(support);
    RecordingLedger before;
    before.setTitle("Short", kSealed);
    writeLedger(before);
    constexpr uint64_t kCap = 4096;
    auto keeperWithin = [&] {
        return loadedNow(std::make_unique<LedgerKeeper>(
            ledgerPath, "unused.json", main, journal(),
            [this] {
                return platform::FolderResult{support, {}};
            },
            kCap));
    };
    const std::string longTitle(kCap, 't');
    {
        auto first = keeperWithin();
        first->setTitle(longTitle, kSealed);
        first->flush();
        main.runPending();
        first->finish();
        ASSERT_TRUE(fs::exists(journalFile()));
    }
    EXPECT_EQ(text(onDisk()), text(before));
    auto next = keeperWithin();
    EXPECT_EQ(next->ledger().displayTitle(kSealed), longTitle);
    const auto told = next->carriedOverNotice();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->find("applied"), std::string::npos) << *told;
    EXPECT_NE(told->find(journalFile().string() + " (1 title), but they cannot be saved: with "
                                                  "them the delivery ledger would grow larger "
                                                  "than this app can read back."),
              std::string::npos)
        << *told;
    next->flush();
    main.runPending();
    EXPECT_TRUE(fs::exists(journalFile()));
}

// The ledger was never read (a stalled disk) and the budget ends the wait: the rename and the
// deletion asked meanwhile are kept; the next start applies them, hands the file on to be
// deleted, and keeps the journal until that deletion's entry is saved.
TEST_F(LedgerJournalTest, EditsWaitingForALedgerThatNeverCameAreKept) {
    fs::create_directories(support);
    RecordingLedger before;
    before.setTitle("Keep me", kSealed);
    before.setTitle("Deleted one", kOther);
    writeLedger(before);
    const fs::path deleted = support / kOther;
    {
        HeldRunner never;
        auto first = keeper();
        first->load(never.runner());
        first->setTitle("Renamed while reading", kSealed);
        first->noteRemoval({deleted});
        EXPECT_FALSE(first->finishEditsBeforeClosing(milliseconds(20)));
        first->finish();
        EXPECT_EQ(text(onDisk()), text(before));
    }
    auto next = loaded();
    EXPECT_EQ(next->ledger().displayTitle(kSealed), "Renamed while reading");
    EXPECT_EQ(next->entry(kOther), nullptr);
    EXPECT_EQ(removals, std::vector<fs::path>{deleted});
    next->flush();
    EXPECT_TRUE(fs::exists(journalFile())) << "removed before the file was deleted";
    next->erase({kOther});  // the library, once the file is gone
    next->flush();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(journalFile()); }, seconds(30)));
    EXPECT_NE(next->carriedOverNotice()->find("1 title, 1 deletion"), std::string::npos);
}

// Once a save has failed and the user was told, the edit is in the journal, as a kill would
// leave it, without waiting for the end; the journal follows later edits, and goes once a save
// holds them.
TEST_F(LedgerJournalTest, AnEditASaveCouldNotWriteIsKeptAtOnce) {
    using Records = std::vector<ledger_edits::Record>;
    fs::create_directories(support);
    RecordingLedger before;
    before.setTitle("Old title", kSealed);
    writeLedger(before);
    auto first = loaded();
    std::vector<std::string> told;
    first->whenSaveFails([&](const std::string& text) { told.push_back(text); });
    fs::remove_all(support);
    first->setTitle("New title", kSealed);
    first->flush();
    main.runPending();
    ASSERT_EQ(told.size(), 1u);
    const Records renamed = {ledger_edits::title(kSealed, "New title")};
    EXPECT_EQ(journal()->read().records, renamed);

    first->markSent({kOther}, "Pixel 8", std::nullopt, at(5));
    first->flush();
    Records both = renamed;
    both.push_back(ledger_edits::sent(kOther, "Pixel 8", std::nullopt, at(5)));
    EXPECT_EQ(journal()->read().records, both);

    fs::create_directories(support);
    first->setTitle("Later", kOther);
    first->flush();
    EXPECT_FALSE(fs::exists(journalFile()));
    EXPECT_EQ(onDisk().displayTitle(kSealed), "New title");
}

// What a journal holds is read from disk: one naming anything but a recording of the library
// directly in its folder, or an edit this version does not write, is set aside and told, and
// none of its records is applied; no file outside the library is deleted.
TEST_F(LedgerJournalTest, AJournalNamingAnythingButTheLibrarysRecordingsIsSetAside) {
    const fs::path home = fs::path(dir.path()) / "home";
    fs::create_directories(home);
    std::ofstream(home / ".bashrc") << "keep";
    std::ofstream(home / "combined-call-9.wav") << "keep";
    const std::vector<std::pair<const char*, ledger_edits::Record>> refused = {
        {"a file outside the folder", ledger_edits::deleted(home / ".bashrc")},
        {"a recording's name outside the folder",
         ledger_edits::deleted(home / "combined-call-9.wav")},
        {"a way out through ..",
         ledger_edits::deleted(support / ".." / "home" / "combined-call-9.wav")},
        {"a deletion by name alone", {"delete", kOther}},
        {"a title of a name with a folder", ledger_edits::title("../" + kOther, "x")},
        {"a title of a file not of the library", ledger_edits::title(".bashrc", "x")},
        {"a move out of the folder", ledger_edits::moved(kSealed, "../" + kOther, false)},
        {"a delivery without its date", {"sent", kSealed, "", "", "soon"}},
        {"an edit this version does not write", {"from a later version", kSealed}},
    };
    fs::create_directories(support);
    RecordingLedger before;
    before.setTitle("Old", kSealed);
    writeLedger(before);
    for (const auto& [what, record] : refused) {
        SCOPED_TRACE(what);
        ASSERT_FALSE(
            journal()->write({ledger_edits::title(kSealed, "New"), record}, "").file.empty());
        removals.clear();
        auto next = loaded();
        EXPECT_EQ(next->ledger().displayTitle(kSealed), "Old");
        EXPECT_TRUE(removals.empty());
        EXPECT_FALSE(fs::exists(journalFile()));
        const auto told = next->carriedOverNotice();
        ASSERT_TRUE(told);
        EXPECT_NE(told->find("could not be read; the file was kept as " + journalFile().string() +
                             ".unreadable-"),
                  std::string::npos)
            << *told;
    }
    EXPECT_TRUE(fs::exists(home / ".bashrc"));
    EXPECT_TRUE(fs::exists(home / "combined-call-9.wav"));
}

// A start cut after its save reached the disk but before the journal went applies it again:
// the ledger is the same, no delivery twice (the disk keeps whole seconds, the journal more).
TEST_F(LedgerJournalTest, ApplyingTheJournalAgainChangesNothing) {
    RecordingLedger base;
    base.setTitle("Old", kSealed);
    base.markSent({kOther}, "Laptop", "mac", at(1));
    base.recordings[std::string("combined-call-3.m4a")] = Entry{};
    const std::vector<ledger_edits::Record> edits = {
        ledger_edits::title(kSealed, "New"),
        ledger_edits::title(kOther, std::nullopt),
        ledger_edits::sent(kOther, "Pixel 8", std::nullopt, at(7, 999999)),
        ledger_edits::sent(kSealed, std::nullopt, std::nullopt, at(8)),
        ledger_edits::moved(std::string("combined-call-3.m4a"), "combined-call-3.bcrecording",
                            false),
        ledger_edits::deleted(support / kOther),
        ledger_edits::erased("never-there.m4a"),
    };
    RecordingLedger once = base;
    ledger_edits::Carried carried;
    for (const auto& edit : edits) ASSERT_TRUE(ledger_edits::apply(edit, once, carried));
    // Through the file, as the cut start left it.
    fs::create_directories(support);
    writeLedger(once);
    RecordingLedger twice = onDisk();
    for (const auto& edit : edits) ASSERT_TRUE(ledger_edits::apply(edit, twice, carried));
    EXPECT_EQ(text(twice), text(onDisk()));
    EXPECT_FALSE(ledger_edits::apply({"from a later version", "x"}, twice, carried));
    // Without the deletion, the delivery is there once.
    RecordingLedger kept = base;
    for (int round = 0; round < 2; ++round)
        ASSERT_TRUE(ledger_edits::apply(edits[2], kept, carried));
    EXPECT_EQ(kept.recordings[kOther].deliveries->size(), 2u);
}

// Through the library: a recording deleted while the ledger is still being read is not deleted
// yet (its file goes once the ledger is in); the run ends before the ledger came. The next
// start deletes it and says so; it does not come back.
TEST(LedgerJournalLibraryTest, ADeletionCutByTheEndIsMadeAtTheNextStart) {
    TempDir dir;
    const fs::path root(dir.path());
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : {"XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME"}) {
        const char* old = std::getenv(name);
        saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(name, (root / name).c_str(), 1);
    }
    const fs::path folder = root / "Recordings";
    fs::create_directories(folder);
    const fs::path recording = folder / "combined-call-1.wav";
    std::ofstream(recording) << "1";
    platform::ManualScheduler main;
    platform::FakeAudioProbe probe;
    bv::testing::TestKeys keys;
    auto inFolder = [&] { return platform::FolderResult{folder, {}}; };
    {
        HeldRunner never;
        RecordingLibrary library(inFolder, std::nullopt, main, keys.provider, probe, never.runner(),
                                 RecordingLibrary::FirstScan::later);
        library.remove({recording});
        library.finishWrites();
        EXPECT_TRUE(fs::exists(recording));
    }
    std::unique_ptr<RecordingLibrary> next = std::make_unique<RecordingLibrary>(
        inFolder, std::nullopt, main, keys.provider, probe,
        [](std::function<void()> job) { job(); }, RecordingLibrary::FirstScan::now);
    ASSERT_TRUE(main.runInRealTimeUntil([&] { return !next->isListing(); }, seconds(30)));
    main.advance(seconds(1));
    EXPECT_FALSE(fs::exists(recording));
    EXPECT_TRUE(next->items().empty());
    const auto told = next->ledgerKeeper().carriedOverNotice();
    ASSERT_TRUE(told);
    EXPECT_NE(told->find("(1 deletion)"), std::string::npos) << *told;
    LibraryInside::waitForLedgerSaves(*next);
    EXPECT_TRUE(wait_until(
        [&] {
            return !fs::exists(root / "XDG_RUNTIME_DIR" / "com.morvane.brindlecast.vezare" /
                               "transfer-state.journal");
        },
        seconds(30)));
    next.reset();
    for (const auto& [name, value] : saved)
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
}

}  // namespace
}  // namespace bv
