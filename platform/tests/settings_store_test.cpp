// vell-test-labels: unit threaded
#include "platform/settings_store.h"

#include "p2p/tests/support/test_support.h"
#include "platform/end_of_run.h"
#include "platform/manual_scheduler.h"
#include "test_support/special_files.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

namespace {
namespace fs = std::filesystem;
using libvell::testing::read_whole_file;
using libvell::testing::TempDir;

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
    const int status = libvell::testing::run_program(argv, "", out);
    ::unsetenv(kFullDiskChild);
    if (out.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << out;
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
