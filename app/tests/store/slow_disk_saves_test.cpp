// vell-test-labels: unit threaded
// The ledger's and the settings' saves on a disk whose every fsync takes 800 ms: the thread
// that changes them (the window's) never waits for one, and the last state reaches the disk.
#include "app/store/ledger/ledger_keeper.h"
#include "app/store/ledger/live_ledger.h"
#include "app/store/library/recording_library.h"
#include "app/tests/recorder/child_process.h"
#include "app/tests/store/library_inside.h"
#include "app/tests/store/store_test_support.h"
#include "platform/files/settings_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/slow_disk.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <thread>

using bv::testing::LibraryInside;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::calls_on_reactors;
using test_support::read_whole_file;
using test_support::TempDir;

constexpr int kFsyncMs = 800;

// The test's thread stands for the window's: the slow-disk shim counts every fsync made on a
// thread of this name.
class WindowThread {
  public:
    WindowThread() {
        pthread_getname_np(pthread_self(), old_, sizeof old_);
        pthread_setname_np(pthread_self(), "vell-reactor");
        calls_on_reactors = 0;
        test_support::slow_down(test_support::kFsync, kFsyncMs);
    }
    ~WindowThread() {
        test_support::heal();
        pthread_setname_np(pthread_self(), old_);
    }

  private:
    char old_[16] = {0};
};

// How long the calls in `work` held the calling thread.
template <typename Work>
milliseconds timed(Work&& work) {
    const auto start = steady_clock::now();
    work();
    return duration_cast<milliseconds>(steady_clock::now() - start);
}

TEST(SlowDiskSaves, TheLedgerIsSavedOffTheWindowThreadAndTheLastStateStays) {
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "Recordings";
    const fs::path ledgerPath = fs::path(dir.path()) / "transfer-state.json";
    fs::create_directory(folder);
    for (const char* name : {"combined-call-1.wav", "combined-call-2.wav", "combined-call-3.wav"})
        bv::testing::writeFile(folder / name, name);
    platform::ManualScheduler scheduler;
    platform::FakeAudioProbe probe;
    bv::testing::TestKeys keys;
    auto library = std::make_unique<bv::RecordingLibrary>(
        [&] {
            return platform::FolderResult{folder, {}};
        },
        ledgerPath, scheduler, keys.provider, probe, [](std::function<void()> job) { job(); });
    scheduler.advance(seconds(1));
    LibraryInside::waitForLedgerSaves(*library);
    {
        WindowThread window;
        const milliseconds held = timed([&] {
            library->rename(folder / "combined-call-1.wav", "Weekly sync");
            library->rename(folder / "combined-call-1.wav", "Weekly sync, final");
            library->markSent({folder / "combined-call-2.wav"}, "Anna's phone", "iphone", false);
            library->markSent({folder / "combined-call-3.wav"}, "Anna's phone", "iphone", true);
            library->remove({folder / "combined-call-2.wav"});
            library->rename(folder / "combined-call-1.wav", "Weekly sync, really final");
            scheduler.advance(seconds(3));
        });
        EXPECT_EQ(calls_on_reactors.load(), 0);  // not one fsync on the window's thread
        // Six saves in a row, each durable: on the window's thread they would take 4.8 s.
        EXPECT_LT(held, milliseconds(kFsyncMs / 4));
        library.reset();  // the last save completes before the library goes
    }
    auto saved = bv::RecordingLedger::decode(read_whole_file(ledgerPath));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->recordings["combined-call-1.wav"].title, "Weekly sync, really final");
    EXPECT_EQ(saved->recordings.count("combined-call-2.wav"), 0u);
    EXPECT_EQ(saved->recordings.count("combined-call-3.wav"), 0u);
    EXPECT_FALSE(fs::exists(folder / "combined-call-3.wav"));
}

// A save writes the ledger as it was when it began, though its owner edits it meanwhile
// (entries changed, removed and added, before and after those written so far): the file is that
// ledger byte for byte, and the next save writes the edits.
TEST(SlowDiskSaves, ALiveLedgerIsSavedAsItWasWhenTheSaveBegan) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "transfer-state.json";
    auto name = [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "combined-call-%05d.bcrecording", i);
        return std::string(text);
    };
    bv::RecordingLedger start;
    for (int i = 0; i < 30000; i += 2) {  // some 2 MB: the first piece is written, not the rest
        start.setDefaultTitle("Recording " + std::to_string(i), name(i));
        start.setDuration(60.5, name(i));
    }
    const std::string expected = start.encode().value();
    bv::LiveLedger live{bv::RecordingLedger(start)};
    struct Healed {
        ~Healed() { test_support::heal(); }
    } healed;
    test_support::slow_paths({}, {fs::path(dir.path()).string()});
    test_support::hold(test_support::kWrite);
    std::error_code saved;
    std::thread save([&] { saved = live.save(file, bv::kMaxLedgerFileBytes); });
    ASSERT_TRUE(test_support::wait_until(
        [] { return test_support::slow_disk().waiting.load() > 0; }, seconds(30)));
    {
        live.edit()
            .setTitle("Changed, written", name(0))
            .erase(name(2))
            .setTitle("Added, written", name(1))
            .setTitle("Changed, not yet written", name(20000))
            .erase(name(20002))
            .setTitle("Added, not yet written", name(20001));
    }
    test_support::heal();
    save.join();
    EXPECT_FALSE(saved) << saved.message();
    EXPECT_TRUE(read_whole_file(file) == expected) << "not the ledger as the save began";
    ASSERT_FALSE(live.save(file, bv::kMaxLedgerFileBytes));
    EXPECT_TRUE(read_whole_file(file) == live.value().encode().value());
}

// Each edit keeps for the save under way what it changes, before the part written so far and
// after it: the file is the ledger as the save began, byte for byte, and the next save writes
// the edits.
TEST(SlowDiskSaves, EachEditOfALiveLedgerKeepsWhatASaveUnderWayWrites) {
    auto name = [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "combined-call-%05d.m4a", i);
        return std::string(text);
    };
    bv::RecordingLedger start;
    for (int i = 0; i < 30000; i += 2) {  // some 2 MB: the first piece is written, not the rest
        start.setDefaultTitle("Recording " + std::to_string(i), name(i));
        start.setDuration(60.5, name(i));
    }
    start.setTitle("Kept by the user", name(20000));
    const std::string expected = start.encode().value();
    using Edit = bv::LiveLedger::Edit;
    struct Case {
        const char* what;
        std::function<void(Edit&, const std::string& there, const std::string& absent)> edit;
    };
    bv::ledger_edits::Carried carried;
    const Case cases[] = {
        {"title", [](Edit& e, auto& a, auto& b) { e.setTitle("Mine", a).setTitle("New", b); }},
        {"default title",
         [](Edit& e, auto& a, auto& b) { e.setDefaultTitle("D", a).setDefaultTitle("E", b); }},
        {"length", [](Edit& e, auto& a, auto& b) { e.setDuration(9, a).setDuration(8, b); }},
        {"delivered",
         [](Edit& e, auto& a, auto& b) {
             e.markSent({a, b}, std::string("Phone"), std::nullopt, bv::currentDate());
         }},
        {"erased", [](Edit& e, auto& a, auto&) { e.erase(a); }},
        {"moved", [](Edit& e, auto& a, auto& b) { e.move(a, b, false); }},
        {"retired", [](Edit& e, auto& a, auto& b) { e.retire(a, b); }},
        {"joined", [](Edit& e, auto& a, auto& b) { e.join(a, b); }},
        {"a kept record",
         [&](Edit& e, auto& a, auto& b) {
             e.apply(bv::ledger_edits::title(a, "Kept"), carried);
             e.apply(bv::ledger_edits::moved(a, b, false), carried);
         }},
    };
    struct Healed {
        ~Healed() { test_support::heal(); }
    } healed;
    for (const Case& c : cases) {
        for (const int at : {0, 20000}) {  // written already, and not yet
            SCOPED_TRACE(std::string(c.what) + (at == 0 ? ", written" : ", not yet written"));
            TempDir dir;
            const fs::path file = fs::path(dir.path()) / "transfer-state.json";
            bv::LiveLedger live{bv::RecordingLedger(start)};
            test_support::slow_paths({}, {fs::path(dir.path()).string()});
            test_support::hold(test_support::kWrite);
            std::error_code saved;
            std::thread save([&] { saved = live.save(file, bv::kMaxLedgerFileBytes); });
            ASSERT_TRUE(test_support::wait_until(
                [] { return test_support::slow_disk().waiting.load() > 0; }, seconds(30)));
            {
                auto edit = live.edit();
                c.edit(edit, name(at), name(at + 1));
            }
            test_support::heal();
            save.join();
            EXPECT_FALSE(saved) << saved.message();
            EXPECT_TRUE(read_whole_file(file) == expected) << "not the ledger as the save began";
            const std::string edited = live.value().encode().value();
            EXPECT_NE(edited, expected) << "the edit changed nothing";
            ASSERT_FALSE(live.save(file, bv::kMaxLedgerFileBytes));
            EXPECT_TRUE(read_whole_file(file) == edited);
        }
    }
}

// Entries dropped on a worker (a sweep) take the ledger's place while a save is under way: the
// save writes every entry it would have, as it was when it began, and at most leaves out some
// the sweep dropped; the next save writes the swept ledger with the edits made meanwhile.
TEST(SlowDiskSaves, ASweepTakenDuringASaveLeavesTheSaveWhole) {
    auto name = [](int i) {
        char text[64];
        std::snprintf(text, sizeof text, "combined-call-%05d.m4a", i);
        return std::string(text);
    };
    bv::RecordingLedger start;
    for (int i = 0; i < 30000; ++i) {  // some 2 MB: the first piece is written, not the rest
        start.setDefaultTitle("Recording " + std::to_string(i), name(i));
        if (i % 3 == 0) start.setTitle("Kept by the user " + std::to_string(i), name(i));
    }
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "transfer-state.json";
    bv::LiveLedger live{bv::RecordingLedger(start)};
    test_support::DiskHealed healed;
    test_support::slow_paths({}, {fs::path(dir.path()).string()});
    test_support::hold(test_support::kWrite);
    std::error_code saved;
    std::thread save([&] { saved = live.save(file, bv::kMaxLedgerFileBytes); });
    ASSERT_TRUE(test_support::wait_until(
        [] { return test_support::slow_disk().waiting.load() > 0; }, seconds(30)));
    bv::LiveLedger::Swept swept = live.sweep(
        live.beginSweep(),
        [](const std::string&, const bv::RecordingLedger::Entry& entry) { return !entry.title; });
    // Touched meanwhile: an untitled entry stays as it is now, for a later sweep to judge.
    live.edit().setDuration(5, name(20002)).erase(name(20003)).setTitle("Changed", name(20001));
    ASSERT_TRUE(live.takeSwept(swept));
    EXPECT_EQ(swept.kept.size(), start.recordings.size() - 1) << "not the entries that were there";
    test_support::heal();
    save.join();
    ASSERT_FALSE(saved) << saved.message();
    auto written = bv::RecordingLedger::decode(read_whole_file(file));
    ASSERT_TRUE(written);
    for (const auto& [fileName, entry] : start.recordings) {
        auto found = written->recordings.find(fileName);
        if (found == written->recordings.end())
            EXPECT_FALSE(entry.title) << fileName << " left out";
        else
            EXPECT_TRUE(found->second == entry) << fileName << " not as the save began";
    }

    bv::RecordingLedger want;
    for (const auto& [fileName, entry] : start.recordings)
        if (entry.title) want.recordings.emplace(fileName, entry);
    want.setTitle("Changed", name(20001));
    want.recordings[name(20002)] = start.recordings.at(name(20002));
    want.setDuration(5, name(20002));
    EXPECT_TRUE(live.value().encode() == want.encode());
    ASSERT_FALSE(live.save(file, bv::kMaxLedgerFileBytes));
    EXPECT_TRUE(read_whole_file(file) == want.encode().value());
}

// A rename made while a save of the ledger is under way, in a run killed (SIGKILL) before the
// save is done: the ledger on disk is the one from before, and the next start has the rename
// (and the edit whose save was held) from the journal, and tells them.
const char* const kKilledDuringSave = "BV_KILLED_DURING_SAVE";
const std::string kFirst = "combined-call-1.bcrecording", kSecond = "combined-call-2.bcrecording";

struct KilledDuringSave {
    explicit KilledDuringSave(const fs::path& dir)
        : support(dir / "support"),
          ledgerPath(support / "transfer-state.json"),
          run(dir / "run"),
          journalFile(run / "transfer-state.journal") {}
    std::shared_ptr<platform::EditJournal> journal() const {
        return std::make_shared<platform::EditJournal>("transfer-state",
                                                       std::vector<fs::path>{run});
    }
    std::unique_ptr<bv::LedgerKeeper> keeper(platform::Scheduler& main) const {
        auto keeper =
            std::make_unique<bv::LedgerKeeper>(ledgerPath, "unused.json", main, journal(), [this] {
                return platform::FolderResult{support, {}};
            });
        keeper->load([](std::function<void()> job) { job(); });
        return keeper;
    }
    fs::path support, ledgerPath, run, journalFile;
};

// The run that is killed: its every write of the ledger's temporary waits.
TEST(SlowDiskSavesChild, DISABLED_RenameDuringAHeldSave) {
    const char* dir = std::getenv(kKilledDuringSave);
    if (!dir) GTEST_SKIP() << "only as the child of SlowDiskSaves";
    const KilledDuringSave at{fs::path(dir)};
    test_support::slow_paths({}, {(at.support / ".transfer-state.json").string()});
    test_support::hold(test_support::kWrite);
    platform::ManualScheduler main;
    auto keeper = at.keeper(main);
    ASSERT_TRUE(keeper->isLoaded());
    keeper->setTitle("Renamed before the save", kFirst);
    ASSERT_TRUE(test_support::wait_until(
        [] { return test_support::slow_disk().waiting.load() > 0; }, seconds(60)));
    keeper->setTitle("Renamed during the save", kSecond);
    main.runPending();
    bv::testing::writeFile(fs::path(dir) / "renamed", "");
    // Killed here, the save still held.
    test_support::wait_until([] { return false; }, seconds(600));
}

TEST(SlowDiskSaves, AnEditMadeDuringASaveReachesTheNextStartThoughTheRunIsKilled) {
    TempDir dir;
    const KilledDuringSave at{fs::path(dir.path())};
    fs::create_directories(at.support);
    bv::RecordingLedger before;
    before.setTitle("First title", kFirst);
    before.setDefaultTitle("Call 2 March", kSecond);
    ASSERT_FALSE(before.save(at.ledgerPath));
    const std::string beforeText = read_whole_file(at.ledgerPath);

    const pid_t child = bv::testing::spawnChild("SlowDiskSavesChild.DISABLED_RenameDuringAHeldSave",
                                                kKilledDuringSave, dir.path());
    ASSERT_GT(child, 0);
    const bool renamed = test_support::wait_until(
        [&] { return fs::exists(fs::path(dir.path()) / "renamed"); }, seconds(120));
    // What a run cut at any moment from now on must not lose is in the journal: a kill gives it
    // no later chance to write.
    const bool kept =
        renamed && test_support::wait_until(
                       [&] { return at.journal()->read().records.size() == 2; }, seconds(30));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(renamed) << "the child did not rename during the save";
    EXPECT_TRUE(kept) << "the edits made while the save was held were not kept";
    EXPECT_TRUE(read_whole_file(at.ledgerPath) == beforeText) << "the held save was written";

    platform::ManualScheduler main;
    auto next = at.keeper(main);
    ASSERT_TRUE(next->isLoaded());
    EXPECT_EQ(next->ledger().displayTitle(kFirst), "Renamed before the save");
    EXPECT_EQ(next->ledger().displayTitle(kSecond), "Renamed during the save");
    const auto told = next->carriedOverNotice();
    ASSERT_TRUE(told);
    EXPECT_NE(told->find("2 titles"), std::string::npos) << *told;
    next->flush();
    EXPECT_EQ(bv::LedgerFile(at.ledgerPath).load().displayTitle(kSecond),
              "Renamed during the save");
    EXPECT_TRUE(test_support::wait_until([&] { return !fs::exists(at.journalFile); }, seconds(30)))
        << "the journal stayed once a save held its edits";
}

TEST(SlowDiskSaves, SettingsAreSavedOffTheWindowThreadNewestLast) {
    TempDir dir;
    const fs::path file = fs::path(dir.path()) / "settings.conf";
    {
        platform::FileSettingsStore store(file);
        WindowThread window;
        const milliseconds held = timed([&] {
            for (int volume = 1; volume <= 5; ++volume)
                ASSERT_FALSE(store.setDouble("volume", volume / 10.0));
            ASSERT_FALSE(store.setBool("deleteAfterSend", true));
        });
        EXPECT_EQ(calls_on_reactors.load(), 0);
        EXPECT_LT(held, milliseconds(kFsyncMs / 4));
        store.waitForSaves();
    }
    platform::FileSettingsStore again(file);
    EXPECT_EQ(again.doubleForKey("volume"), 0.5);
    EXPECT_EQ(again.boolForKey("deleteAfterSend"), true);
}

}  // namespace
