// vell-test-labels: unit threaded
// A quit while an export waits on its destination's disk (every fsync there held): the export
// goes on, and is made once the disk answers within the end's budget; past the budget the run
// ends with the status and the line that name it, and the next start says where it was going,
// with an unnamed temporary and with a named one (which the next start removes).
#include "app/store/library/export_places.h"
#include "app/store/library/recording_export.h"
#include "app/store/library/recording_exporter.h"
#include "app/tests/store/export_test_fixture.h"
#include "platform/system/end_of_run.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/slow_disk.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

namespace {
namespace fs = std::filesystem;
using bv::testing::itemAt;
using bv::testing::listing;
using test_support::read_whole_file;

class ExportAtTheEndOfARun : public bv::testing::ExportFolderTest {
  protected:
    ExportAtTheEndOfARun() : ExportFolderTest(std::string(3 * (1 << 20), 'p')) {}
    void SetUp() override {
        ExportFolderTest::SetUp();
        bv::testing::writeFile(out() / "weekly.m4a", "an older export");
        // The destination's disk holds every fsync until healed.
        test_support::slow_paths({}, {out().string() + "/"});
        test_support::hold(test_support::kFsync);
    }
    void TearDown() override { test_support::heal(); }

    bv::ExportPlaces places(bool unnamed) const {
        bv::ExportPlaces made;
        made.pendingRecord = record;
        made.unnamedTemporaries = unnamed;
        return made;
    }
    // Starts exporting the plain recording to weekly.m4a, and waits for its flush to wait.
    void startAndHold(bv::RecordingExporter& exporter) {
        ASSERT_TRUE(exporter.start(itemAt(plain()), out() / "weekly.m4a", {}));
        ASSERT_TRUE(test_support::wait_until([] { return test_support::slow_disk().waiting > 0; }));
    }

    const fs::path record = fs::path(dir.path()) / "pending-exports";
    platform::ManualScheduler main;
};

// The disk answers within the budget: the export is made, nothing is kept for the next start, and
// nothing is named to the end. An export the user cancelled before the quit is no loss either.
TEST_F(ExportAtTheEndOfARun, AnExportTheDiskLetsEndWithinTheBudgetIsMade) {
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        bv::RecordingExporter exporter(main, provider, {}, [&] { return places(unnamed); });
        startAndHold(exporter);
        exporter.keepForTheEnd();  // the quit: the windows go, the end's writes begin
        test_support::heal();
        exporter.finish();
        EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), read_whole_file(plain()));
        EXPECT_EQ(listing(out()), std::vector<std::string>{"weekly.m4a"});
        EXPECT_FALSE(fs::exists(record));
        test_support::hold(test_support::kFsync);
    }
    bv::testing::writeFile(out() / "weekly.m4a", "an older export");
    bv::RecordingExporter exporter(main, provider, {}, [&] { return places(true); });
    startAndHold(exporter);
    exporter.cancel();
    exporter.keepForTheEnd();
    test_support::heal();
    exporter.finish();
    EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "an older export");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(platform::EndOfRun::finish(0), 0);
}

// The disk holds the flush past the budget (in a child: the end's deadline ends the process):
// status 3 and the line naming the export; the next start says it was not made, the older file
// is as it was, and a named temporary goes.
TEST_F(ExportAtTheEndOfARun, AnExportCutByTheBudgetIsNamedAndToldAtTheNextStart) {
#if defined(__SANITIZE_THREAD__)
    // The child is forked while the key provider's thread runs, which the thread sanitizer's
    // runtime refuses; the release and address-sanitizer builds run it.
    GTEST_SKIP() << "a fork beside running threads is not supported under the thread sanitizer";
#endif
    const fs::path target = out() / "weekly.m4a";
    for (bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed temporary" : "named temporary");
        EXPECT_EXIT(
            {
                bv::RecordingExporter exporter(main, provider, {}, [&] { return places(unnamed); });
                startAndHold(exporter);
                platform::EndOfRun::begin(std::chrono::seconds(1));
                exporter.keepForTheEnd();
                exporter.finish();
                platform::EndOfRun::writesHandedOver(0);
                // Going, it waits for its worker, which the disk still holds: the deadline ends it.
                exporter.~RecordingExporter();
                std::_Exit(platform::EndOfRun::finish(0) == 0 ? 11 : 12);
            },
            ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten),
            "ended after 1 s of waiting for the disk; not written: the export to " +
                target.string() + "\n");
        EXPECT_EQ(read_whole_file(target), "an older export");

        // The next start.
        const bv::PendingExportsSweep swept =
            bv::sweepPendingExports(record, std::chrono::system_clock::now());
        EXPECT_EQ(swept.unmade, std::vector<fs::path>{target});
        EXPECT_EQ(swept.removed, unnamed ? 0u : 1u);
        EXPECT_EQ(listing(out()), std::vector<std::string>{"weekly.m4a"});
        EXPECT_FALSE(fs::exists(record));
    }
}

// The budget runs out before the export's worker got to it: the exporter's end cancels it, which
// is no cancel of the user's: named to the end and kept for the next start all the same.
TEST_F(ExportAtTheEndOfARun, AnExportCancelledAsTheRunEndsIsNamedAndKept) {
    const fs::path target = out() / "weekly.m4a";
    EXPECT_EXIT(
        {
            std::function<void()> job;  // the worker's, run when the test says
            auto exporter = std::make_unique<bv::RecordingExporter>(
                main, provider, [&](std::function<void()> handed) { job = std::move(handed); },
                [&] { return places(true); });
            if (!exporter->start(itemAt(plain()), target, {})) std::_Exit(10);
            exporter->keepForTheEnd();
            exporter.reset();  // as after finish() once the budget is spent
            job();
            std::_Exit(platform::EndOfRun::finish(0));
        },
        ::testing::ExitedWithCode(platform::EndOfRun::kStatusUnwritten),
        "ended without writing the export to " + target.string() + "\n");
    EXPECT_EQ(read_whole_file(target), "an older export");
    EXPECT_EQ(bv::sweepPendingExports(record, std::chrono::system_clock::now()).unmade,
              std::vector<fs::path>{target});
}

}  // namespace
