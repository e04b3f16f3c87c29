// vell-test-labels: unit threaded
// A save of the ledger that fails keeps the change asked for: the user is told once, and the
// newest state is written by a later save, or at the end of the run.
#include "app/store/ledger/ledger_saves.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system/end_of_run.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"

namespace bv {
namespace {
namespace fs = std::filesystem;

RecordingLedger titledLedger(const std::string& title) {
    RecordingLedger ledger;
    ledger.setTitle(title, "combined-call-1.bcrecording");
    return ledger;
}

std::shared_ptr<LiveLedger> titled(const std::string& title) {
    return std::make_shared<LiveLedger>(titledLedger(title));
}

std::optional<std::string> titleOnDisk(const fs::path& file) {
    LedgerFile reader(file);
    RecordingLedger ledger = reader.load();
    auto entry = ledger.recordings.find("combined-call-1.bcrecording");
    if (entry == ledger.recordings.end()) return std::nullopt;
    return entry->second.title;
}

// The ledger's folder is missing until the test makes it: every save fails until then.
struct Rig {
    test_support::TempDir dir;
    fs::path folder = fs::path(dir.path()) / "support";
    fs::path file = folder / "transfer-state.json";
    platform::ManualScheduler main;
    std::vector<std::string> told;
    LedgerSaves saves{std::make_shared<LedgerFile>(file), main};

    Rig() {
        saves.whenSaveFails([this](const std::string& text) { told.push_back(text); });
    }
    void settle() {
        saves.flush();
        main.runPending();
    }
};

TEST(LedgerSavesTest, AFailedSaveIsToldOnceAndItsChangeWrittenByALaterSave) {
    Rig rig;
    rig.saves.save(titled("First"));
    rig.settle();
    ASSERT_EQ(rig.told.size(), 1u);
    EXPECT_EQ(rig.told[0], "Changes to your recordings could not be saved in " +
                               rig.folder.string() +
                               " (No such file or directory). Saving them is tried again with "
                               "the next change and at quit.");
    EXPECT_TRUE(rig.saves.failing());
    rig.saves.save(titled("Second"));
    rig.settle();
    EXPECT_EQ(rig.told.size(), 1u) << "told again";

    fs::create_directory(rig.folder);
    rig.saves.save(titled("Third"));
    rig.settle();
    EXPECT_FALSE(rig.saves.failing());
    EXPECT_EQ(titleOnDisk(rig.file), "Third");
    // A later failure is news again.
    fs::remove_all(rig.folder);
    rig.saves.save(titled("Fourth"));
    rig.settle();
    EXPECT_EQ(rig.told.size(), 2u);
}

// A ledger that could not be read is never written over, and its saves tell nothing of their
// own: the notice at start said why, and nothing here is the disk's fault.
TEST(LedgerSavesTest, AnUnreadLedgerIsNotToldAsAFailedSave) {
    Rig rig;
    fs::create_directories(rig.file);
    auto file = std::make_shared<LedgerFile>(rig.file);
    file->load();
    ASSERT_EQ(file->state(), LedgerFile::State::unreadable);
    LedgerSaves saves(file, rig.main);
    std::vector<std::string> told;
    saves.whenSaveFails([&](const std::string& text) { told.push_back(text); });
    saves.save(titled("Mine"));
    saves.flush();
    rig.main.runPending();
    EXPECT_TRUE(saves.failing());
    EXPECT_TRUE(told.empty()) << told.front();
    EXPECT_TRUE(fs::is_directory(rig.file));
}

// A save whose text would pass the largest read is refused before it writes anything (not even
// a temporary, which for a large ledger would be a gigabyte): the last ledger saved stays in
// place, readable, and the user is told. So for a ledger too large at its first save and for
// one whose last save fitted and which grew since.
TEST(LedgerSavesTest, ALedgerTooLargeToReadBackIsNeverWritten) {
    constexpr uint64_t cap = 4096;
    auto grow = [&](RecordingLedger& ledger) {
        for (int i = 0; i < 100; ++i)
            ledger.setDefaultTitle("Recording " + std::to_string(i), "call-" + std::to_string(i));
        ASSERT_GT(ledger.encode()->size(), cap);
    };
    for (const bool grewSince : {false, true}) {
        SCOPED_TRACE(grewSince ? "grew since its last save" : "too large at its first save");
        Rig rig;
        fs::create_directory(rig.folder);
        LedgerSaves saves(std::make_shared<LedgerFile>(rig.file, cap), rig.main);
        std::vector<std::string> told;
        saves.whenSaveFails([&](const std::string& text) { told.push_back(text); });
        auto liveLedger = titled("Small");
        saves.save(liveLedger);
        saves.flush();
        rig.main.runPending();
        ASSERT_FALSE(saves.failing());

        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, rig.folder.c_str(), IN_CREATE | IN_MODIFY), 0);
        if (grewSince) {
            auto edit = liveLedger->edit();
            for (int i = 0; i < 100; ++i)
                edit.setDefaultTitle("Recording " + std::to_string(i), "call-" + std::to_string(i));
            ASSERT_GT(liveLedger->value().encode()->size(), cap);
        }
        if (grewSince) {
            saves.save(liveLedger);
        } else {
            RecordingLedger large = titledLedger("Large");
            grow(large);
            saves.save(std::make_shared<LiveLedger>(std::move(large)));
        }
        saves.flush();
        rig.main.runPending();
        char events[4096];
        const ssize_t seen = ::read(watch, events, sizeof events);
        ::close(watch);
        EXPECT_LT(seen, 0) << "a file was written in the ledger's folder";
        EXPECT_TRUE(saves.failing());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0],
                  "Changes to your recordings could not be saved: the delivery ledger in " +
                      rig.folder.string() +
                      " would grow larger than this app can read back, so the one saved "
                      "last is kept. The changes apply until you quit; removing recordings "
                      "makes room for them.");
        LedgerFile reader(rig.file, cap);
        EXPECT_EQ(reader.load().recordings.at("combined-call-1.bcrecording").title, "Small");
        EXPECT_EQ(reader.state(), LedgerFile::State::loaded);
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(rig.folder)) ++files;
        EXPECT_EQ(files, 1u) << "a temporary was left";
    }
}

TEST(LedgerSavesTest, TheEndOfTheRunWritesWhatFailedBefore) {
    Rig rig;
    rig.saves.save(titled("Kept"));
    rig.settle();
    ASSERT_TRUE(rig.saves.failing());
    fs::create_directory(rig.folder);  // the disk answers again, and nothing changes meanwhile
    rig.saves.finish();
    EXPECT_EQ(titleOnDisk(rig.file), "Kept");
}

TEST(LedgerSavesTest, FullDiskTextSaysWhereAndWhen) {
    EXPECT_EQ(LedgerSaves::failureText("/home/a/.local/share/x",
                                       std::make_error_code(std::errc::no_space_on_device)),
              "Changes to your recordings could not be saved: the disk holding "
              "/home/a/.local/share/x is full. They will be saved when there is enough free "
              "space.");
}

// What cannot be written even at the end is named with the reason, and the run ends with the
// status that says so (in a child: the status is the process's).
TEST(LedgerSavesDeathTest, WhatTheEndCannotWriteIsNamed) {
    struct Case {
        bool folder;
        uint64_t cap;
        const char* line;
    };
    const Case cases[] = {
        {false, kMaxLedgerFileBytes,
         "ended without writing the delivery ledger \\(.*/support/transfer-state.json\\): No "
         "such file or directory"},
        {true, 64,
         "ended without writing the delivery ledger \\(.*/support/transfer-state.json\\): its "
         "text would grow larger than this app can read back, so the one saved last is kept"},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(
            {
                Rig rig;
                if (c.folder) fs::create_directory(rig.folder);
                LedgerSaves saves(std::make_shared<LedgerFile>(rig.file, c.cap), rig.main);
                saves.save(titled("Lost"));
                saves.finish();
                std::_Exit(platform::EndOfRun::finish(0));
            },
            ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten), c.line);
}

}  // namespace
}  // namespace bv
