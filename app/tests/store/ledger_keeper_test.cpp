// vell-test-labels: unit threaded
// The delivery ledger's keeper on its own, with a real ledger file: edits asked while the ledger
// is still being read wait for it, every move of an entry between file names keeps what the user
// gave it, and the end of a run makes the edits that waited or says that it could not.
#include "app/store/ledger/ledger_keeper.h"

#include "app/tests/store/ledger_test_fixture.h"
#include "app/tests/store/store_test_support.h"
#include "platform/system/end_of_run.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace bv {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using Entry = RecordingLedger::Entry;
using Entries = std::map<std::string, Entry>;
using test_support::read_whole_file;
using test_support::TempDir;
using test_support::wait_until;
using testing::at;
using testing::HeldRunner;

const std::string kPlain = "combined-call-1.m4a";
const std::string kSealed = "combined-call-1.bcrecording";

// Parts of an entry, put together with +: a later part's fields win, deliveries add up.
Entry titled(const std::string& title) {
    Entry entry;
    entry.title = title;
    return entry;
}
Entry sent(const std::string& device, int minute,
           std::optional<std::string> deviceType = std::nullopt) {
    Entry entry;
    entry.status = DeliveryStatus::sent;
    entry.sentAt = at(minute);
    entry.deliveries = std::vector<Delivery>{{device, std::move(deviceType), at(minute)}};
    return entry;
}
Entry lasting(double seconds) {
    Entry entry;
    entry.duration = seconds;
    return entry;
}
Entry defaults(const std::string& defaultTitle, double seconds) {
    Entry entry = lasting(seconds);
    entry.defaultTitle = defaultTitle;
    return entry;
}
// What a scan gives a listed container.
Entry scanned() {
    return defaults("Call 2 March", 60);
}
Entry operator+(Entry a, const Entry& b) {
    if (b.status == DeliveryStatus::sent) a.status = b.status;
    if (b.sentAt) a.sentAt = b.sentAt;
    if (b.title) a.title = b.title;
    if (b.defaultTitle) a.defaultTitle = b.defaultTitle;
    if (b.duration) a.duration = b.duration;
    if (b.deliveries) {
        if (!a.deliveries) a.deliveries.emplace();
        a.deliveries->insert(a.deliveries->end(), b.deliveries->begin(), b.deliveries->end());
    }
    return a;
}

// The document a ledger of these entries is: what a failure prints, and what is compared.
std::string text(const Entries& entries) {
    RecordingLedger ledger;
    ledger.recordings = entries;
    return ledger.encode().value_or("(not encodable)");
}

class LedgerKeeperTest : public testing::LedgerFileTest {
  protected:
    LedgerKeeperTest() : LedgerFileTest("transfer-state.json") {}

    std::unique_ptr<LedgerKeeper> makeKeeper() {
        return std::make_unique<LedgerKeeper>(ledgerPath, "unused.json", main);
    }
    std::unique_ptr<LedgerKeeper> loadedKeeper() { return loadedNow(makeKeeper()); }

    HeldRunner background;
};

// Every kind of edit asked while the ledger is still being read waits for it, in the order
// asked, after which whenLoaded() is told; nothing is written before the ledger is in, so the
// one on disk is never replaced by an empty one, and the edits are made on what it holds.
TEST_F(LedgerKeeperTest, EditsAskedBeforeTheLedgerIsInWaitForItInOrder) {
    const std::string kept = "combined-call-2.bcrecording";
    const std::string erased = "combined-call-3.bcrecording";
    writeLedger({{kPlain, titled("On disk")},
                 {kept, defaults("Call", 5) + sent("Phone", 1)},
                 {erased, titled("Goes")}});
    const std::string before = read_whole_file(ledgerPath.string());

    auto keeper = makeKeeper();
    keeper->load(background.runner());
    std::vector<std::string> order;
    keeper->setTitle("First", kept);
    EXPECT_TRUE(keeper->deferredUntilLoaded([&] { order.push_back("asked through the keeper"); }));
    keeper->setTitle("Second", kept);
    keeper->markSent({kept}, "Tablet", "ipad", at(2));
    keeper->erase({erased});
    keeper->setDefaultTitle("Default", kPlain);
    keeper->setDuration(7, kPlain);
    keeper->moveSealed(kPlain, kSealed, false);
    keeper->whenLoaded([&] { order.push_back("told it is in"); });
    keeper->save();
    keeper->saveNowAndThen(false);
    keeper->finish();  // a save that failed would be retried here: none may be asked yet

    EXPECT_FALSE(keeper->isLoaded());
    EXPECT_TRUE(keeper->ledger().recordings.empty());
    EXPECT_EQ(read_whole_file(ledgerPath.string()), before) << "written before it was in";

    background.runAll();
    main.runPending();
    ASSERT_TRUE(keeper->isLoaded());
    EXPECT_EQ(order, (std::vector<std::string>{"asked through the keeper", "told it is in"}));
    EXPECT_FALSE(keeper->deferredUntilLoaded([] {}));
    const Entries want = {
        {kSealed, titled("On disk") + defaults("Default", 7)},
        {kept,
         defaults("Call", 5) + sent("Phone", 1) + titled("Second") + sent("Tablet", 2, "ipad")},
    };
    EXPECT_EQ(text(keeper->ledger().recordings), text(want));
    keeper->flush();
    EXPECT_EQ(text(onDisk().recordings), text(want));
}

struct MoveCase {
    const char* what;
    Entries before;
    std::function<void(LedgerKeeper&)> move;
    Entries after;
    bool saves = true;
};

// Each move keeps what the user gave an entry (a title, deliveries) under the name its recording
// now has; only moveSealed saves by itself (the others are saved by their caller's pass).
TEST_F(LedgerKeeperTest, MovesBetweenFileNamesKeepWhatTheUserGave) {
    const Entry user = titled("Call with the bank") + sent("Phone", 1);
    const Entry scanned = bv::scanned();
    auto moveSealed = [](bool alreadySealed) {
        return [alreadySealed](LedgerKeeper& k) { k.moveSealed(kPlain, kSealed, alreadySealed); };
    };
    auto retire = [](LedgerKeeper& k) { k.retirePlain(kPlain, kSealed); };
    const std::vector<MoveCase> cases = {
        {"sealed now: the whole entry moves",
         {{kPlain, user + defaults("Call", 9)}},
         moveSealed(false),
         {{kSealed, user + defaults("Call", 9)}}},
        {"sealed now over a stale entry of the same name",
         {{kPlain, user}, {kSealed, titled("Stale")}},
         moveSealed(false),
         {{kSealed, user}}},
        {"sealed before, the container without an entry",
         {{kPlain, user}},
         moveSealed(true),
         {{kSealed, user}}},
        // A seal cut between the container's rename and the plain file's deletion: the next
        // start lists the container (a default title, its length) and reseals the plain file.
        {"sealed before, the container with a scan's entry",
         {{kPlain, user}, {kSealed, scanned}},
         moveSealed(true),
         {{kSealed, scanned + user}}},
        {"sealed before, the container titled by the user",
         {{kPlain, user}, {kSealed, scanned + titled("Renamed") + sent("Laptop", 5)}},
         moveSealed(true),
         {{kSealed, scanned + titled("Renamed") + sent("Phone", 1) + sent("Laptop", 5)}}},
        {"sealed before, the plain entry holds nothing of the user's",
         {{kPlain, defaults("Old", 3)}, {kSealed, scanned}},
         moveSealed(true),
         {{kSealed, scanned}}},
        {"no entry to move", {{kSealed, scanned}}, moveSealed(false), {{kSealed, scanned}}},
        {"a container sealed into itself",
         {{kSealed, scanned}},
         [](LedgerKeeper& k) { k.moveSealed(kSealed, kSealed, false); },
         {{kSealed, scanned}}},

        {"retired: a title and a delivery join",
         {{kPlain, user + defaults("Old", 3)}},
         retire,
         {{kSealed, user}},
         false},
        {"retired: a delivery alone joins",
         {{kPlain, sent("Phone", 1)}, {kSealed, scanned}},
         retire,
         {{kSealed, scanned + sent("Phone", 1)}},
         false},
        {"retired: nothing of the user's goes", {{kPlain, defaults("Old", 3)}}, retire, {}, false},
        {"retired: the sealed one's own title stays, deliveries oldest first",
         {{kPlain, user}, {kSealed, titled("Mine") + sent("Laptop", 0)}},
         retire,
         {{kSealed, titled("Mine") + sent("Laptop", 0) + sent("Phone", 1)}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeLedger(c.before);
        auto keeper = loadedKeeper();
        c.move(*keeper);
        EXPECT_EQ(text(keeper->ledger().recordings), text(c.after));
        keeper->flush();
        EXPECT_EQ(text(onDisk().recordings), text(c.saves ? c.after : c.before));
    }
}

struct JoinCase {
    const char* what;
    Entries before;
    std::vector<std::string> inFolder;
    std::unordered_map<std::string, std::string> sealedByOriginal;
    bool mayDrop;
    Entries after;
    size_t changed;
};

// At start: a plain entry whose file is gone joins the sealed recording whose header names it;
// one with no successor goes only when it holds nothing of the user's and the caller says every
// header was read (mayDrop); one the user titled or sent stays in any case.
TEST_F(LedgerKeeperTest, EntriesLeftBehindJoinTheirSuccessorsByOriginalName) {
    const std::string gone = "combined-call-2.wav";
    const std::string other = "combined-call-3.wav";
    const std::string otherSealed = "combined-call-3.bcrecording";
    const Entry user = titled("Call with the bank") + sent("Phone", 1);
    const Entry scanned = bv::scanned();
    const std::unordered_map<std::string, std::string> successor = {{kPlain, kSealed}};
    const std::vector<JoinCase> cases = {
        {"joins a successor without an entry",
         {{kPlain, user + defaults("Old", 9)}},
         {kSealed},
         successor,
         true,
         {{kSealed, user + defaults("Old", 9)}},
         1},
        {"joins a scanned successor, which keeps its length",
         {{kPlain, user + defaults("Old", 9)}, {kSealed, scanned}},
         {kSealed},
         successor,
         false,
         {{kSealed, scanned + user}},
         1},
        {"lends its length to a successor without one",
         {{kPlain, user + defaults("Old", 9)}, {kSealed, titled("Renamed")}},
         {kSealed},
         successor,
         true,
         {{kSealed, titled("Renamed") + sent("Phone", 1) + lasting(9)}},
         1},
        {"a plain file still there stays",
         {{kPlain, user}, {kSealed, scanned}},
         {kPlain, kSealed},
         successor,
         true,
         {{kPlain, user}, {kSealed, scanned}},
         0},
        {"sealed entries are not this join's",
         {{kSealed, user}},
         {},
         {},
         true,
         {{kSealed, user}},
         0},
        {"no successor, nothing of the user's: goes when every header was read",
         {{gone, defaults("Old", 9)}},
         {},
         successor,
         true,
         {},
         1},
        {"no successor, nothing of the user's: stays while a header is unread",
         {{gone, defaults("Old", 9)}},
         {},
         successor,
         false,
         {{gone, defaults("Old", 9)}},
         0},
        {"no successor, titled: stays",
         {{gone, titled("Mine")}, {other, sent("Phone", 1)}},
         {},
         successor,
         true,
         {{gone, titled("Mine")}, {other, sent("Phone", 1)}},
         0},
        {"each joins its own, one drops",
         {{kPlain, user}, {other, titled("Three")}, {gone, defaults("Old", 1)}},
         {kSealed, otherSealed},
         {{kPlain, kSealed}, {other, otherSealed}},
         true,
         {{kSealed, user}, {otherSealed, titled("Three")}},
         3},
    };
    // Beside plain entries too many to look through on the window's thread, the join is looked
    // for on a worker, with the same outcome: titled ones of files that are gone, which stay;
    // and untitled ones, too many to drop on the window's thread, which go with the rest.
    enum class Beside { nothing, titled, gone };
    auto filler = [](size_t i) { return "combined-call-f" + std::to_string(i) + ".wav"; };
    const size_t fillers = std::max(LiveLedger::kFewPlainNames, LedgerKeeper::kFewDropped) + 1;
    for (const Beside beside : {Beside::nothing, Beside::titled, Beside::gone}) {
        const bool many = beside != Beside::nothing;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (beside == Beside::titled ? ", many titled beside"
                                                : many                   ? ", many gone beside"
                                                                         : ""));
            Entries before = c.before;
            if (many)
                for (size_t i = 0; i < fillers; ++i)
                    before.emplace(filler(i), beside == Beside::titled ? titled("Filler")
                                                                       : defaults("Filler", 1));
            writeLedger(before);
            auto keeper = makeKeeper();
            keeper->load(background.runner());
            background.runAll();
            main.runPending();
            ASSERT_TRUE(keeper->isLoaded());
            auto folderNames = [&] {
                return std::unordered_set<std::string>(c.inFolder.begin(), c.inFolder.end());
            };
            std::optional<size_t> later;
            const size_t now = keeper->joinLeftBehind(c.sealedByOriginal, folderNames, c.mayDrop,
                                                      [&](size_t changed) { later = changed; });
            background.runAll();
            main.runPending();
            const bool dropped = beside == Beside::gone && c.mayDrop;
            EXPECT_EQ(now, many ? 0 : c.changed);
            EXPECT_EQ(later, many ? std::optional<size_t>(c.changed + (dropped ? fillers : 0))
                                  : std::nullopt);
            Entries after = keeper->ledger().recordings;
            if (many) {
                for (size_t i = 0; i < fillers; ++i)
                    EXPECT_EQ(after.erase(filler(i)), dropped ? 0u : 1u);
            }
            EXPECT_EQ(text(after), text(c.after));
            keeper->save();
            keeper->flush();
            EXPECT_EQ(text(onDisk().recordings), text(keeper->ledger().recordings));
        }
    }
}

// What the worker found is judged again when it comes back: an entry the user titled meanwhile
// stays, and one erased meanwhile is not counted. So when the worker drops many itself: what the
// edits meanwhile touched is taken as it is then (an entry made or changed after the look), and
// the rest as the worker left it.
TEST_F(LedgerKeeperTest, AJoinLookedForOnAWorkerTakesTheEditsMadeMeanwhile) {
    const std::string gone = "combined-call-2.wav";
    const std::string made = "combined-call-3.wav";
    for (const bool manyGo : {false, true}) {
        SCOPED_TRACE(manyGo ? "many go" : "few go");
        auto filler = [](size_t i) { return "combined-call-f" + std::to_string(i) + ".wav"; };
        Entries before = {{kPlain, defaults("Old", 9)}, {gone, defaults("Older", 8)}};
        for (size_t i = 0; i <= LedgerKeeper::kFewDropped; ++i)
            before.emplace(filler(i), manyGo ? defaults("Filler", 1) : titled("Filler"));
        writeLedger(before);
        auto keeper = makeKeeper();
        keeper->load(background.runner());
        background.runAll();
        main.runPending();
        std::optional<size_t> later;
        EXPECT_EQ(keeper->joinLeftBehind(
                      {}, [] { return std::unordered_set<std::string>(); }, true,
                      [&](size_t changed) { later = changed; }),
                  0u);
        background.runAll();  // found them; their hand-back waits for the window's thread
        keeper->setTitle("Mine", gone);
        keeper->erase({kPlain});
        keeper->setDefaultTitle("New meanwhile", made);
        keeper->setDuration(2, filler(7));
        main.runPending();
        background.runAll();  // what was dropped is freed here
        Entry madeMeanwhile;
        madeMeanwhile.defaultTitle = "New meanwhile";
        Entries want = {{gone, defaults("Older", 8) + titled("Mine")}, {made, madeMeanwhile}};
        if (manyGo) {
            // The one changed meanwhile stays for a later start to judge.
            want[filler(7)] = defaults("Filler", 2);
            EXPECT_EQ(later, LedgerKeeper::kFewDropped);
        } else {
            for (size_t i = 0; i <= LedgerKeeper::kFewDropped; ++i)
                want[filler(i)] = titled("Filler");
            want[filler(7)] = titled("Filler") + lasting(2);
            EXPECT_EQ(later, 0u);
        }
        EXPECT_EQ(text(keeper->ledger().recordings), text(want));
        keeper->save();
        keeper->flush();
        EXPECT_EQ(text(onDisk().recordings), text(want));
        // Later edits are its own again.
        keeper->setTitle("Again", made);
        EXPECT_EQ(keeper->entry(made)->title, "Again");
    }
}

// Two joins asked one after the other (two scans) while many entries go: whichever order their
// workers run in, the later one drops them, and the earlier one is not heard of.
TEST_F(LedgerKeeperTest, TheLaterOfTwoJoinsDropsWhatGoesWhicheverWorkerRunsFirst) {
    auto filler = [](size_t i) { return "combined-call-f" + std::to_string(i) + ".wav"; };
    for (const bool laterFirst : {false, true}) {
        SCOPED_TRACE(laterFirst ? "the later join's worker first" : "in the order asked");
        Entries before = {{kSealed, titled("Mine")}};
        for (size_t i = 0; i <= LedgerKeeper::kFewDropped; ++i)
            before.emplace(filler(i), defaults("Filler", 1));
        writeLedger(before);
        auto keeper = makeKeeper();
        keeper->load(background.runner());
        background.runAll();
        main.runPending();
        std::vector<size_t> told;
        for (int i = 0; i < 2; ++i)
            keeper->joinLeftBehind(
                {}, [] { return std::unordered_set<std::string>(); }, true,
                [&](size_t changed) { told.push_back(changed); });
        if (laterFirst) std::reverse(background.jobs.begin(), background.jobs.end());
        background.runAll();
        main.runPending();
        background.runAll();
        ASSERT_EQ(keeper->ledger().recordings.size(), 1u) << "the entries that go stayed";
        EXPECT_EQ(text(keeper->ledger().recordings), text({{kSealed, titled("Mine")}}));
        EXPECT_EQ(told, std::vector<size_t>{LedgerKeeper::kFewDropped + 1});
    }
}

// Before the ledger is in, nothing is judged gone: the join waits for a scan after it.
TEST_F(LedgerKeeperTest, NothingIsJoinedOrDroppedBeforeTheLedgerIsIn) {
    writeLedger({{kPlain, defaults("Old", 9)}});
    auto keeper = makeKeeper();
    keeper->load(background.runner());
    EXPECT_EQ(keeper->joinLeftBehind(
                  {}, [] { return std::unordered_set<std::string>(); }, true),
              0u);
    background.runAll();
    main.runPending();
    EXPECT_EQ(text(keeper->ledger().recordings), text({{kPlain, defaults("Old", 9)}}));
}

// At the end of a run the edits that wait for a ledger still being read are made once it comes
// within the wait: meanwhile the end names them as being written.
TEST_F(LedgerKeeperTest, TheEndMakesTheEditsThatWaitedWhenTheLedgerComes) {
    writeLedger({{kSealed, scanned()}});
    auto keeper = makeKeeper();
    keeper->load(background.runner());
    keeper->setTitle("Renamed at the end", kSealed);
    const std::string waiting = "1 changes waiting for the delivery ledger to be read";
    std::thread disk([&] {
        // The read comes only once the end is seen waiting for it.
        const bool named = wait_until(
            [&] {
                auto pending = platform::EndOfRun::pendingNow();
                return std::find(pending.begin(), pending.end(), waiting) != pending.end();
            },
            seconds(60));
        background.runAll();
        EXPECT_TRUE(named) << "the wait is not named to the end of the run";
    });
    const bool made = keeper->finishEditsBeforeClosing(seconds(120));
    disk.join();
    EXPECT_TRUE(made);
    keeper->finish();
    EXPECT_EQ(text(onDisk().recordings),
              text({{kSealed, scanned() + titled("Renamed at the end")}}));
    main.runPending();  // the read's own hand-over finds it taken
    EXPECT_TRUE(keeper->isLoaded());
}

// Only scans wait (they change nothing of the user's): the end does not wait for the ledger. A
// keeper gone before its read comes leaves the read to end on its own.
TEST_F(LedgerKeeperTest, TheEndDoesNotWaitForScansAndAReadMayOutliveTheKeeper) {
    writeLedger({{kSealed, titled("On disk")}});
    const std::string before = read_whole_file(ledgerPath.string());
    auto keeper = makeKeeper();
    keeper->load(background.runner());
    bool scanned = false;
    keeper->deferredUntilLoaded([&] { scanned = true; }, false);
    const auto started = steady_clock::now();
    EXPECT_FALSE(keeper->finishEditsBeforeClosing(seconds(120)));
    EXPECT_LT(steady_clock::now() - started, seconds(60)) << "waited for a scan";
    keeper->finish();
    keeper.reset();
    background.runAll();
    main.runPending();
    EXPECT_FALSE(scanned);
    EXPECT_EQ(read_whole_file(ledgerPath.string()), before);
}

// A read that does not come within the wait: the edits are lost, said so, and the run ends with
// the status that names them (in a child: what is named is the process's). Nothing is written
// over the ledger on disk.
TEST(LedgerKeeperDeathTest, AReadThatNeverComesNamesTheEditsItHeld) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "transfer-state.json";
    RecordingLedger onDisk;
    onDisk.setTitle("On disk", kSealed);
    ASSERT_FALSE(onDisk.save(file));
    const std::string before = read_whole_file(file.string());
    EXPECT_EXIT(
        {
            platform::ManualScheduler main;
            HeldRunner never;
            LedgerKeeper keeper(file, "unused.json", main);
            keeper.load(never.runner());
            keeper.setTitle("Lost", kSealed);
            keeper.markSent({kSealed}, "Phone", std::nullopt, at(1));
            if (keeper.finishEditsBeforeClosing(milliseconds(50))) std::_Exit(11);
            keeper.finish();
            if (read_whole_file(file.string()) != before) std::_Exit(12);
            std::_Exit(platform::EndOfRun::finish(0));
        },
        ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten),
        "ended without writing 2 changes waiting for the delivery ledger to be read");
}

// A save that fails keeps the edit in the keeper: a later save of anything else carries it, and
// the end of the run writes it once the disk takes it again.
TEST_F(LedgerKeeperTest, AnEditWhoseSaveFailedIsCarriedByTheNextSaves) {
    const fs::path folder = fs::path(dir.path()) / "support";
    ledgerPath = folder / "transfer-state.json";  // missing until the disk "answers" again
    auto keeper = loadedKeeper();
    std::vector<std::string> told;
    keeper->whenSaveFails([&](const std::string& text) { told.push_back(text); });
    keeper->setTitle("Renamed", kSealed);
    keeper->flush();
    main.runPending();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(keeper->ledger().displayTitle(kSealed), "Renamed");

    keeper->setDuration(42, kSealed);
    keeper->saveNowAndThen(false);
    keeper->flush();
    main.runPending();
    EXPECT_EQ(told.size(), 1u) << "told again";

    fs::create_directory(folder);
    keeper->finish();
    EXPECT_EQ(text(onDisk().recordings), text({{kSealed, titled("Renamed") + lasting(42)}}));
}

}  // namespace
}  // namespace bv
