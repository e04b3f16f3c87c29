// vell-test-labels: unit threaded
// The exporter runs an export on a worker and tells its end on the main thread: done, failed
// or cancelled, and in no case a temporary left beside the target.
#include "app/store/library/recording_exporter.h"

#include "app/store/container/recording_container_error.h"
#include "app/store/internet_date.h"
#include "app/store/library/recording_export.h"
#include "app/tests/store/export_test_fixture.h"
#include "app/tests/store/store_test_support.h"
#include "platform/keyring/secret_store.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/files.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

namespace {
namespace fs = std::filesystem;
using bv::testing::itemAt;
using bv::testing::listing;
using bv::testing::writeFile;
using test_support::read_whole_file;

// What one export told the main thread.
struct Told {
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::optional<std::string>> ends;
};

class RecordingExporterTest : public bv::testing::ExportFolderTest {
  protected:
    RecordingExporterTest() : ExportFolderTest(std::string(2 * (1 << 20) + 5, 'p')) {}  // 3 pieces
    void SetUp() override {
        ExportFolderTest::SetUp();
        writeFile(out() / "weekly.m4a", "an older export");
    }

    bv::RecordingExporter::Callbacks telling(Told& told) {
        return {[&told](uint64_t written, uint64_t total) {
                    told.progress.emplace_back(written, total);
                },
                [&told](const std::optional<std::string>& error) { told.ends.push_back(error); }};
    }
    // Runs the worker's job held so far, here, then what it handed to the main thread.
    void runWorker() {
        ASSERT_EQ(jobs.size(), 1u);
        auto job = std::move(jobs.front());
        jobs.pop_front();
        job();
        main.runPending();
    }

    platform::ManualScheduler main;
    std::deque<std::function<void()>> jobs;  // handed to a worker, held until the test runs them
    bv::RecordingExporter exporter{
        main, provider, [this](std::function<void()> job) { jobs.push_back(std::move(job)); }};
};

TEST_F(RecordingExporterTest, AnExportEndsOnTheMainThreadWithItsProgressAndOneAtATime) {
    Told told;
    ASSERT_TRUE(exporter.start(itemAt(plain()), out() / "copy.wav", telling(told)));
    EXPECT_TRUE(exporter.isRunning());
    Told refused;
    EXPECT_FALSE(exporter.start(itemAt(sealed()), out() / "other.m4a", telling(refused)));
    EXPECT_EQ(jobs.size(), 1u);  // nothing started for the second ask
    main.runPending();
    EXPECT_TRUE(told.ends.empty());  // nothing is told before the worker ran

    runWorker();
    EXPECT_FALSE(exporter.isRunning());
    ASSERT_EQ(told.ends.size(), 1u);
    EXPECT_EQ(told.ends[0], std::nullopt);
    ASSERT_FALSE(told.progress.empty());
    const uint64_t size = fs::file_size(plain());
    EXPECT_EQ(told.progress.back(), std::make_pair(size, size));
    EXPECT_EQ(read_whole_file(out() / "copy.wav"), read_whole_file(plain()));
    EXPECT_TRUE(refused.ends.empty());

    // Once one has ended the next may start: a sealed one, decrypted, over an earlier file.
    Told sealedTold;
    ASSERT_TRUE(exporter.start(itemAt(sealed()), out() / "weekly.m4a", telling(sealedTold)));
    runWorker();
    EXPECT_EQ(sealedTold.ends, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "audio:sealed bytes");
    EXPECT_EQ(listing(out()), (std::vector<std::string>{"copy.wav", "weekly.m4a"}));
}

// A failure and a cancel say why, leave no temporary, and leave an earlier file as it was; an
// exporter that went, or whose end of run came, tells nothing afterwards.
TEST_F(RecordingExporterTest, AFailedOrCancelledExportSaysWhyAndLeavesNoTemporary) {
    struct Case {
        const char* name;
        fs::path source;
        bv::RecordingExporter& exporter;
        std::function<void(bv::RecordingExporter&)> before;  // before the worker looks
        std::optional<std::string> told;                     // absent: nothing told
    };
    bv::RecordingKeyProvider locked(store, "another.service");
    bv::RecordingExporter lockedExporter{
        main, locked, [this](std::function<void()> job) { jobs.push_back(std::move(job)); }};
    const std::vector<Case> cases = {
        {"key unavailable", sealed(), lockedExporter,
         [&](bv::RecordingExporter&) { store.setFindFailure(-25308); },
         bv::RecordingContainerError::keyUnavailable(-25308).description()},
        {"plain cancelled", plain(), exporter, [](bv::RecordingExporter& e) { e.cancel(); },
         bv::exportCancelledText()},
        {"sealed cancelled", sealed(), exporter, [](bv::RecordingExporter& e) { e.cancel(); },
         bv::exportCancelledText()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Told told;
        ASSERT_TRUE(c.exporter.start(itemAt(c.source), out() / "weekly.m4a", telling(told)));
        c.before(c.exporter);
        runWorker();
        store.setFindFailure(0);
        EXPECT_EQ(told.ends, std::vector<std::optional<std::string>>{c.told});
        EXPECT_FALSE(c.exporter.isRunning());
        EXPECT_EQ(listing(out()), std::vector<std::string>{"weekly.m4a"});
        EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "an older export");
    }

    // Gone before its worker ended: the worker still cancels and clears up, and nothing is told.
    Told told;
    auto gone = std::make_unique<bv::RecordingExporter>(
        main, provider, [this](std::function<void()> job) { jobs.push_back(std::move(job)); });
    ASSERT_TRUE(gone->start(itemAt(plain()), out() / "weekly.m4a", telling(told)));
    gone.reset();
    runWorker();
    EXPECT_TRUE(told.ends.empty());
    EXPECT_TRUE(told.progress.empty());
    EXPECT_EQ(listing(out()), std::vector<std::string>{"weekly.m4a"});
    EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "an older export");
}

// On a worker of its own, as in the application: the end comes back through the scheduler, and
// the end of a run cancels what is under way and waits for its worker, which leaves nothing.
TEST_F(RecordingExporterTest, OnItsOwnWorkerTheEndComesBackAndTheEndOfARunLeavesNothing) {
    bv::RecordingExporter own(main, provider);
    Told told;
    ASSERT_TRUE(own.start(itemAt(sealed()), out() / "weekly.m4a", telling(told)));
    ASSERT_TRUE(test_support::wait_until([&] {
        main.runPending();
        return !own.isRunning();
    }));
    EXPECT_EQ(told.ends, std::vector<std::optional<std::string>>{std::nullopt});
    EXPECT_EQ(read_whole_file(out() / "weekly.m4a"), "audio:sealed bytes");

    Told cut;
    ASSERT_TRUE(own.start(itemAt(plain()), out() / "copy.wav", telling(cut)));
    own.finish();
    EXPECT_FALSE(own.isRunning());
    main.runPending();
    EXPECT_TRUE(cut.ends.empty());
    // Cancelled, or done before it looked: never a temporary.
    std::vector<std::string> names = listing(out());
    std::erase(names, "copy.wav");
    EXPECT_EQ(names, std::vector<std::string>{"weekly.m4a"});
}

}  // namespace
