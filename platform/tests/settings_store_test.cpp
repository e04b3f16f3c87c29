// vell-test-labels: unit threaded
#include "platform/files/settings_store.h"

#include "platform/files/edit_journal.h"
#include "platform/system/end_of_run.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/special_files.h"
#include "test_support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>

namespace {
namespace fs = std::filesystem;
using test_support::read_whole_file;
using test_support::TempDir;

// Dates `journal` as written on 5 March 2025 at 14:05 (local time), which the notice of its
// changes says: the run that wrote it, whichever it was.
const char* const kJournalDated = "on 2025-03-05 14:05";
void dateJournal(const fs::path& journal) {
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 5;
    local.tm_isdst = -1;
    const auto at = std::chrono::system_clock::from_time_t(std::mktime(&local));
    fs::last_write_time(journal, std::chrono::file_clock::from_sys(at));
}

std::vector<fs::path> setAsideFiles(const TempDir& dir) {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().find(".unreadable-") != std::string::npos)
            out.push_back(e.path());
    return out;
}

TEST(FileSettingsStore, ValuesSurviveAReloadWithAwkwardText) {
    TempDir tmp;
    const std::string awkward = "a=b\\c\nline two\r";
    {
        platform::FileSettingsStore store(tmp.file("settings.conf"));
        EXPECT_FALSE(store.stringForKey("missing"));
        ASSERT_FALSE(store.setString("weird=key\n", awkward));
        ASSERT_FALSE(store.setBool("flag", true));
        ASSERT_FALSE(store.setDouble("volume", 0.35));
        ASSERT_FALSE(store.setString("gone", "x"));
        ASSERT_FALSE(store.remove("gone"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("settings.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    platform::FileSettingsStore again(tmp.file("settings.conf"));
    EXPECT_EQ(again.stringForKey("weird=key\n"), awkward);
    EXPECT_EQ(again.boolForKey("flag"), true);
    EXPECT_EQ(again.doubleForKey("volume"), 0.35);
    EXPECT_FALSE(again.stringForKey("gone"));
}

TEST(FileSettingsStore, TypedReadsOfForeignText) {
    platform::FakeSettingsStore store;
    ASSERT_FALSE(store.setString("b", "yes"));
    EXPECT_FALSE(store.boolForKey("b"));
    // Not a number as a setter writes one: a playback volume of NaN would play NaN samples.
    for (const char* text : {"1,5", "nan", "-NaN", "inf", "-infinity", "1e999", " 1", "0x1p3"}) {
        ASSERT_FALSE(store.setString("d", text));
        EXPECT_FALSE(store.doubleForKey("d")) << text;
    }
    ASSERT_FALSE(store.setString("d", "-1.5e2"));
    EXPECT_EQ(store.doubleForKey("d"), -150.0);
    EXPECT_FALSE(store.boolForKey("absent"));
    EXPECT_TRUE(store.setDouble("d", std::numeric_limits<double>::infinity()));
}

TEST(FileSettingsStore, UnparsableFileIsSetAsideWhenLoaded) {
    TempDir tmp;
    const std::string garbage = "this line has no equals sign\n";
    std::ofstream(tmp.file("settings.conf")) << garbage;
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    EXPECT_FALSE(store.stringForKey("this line has no equals sign"));
    // Kept aside at once, so the user can be told where.
    auto aside = setAsideFiles(tmp);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(store.setAsideFile(), aside[0]);
    EXPECT_EQ(read_whole_file(aside[0]), garbage);

    ASSERT_FALSE(store.setString("k", "v"));
    store.waitForSaves();
    EXPECT_EQ(setAsideFiles(tmp).size(), 1u);
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=v\n");
    EXPECT_FALSE(platform::FileSettingsStore(tmp.file("settings.conf")).setAsideFile());
}

// What the store would set aside as unreadable at the next start is never written.
TEST(FileSettingsStore, TextsItWouldNotReadBackAreRefusedNotWritten) {
    TempDir tmp;
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    ASSERT_FALSE(store.setString("k", "kept"));
    const std::string big(platform::kMaxSettingsTextBytes + 1, 'x');
    EXPECT_EQ(store.setString("k", big), std::errc::value_too_large);
    EXPECT_EQ(store.setString(big, "v"), std::errc::value_too_large);
    const std::string nul("Desk\0top", 8), latin1 = "Caf\xe9";
    EXPECT_EQ(store.setString("k", nul), std::errc::illegal_byte_sequence);
    EXPECT_EQ(store.setString("k", latin1), std::errc::illegal_byte_sequence);
    EXPECT_EQ(store.setString(latin1, "v"), std::errc::illegal_byte_sequence);
    EXPECT_EQ(store.stringForKey("k"), "kept");
    store.waitForSaves();
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=kept\n");
}

TEST(FileSettingsStore, FileThatCannotBeReadIsNeverOverwritten) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
    TempDir tmp;
    std::ofstream(tmp.file("settings.conf")) << "k=original\n";
    fs::permissions(tmp.file("settings.conf"), fs::perms::none);
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    EXPECT_TRUE(store.setString("k", "new"));  // reported, not written
    EXPECT_EQ(store.stringForKey("k"), "new");
    fs::permissions(tmp.file("settings.conf"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=original\n");
    EXPECT_TRUE(setAsideFiles(tmp).empty());
}

// A FIFO where the settings belong once held the start for good (no window, SIGTERM ignored). A
// FIFO, socket or device is refused without waiting, set aside as a damaged file would be (so
// the user is told), and the store then keeps a file of its own.
TEST(FileSettingsStore, SpecialFileInItsPlaceIsSetAsideAtOnce) {
    using test_support::SpecialFile;
    for (SpecialFile kind :
         {SpecialFile::fifo, SpecialFile::socket, SpecialFile::device, SpecialFile::link_to_fifo}) {
        SCOPED_TRACE(test_support::special_file_name(kind));
        TempDir tmp;
        const std::string file = tmp.file("settings.conf");
        ASSERT_TRUE(test_support::make_special_file(kind, file));
        std::unique_ptr<platform::FileSettingsStore> store;
        EXPECT_TRUE(test_support::returns_within(
            [&] { store = std::make_unique<platform::FileSettingsStore>(file); },
            test_support::fifos_of(kind, file)));
        auto aside = setAsideFiles(tmp);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(store->setAsideFile(), aside[0]);
        EXPECT_NE(fs::symlink_status(aside[0]).type(), fs::file_type::regular);
        ASSERT_FALSE(store->setString("k", "v"));
        store->waitForSaves();
        EXPECT_EQ(read_whole_file(file), "k=v\n");
    }
}

TEST(FileSettingsStore, PathThatCannotBeReadAsAFileIsLeftAlone) {
    TempDir tmp;
    fs::create_directory(tmp.file("settings.conf"));  // open works, read fails, even for root
    std::ofstream(tmp.file("settings.conf/inside")) << "keep";
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    EXPECT_TRUE(store.setString("k", "v"));
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf/inside")), "keep");
    EXPECT_TRUE(setAsideFiles(tmp).empty());
}

// A store whose failures are told as the window hears them: on the main thread.
struct Told {
    platform::ManualScheduler main;
    std::vector<std::string> texts;

    void attach(platform::SettingsStore& store) {
        store.whenSaveFails(main, [this](const std::string& text) { texts.push_back(text); });
    }
    void settle(platform::SettingsStore& store) {
        store.waitForSaves();
        main.runPending();
    }
};

// What stands in the way of a write, put there after the store was made (so the file is not
// merely unreadable at the start), and taken away again.
struct Obstacle {
    const char* name;
    std::string reason;                              // the words told after the path
    std::function<void(const fs::path&)> put, take;  // given the configuration folder
};

// Each obstacle: the write that fails is told once in the user's words, the change stays in
// memory, the next change after the obstacle goes writes it, and a later failure is news again.
TEST(FileSettingsStore, AFailedWriteIsToldOnceKeptAndWrittenByALaterChange) {
    const std::vector<Obstacle> obstacles = {
        {"a folder in the file's place", "is a directory",
         [](const fs::path& folder) {
             fs::remove(folder / "settings.conf");
             fs::create_directory(folder / "settings.conf");
         },
         [](const fs::path& folder) { fs::remove(folder / "settings.conf"); }},
        {"the configuration folder a file", "not a directory",
         [](const fs::path& folder) {
             fs::remove_all(folder);
             std::ofstream(folder) << "not a folder";
         },
         [](const fs::path& folder) { fs::remove(folder); }},
        {"the configuration folder a symlink loop", "too many levels of symbolic links",
         [](const fs::path& folder) {
             fs::remove_all(folder);
             fs::create_symlink(folder.filename(), folder);
         },
         [](const fs::path& folder) { fs::remove(folder); }},
        {"a folder the user may not write", "permission denied",
         [](const fs::path& folder) {
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
         },
         [](const fs::path& folder) { fs::permissions(folder, fs::perms::owner_all); }},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.name);
        if (obstacle.reason == "permission denied" && ::geteuid() == 0) continue;  // root writes
        TempDir tmp;
        const fs::path folder = tmp.file("config"), file = folder / "settings.conf";
        fs::create_directory(folder);
        platform::FileSettingsStore store(file);
        Told told;
        told.attach(store);
        obstacle.put(folder);

        EXPECT_FALSE(store.setBool("BrindlecastDeleteAfterSend", true));
        told.settle(store);
        ASSERT_EQ(told.texts.size(), 1u);
        EXPECT_EQ(told.texts[0], "Your settings can't be saved: " + file.string() + ": " +
                                     obstacle.reason + ". Changes apply until you quit.");
        EXPECT_EQ(store.boolForKey("BrindlecastDeleteAfterSend"), true);
        EXPECT_FALSE(store.setString("BrindlecastDeviceName", "Desk"));
        told.settle(store);
        EXPECT_EQ(told.texts.size(), 1u) << "told again";

        obstacle.take(folder);
        EXPECT_FALSE(store.setString("BrindlecastDeviceName", "Desk 2"));
        told.settle(store);
        EXPECT_EQ(read_whole_file(file),
                  "BrindlecastDeleteAfterSend=true\nBrindlecastDeviceName=Desk 2\n");
        obstacle.put(folder);
        EXPECT_FALSE(store.remove("BrindlecastDeviceName"));
        told.settle(store);
        EXPECT_EQ(told.texts.size(), 2u) << "a later failure not told";
        obstacle.take(folder);
    }
}

// A change that failed is written at the end of the run once the disk lets it.
TEST(FileSettingsStore, TheEndOfTheRunWritesWhatFailedBefore) {
    TempDir tmp;
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    fs::create_directory(tmp.file("settings.conf"));
    ASSERT_FALSE(store.setString("k", "kept"));
    store.waitForSaves();
    fs::remove(tmp.file("settings.conf"));
    store.finishSaves();
    EXPECT_EQ(read_whole_file(tmp.file("settings.conf")), "k=kept\n");
}

// A file that is there but cannot be read: told at once, never written, the changes kept in
// memory for the run.
TEST(FileSettingsStore, AFileThatCannotBeReadIsToldAndLeftAlone) {
    const std::vector<Obstacle> obstacles = {
        {"a folder in its place",
         "is a directory",
         [](const fs::path& file) { fs::create_directory(file); },
         {}},
        {"a symlink loop",
         "too many levels of symbolic links",
         [](const fs::path& file) { fs::create_symlink(file.filename(), file); },
         {}},
        {"a file the user may not read",
         "permission denied",
         [](const fs::path& file) {
             std::ofstream(file) << "k=original\n";
             fs::permissions(file, fs::perms::none);
         },
         {}},
    };
    for (const Obstacle& obstacle : obstacles) {
        SCOPED_TRACE(obstacle.name);
        if (obstacle.reason == "permission denied" && ::geteuid() == 0) continue;  // root reads
        TempDir tmp;
        const fs::path file = tmp.file("settings.conf");
        obstacle.put(file);
        platform::FileSettingsStore store(file);
        Told told;
        told.attach(store);
        told.settle(store);
        ASSERT_EQ(told.texts.size(), 1u);
        EXPECT_EQ(told.texts[0], "Your settings can't be read: " + file.string() + ": " +
                                     obstacle.reason + ". Changes apply until you quit.");
        EXPECT_TRUE(store.setBool("flag", true));
        EXPECT_EQ(store.boolForKey("flag"), true);
        told.settle(store);
        EXPECT_EQ(told.texts.size(), 1u) << "told again";
        struct stat st {};
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size != 11) << "overwritten";
        EXPECT_TRUE(setAsideFiles(tmp).empty());
    }
}

// A change the store refuses is told too: no caller's error goes unseen.
TEST(FileSettingsStore, ARefusedChangeIsTold) {
    TempDir tmp;
    platform::FileSettingsStore store(tmp.file("settings.conf"));
    Told told;
    told.attach(store);
    EXPECT_EQ(store.setString("k", "Caf\xe9"), std::errc::illegal_byte_sequence);
    told.settle(store);
    ASSERT_EQ(told.texts.size(), 1u);
    EXPECT_EQ(
        told.texts[0].rfind("A setting can't be saved in " + tmp.file("settings.conf") + ": ", 0),
        0u)
        << told.texts[0];
}

// What the end of a run cannot write is named, and the run ends with the status that says so
// (in a child: the status is the process's). So are changes to settings that could not be read.
TEST(FileSettingsStoreDeathTest, WhatTheEndCannotWriteIsNamed) {
    EXPECT_EXIT(
        {
            TempDir tmp;
            fs::create_directory(tmp.file("settings.conf"));
            platform::FileSettingsStore store(tmp.file("settings.conf"));
            (void)store.setString("k", "lost");
            store.finishSaves();
            std::_Exit(platform::EndOfRun::finish(0));
        },
        ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten),
        "ended without writing the settings \\(.*/settings.conf\\): Is a directory");
    EXPECT_EXIT(
        {
            TempDir tmp;
            platform::FileSettingsStore store(tmp.file("settings.conf"));
            fs::create_directory(tmp.file("settings.conf"));
            (void)store.setString("k", "lost");
            store.finishSaves();
            std::_Exit(platform::EndOfRun::finish(0));
        },
        ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten),
        "ended without writing the settings \\(.*/settings.conf\\): Is a directory");
}

constexpr const char* kFullDiskChild = "BV_SETTINGS_FULL_DISK_CHILD";

// Inside a private mount namespace: the configuration folder on a small tmpfs that is full.
TEST(SettingsFullDiskChild, DISABLED_WrittenWhenSpaceReturns) {
    if (!std::getenv(kFullDiskChild)) GTEST_SKIP() << "only as the child of the full-disk test";
    TempDir tmp;
    const fs::path folder = tmp.file("config"), file = folder / "settings.conf";
    fs::create_directory(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    {
        std::ofstream filler(folder / "filler");
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) {
        }
    }
    platform::FileSettingsStore store(file);
    Told told;
    told.attach(store);
    ASSERT_FALSE(store.setString("BrindlecastDeviceName", "Desk"));
    told.settle(store);
    ASSERT_EQ(told.texts.size(), 1u);
    EXPECT_EQ(told.texts[0], "Your settings can't be saved: " + file.string() +
                                 ": no space left on device. Changes apply until you quit.");
    // Watched, not written to again while nothing was freed.
    told.main.advance(platform::KeptSaves::kSpaceCheck);
    told.settle(store);
    EXPECT_FALSE(fs::exists(file));
    // Space returns: written without another change.
    fs::remove(folder / "filler");
    told.main.advance(platform::KeptSaves::kSpaceCheck);
    told.settle(store);
    EXPECT_EQ(read_whole_file(file), "BrindlecastDeviceName=Desk\n");
    EXPECT_EQ(told.texts.size(), 1u);
    ::umount(folder.c_str());
}

TEST(FileSettingsStore, AFullDiskIsToldAndTheChangeWrittenWhenSpaceReturns) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "-r",
                                     "-m",
                                     std::string(self, n),
                                     "--gtest_filter=SettingsFullDiskChild.*",
                                     "--gtest_also_run_disabled_tests",
                                     "--gtest_color=no"};
    ::setenv(kFullDiskChild, "1", 1);
    std::string out;
    const int status = test_support::run_program(argv, "", out);
    ::unsetenv(kFullDiskChild);
    if (out.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << out;
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The changes a run could not write, kept for the next start: the settings file's folder and the
// journal's two folders (the runtime folder's and the state folder's).
struct KeptPlaces {
    TempDir tmp;
    fs::path file = tmp.file("config/settings.conf");
    fs::path run = tmp.file("run/app"), state = tmp.file("state/app");
    fs::path journalFile = run / "settings.journal";

    KeptPlaces() { fs::create_directory(file.parent_path()); }
    platform::EditJournal journal() const {
        return platform::EditJournal("settings", {run, state});
    }
    // A run, in a child (the end's status is the process's), whose store loads the file, then
    // cannot write it (a folder in its place while `change` runs and the run ends): the end names
    // `endLine`. The file as it was is put back after.
    void endWithChangesUnwritten(const std::function<void(platform::SettingsStore&)>& change,
                                 const std::function<void()>& beforeTheEnd,
                                 const std::string& endLine) const {
        const fs::path old = tmp.file("old");
        EXPECT_EXIT(
            {
                platform::FileSettingsStore store(file, journal());
                if (fs::exists(file)) fs::rename(file, old);
                fs::create_directory(file);
                change(store);
                beforeTheEnd();
                store.finishSaves();
                std::_Exit(platform::EndOfRun::finish(0));
            },
            ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten), endLine);
        fs::remove(file);
        if (fs::exists(old)) fs::rename(old, file);
    }
};

// Kept at an end that could not write them; applied at the next start over what the file holds,
// which is told once; the journal stays while the write of them fails, and goes with the first
// that succeeds.
TEST(FileSettingsStore, ChangesTheEndCouldNotWriteAreAppliedAtTheNextStart) {
    KeptPlaces at;
    std::ofstream(at.file) << "a=1\nb=2\ngone=x\n";
    at.endWithChangesUnwritten(
        [](platform::SettingsStore& store) {
            (void)store.setString("a", "new");
            (void)store.remove("gone");
            (void)store.setString("c", "3");
        },
        [] {},
        "ended without writing the settings \\(.*/settings.conf\\): Is a directory; its "
        "changes are kept in .*/run/app/settings.journal for the next start");
    ASSERT_TRUE(fs::exists(at.journalFile));
    ASSERT_EQ(read_whole_file(at.file), "a=1\nb=2\ngone=x\n");
    const std::string carried = "Changes to your settings that the app could not save " +
                                std::string(kJournalDated) + " were kept in " +
                                at.journalFile.string() + " and are applied now (3 settings).";

    // The next start cannot write either (the configuration folder is a file): applied in
    // memory, told, and the journal kept.
    const fs::path folderAside = at.tmp.file("config-aside");
    fs::rename(at.file.parent_path(), folderAside);
    std::ofstream(at.file.parent_path()) << "not a folder";
    dateJournal(at.journalFile);
    {
        platform::FileSettingsStore store(at.file, at.journal());
        Told told;
        told.attach(store);
        told.settle(store);
        EXPECT_EQ(store.stringForKey("a"), "new");
        EXPECT_EQ(store.stringForKey("c"), "3");
        EXPECT_FALSE(store.stringForKey("gone"));
        ASSERT_EQ(told.texts.size(), 2u);
        EXPECT_EQ(told.texts[0], carried);
        EXPECT_EQ(told.texts[1].rfind("Your settings can't be saved: ", 0), 0u) << told.texts[1];
    }
    EXPECT_TRUE(fs::exists(at.journalFile)) << "removed before a write of its changes";

    fs::remove(at.file.parent_path());
    fs::rename(folderAside, at.file.parent_path());
    dateJournal(at.journalFile);
    {
        platform::FileSettingsStore store(at.file, at.journal());
        Told told;
        told.attach(store);
        told.settle(store);
        EXPECT_EQ(told.texts, std::vector<std::string>{carried});
        EXPECT_EQ(read_whole_file(at.file), "a=new\nb=2\nc=3\n");
        EXPECT_FALSE(fs::exists(at.journalFile));
    }
    platform::FileSettingsStore again(at.file, at.journal());
    Told told;
    told.attach(again);
    told.settle(again);
    EXPECT_TRUE(told.texts.empty());
    EXPECT_EQ(again.stringForKey("a"), "new");
}

// Kept as soon as a write fails, before the end and any wait of its own or of another file's:
// a run cut short after the user was told (a kill) keeps the change. The journal follows later
// changes, and goes once a write holds them.
TEST(FileSettingsStore, AFailedChangeIsKeptAtOnceUntilAWriteHoldsIt) {
    using Records = std::vector<platform::EditJournal::Record>;
    KeptPlaces at;
    platform::FileSettingsStore store(at.file, at.journal());
    fs::create_directory(at.file);
    Told told;
    told.attach(store);
    (void)store.setString("a", "new");
    told.settle(store);
    ASSERT_EQ(told.texts.size(), 1u);
    // Kept, it outlives the run: the words say so, not that it lasts until the quit.
    EXPECT_EQ(told.texts[0], "Your settings can't be saved: " + at.file.string() +
                                 ": is a directory. Changes apply now and are kept in " +
                                 at.journalFile.string() + " to be applied at the next start.");
    EXPECT_EQ(at.journal().read().records, (Records{{"set", "a", "new"}}));
    (void)store.remove("a");
    (void)store.setString("b", "later");
    store.waitForSaves();
    EXPECT_EQ(at.journal().read().records, (Records{{"set", "b", "later"}}));
    fs::remove(at.file);
    (void)store.setString("c", "1");
    store.waitForSaves();
    EXPECT_EQ(read_whole_file(at.file), "b=later\nc=1\n");
    EXPECT_FALSE(fs::exists(at.journalFile));
}

// Where no folder took the journal, a marker tells the next start; a journal it cannot read is
// set aside and told. The marker goes once the next start has written the file.
TEST(FileSettingsStore, WhatCouldNotBeKeptIsToldAtTheNextStart) {
    KeptPlaces at;
    // Neither folder takes the journal, from the first failed write on.
    at.endWithChangesUnwritten(
        [&at](platform::SettingsStore& store) {
            fs::create_directories(at.journalFile);  // the runtime folder refuses the journal
            fs::create_directories(at.state.parent_path());
            std::ofstream(at.state) << "a file where the state folder belongs";
            (void)store.setBool("flag", true);
        },
        [] {}, "ended without writing the settings \\(.*/settings.conf\\): Is a directory\n");
    ASSERT_TRUE(fs::exists(at.run / "settings.journal-lost"));
    fs::remove(at.journalFile);
    fs::remove(at.state);
    fs::create_directories(at.state);
    std::ofstream(at.state / "settings.journal") << "damaged";

    platform::FileSettingsStore store(at.file, at.journal());
    Told told;
    told.attach(store);
    told.settle(store);
    EXPECT_FALSE(store.stringForKey("flag"));
    std::vector<fs::path> setAside;
    for (auto& entry : fs::directory_iterator(at.state)) setAside.push_back(entry.path());
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_NE(setAside[0].filename().string().find("settings.journal.unreadable-"),
              std::string::npos);
    EXPECT_EQ(told.texts,
              std::vector<std::string>{
                  "Some changes to your settings made before the app last ended could not be "
                  "kept: there was no space to save them (changes to 1 setting). Check your "
                  "settings. Changes to your settings kept when the app last ended could not be "
                  "read; the file was kept as " +
                  setAside[0].string() + "."});
    EXPECT_FALSE(fs::exists(at.run / "settings.journal-lost"));
    EXPECT_TRUE(fs::exists(at.file));
}

// A store that could not read its file writes nothing, the journal included: the changes kept
// there wait for a run that can write the file they belong to.
TEST(FileSettingsStore, AStoreThatCouldNotReadItsFileLeavesTheJournalAlone) {
    KeptPlaces at;
    std::ofstream(at.file) << "k=on\n";
    at.endWithChangesUnwritten(
        [](platform::SettingsStore& store) { (void)store.setString("k", "off"); }, [] {},
        "its changes are kept in");
    const std::string kept = read_whole_file(at.journalFile);
    const fs::path moved = at.tmp.file("settings.conf.moved");
    fs::rename(at.file, moved);
    fs::create_directory(at.file);
    dateJournal(at.journalFile);
    {
        platform::FileSettingsStore store(at.file, at.journal());
        Told told;
        told.attach(store);
        told.settle(store);
        EXPECT_FALSE(store.stringForKey("k"));
        // What the journal holds is said, as waiting for the file.
        EXPECT_EQ(told.texts, std::vector<std::string>{
                                  "Your settings can't be read: " + at.file.string() +
                                  ": is a directory. Changes apply until you quit. Changes to "
                                  "your settings that the app could not save " +
                                  kJournalDated + " are kept in " + at.journalFile.string() +
                                  " and will be applied once the file can be read (1 setting)."});
        (void)store.setString("k", "other");
        store.waitForSaves();
    }
    EXPECT_EQ(read_whole_file(at.journalFile), kept);
    fs::remove(at.file);
    fs::rename(moved, at.file);
    platform::FileSettingsStore store(at.file, at.journal());
    store.waitForSaves();
    EXPECT_EQ(store.stringForKey("k"), "off");
    EXPECT_FALSE(fs::exists(at.journalFile));
}

}  // namespace
