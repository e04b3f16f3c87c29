// vell-test-labels: unit threaded
#include "app/store/library/library_file_work.h"

#include "app/tests/store/store_test_support.h"
#include "platform/threads/manual_scheduler.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using bv::LibraryFileWork;
using bv::testing::writeFile;

// Measures every file as one second; the first call waits until released.
class HeldProbe final : public platform::AudioProbe {
  public:
    std::optional<double> durationOfFile(const fs::path&) override {
        std::unique_lock lock(mutex_);
        if (calls_++ == 0) changed_.wait(lock, [&] { return released_; });
        return 1.0;
    }
    std::optional<double> durationOfBytes(std::span<const uint8_t>) override { return 1.0; }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    bool released_ = false;
};

class LibraryFileWorkTest : public ::testing::Test {
  protected:
    test_support::TempDir dir{"bv-file-work"};
    fs::path folder = dir.path();
    platform::ManualScheduler scheduler;
    HeldProbe probe;
    bv::testing::HeldRunner held;
    bv::testing::TestKeys keys;

    std::unique_ptr<LibraryFileWork> make(platform::BackgroundRunner runner) {
        return std::make_unique<LibraryFileWork>(
            [this] {
                return platform::FolderResult{folder, {}};
            },
            scheduler, probe, keys.provider, std::move(runner), nullptr);
    }
    fs::path path(const std::string& name) const { return folder / name; }
};

// Each addition and removal is handed back only once those asked before it are, whichever
// worker ends first: the library titles and drops recordings in the order the user asked.
TEST_F(LibraryFileWorkTest, AdditionsAndRemovalsComeBackInTheOrderAsked) {
    writeFile(path("combined-call-a.wav"), "a");
    writeFile(path("combined-call-b.wav"), "b");
    writeFile(path("combined-call-c.wav"), "c");
    auto work = make(held.runner());
    std::vector<std::string> back;
    for (const char* name : {"combined-call-a.wav", "combined-call-b.wav"})
        work->readAddition(path(name), [&back, name](LibraryFileWork::AdditionRead read) {
            EXPECT_TRUE(read.inFolder && read.status && read.status->regular) << name;
            back.push_back(std::string("add ") + name);
        });
    for (const char* name : {"combined-call-c.wav", "combined-call-gone.wav"})
        work->unlink({path(name)}, [&back, name, this](std::set<fs::path> gone) {
            EXPECT_EQ(gone, std::set<fs::path>{path(name)});  // one already gone counts too
            back.push_back(std::string("remove ") + name);
        });
    ASSERT_EQ(held.jobs.size(), 4u);

    // The later of each kind ends first, and waits for the one before it.
    using Back = std::vector<std::string>;
    const std::vector<std::pair<size_t, Back>> steps = {
        {3, {}},
        {1, {}},
        {2, {"remove combined-call-c.wav", "remove combined-call-gone.wav"}},
        {0,
         {"remove combined-call-c.wav", "remove combined-call-gone.wav", "add combined-call-a.wav",
          "add combined-call-b.wav"}},
    };
    for (const auto& [job, expected] : steps) {
        held.jobs[job]();
        scheduler.runPending();
        EXPECT_EQ(back, expected) << "after job " << job;
    }
    EXPECT_FALSE(fs::exists(path("combined-call-c.wav")));
}

// At the end of a run nothing is left on a worker's way: what was asked is read and deleted
// there and then, in order, and so is what is asked after.
TEST_F(LibraryFileWorkTest, TheEndOfARunDoesWhatIsOnItsWayAtOnce) {
    writeFile(path("combined-call-a.wav"), "a");
    writeFile(path("combined-call-b.wav"), "b");
    auto work = make(held.runner());
    std::vector<std::string> back;
    work->unlink({path("combined-call-a.wav")}, [&](auto) { back.push_back("remove a"); });
    work->readAddition(path("combined-call-a.wav"), [&](LibraryFileWork::AdditionRead read) {
        EXPECT_FALSE(read.status);  // removed first
        back.push_back("add a");
    });
    work->beginClosing();
    work->unlink({path("combined-call-b.wav")}, [&](auto) { back.push_back("remove b"); });
    // Asked once closing, it goes at once, and takes the one before it along.
    EXPECT_EQ(back, (std::vector<std::string>{"remove a", "remove b"}));
    work->finishBeforeClosing();
    EXPECT_EQ(back, (std::vector<std::string>{"remove a", "remove b", "add a"}));
    EXPECT_FALSE(fs::exists(path("combined-call-a.wav")));
    EXPECT_FALSE(fs::exists(path("combined-call-b.wav")));
    EXPECT_EQ(held.jobs.size(), 2u);  // nothing more went to a worker once closing
}

// Headers go before lengths in a batch, and a header taken at once (a runner that ran the read
// when it was handed over) is not handed over again with the next.
TEST_F(LibraryFileWorkTest, HeadersGoFirstAndThoseTakenAtOnceAreNotHandedAgain) {
    probe.release();
    writeFile(path("combined-call-p.wav"), "p");
    writeFile(path("combined-call-q.wav"), "q");
    writeFile(path("combined-call-s.bcrecording"), "not a container");
    auto work = make([](std::function<void()> job) { job(); });
    std::vector<std::string> back;
    work->whenRead(
        [&](std::vector<LibraryFileWork::ScanHeader> reads) {
            for (const auto& read : reads) back.push_back(std::to_string(read.scan));
        },
        [&](std::vector<LibraryFileWork::MeasureResult> results) {
            for (const auto& result : results) back.push_back(result.job.url.filename().string());
        });
    const fs::path sealed = path("combined-call-s.bcrecording");
    work->measure({{path("combined-call-p.wav"), false, 1}}, {{7, sealed}});
    EXPECT_TRUE(work->isMeasuring(path("combined-call-p.wav")));
    scheduler.advance(LibraryFileWork::kBatchInterval);
    EXPECT_EQ(back, (std::vector<std::string>{"7", "combined-call-p.wav"}));
    EXPECT_FALSE(work->isMeasuring(path("combined-call-p.wav")));

    back.clear();
    work->measure({{path("combined-call-q.wav"), false, 1}}, {{8, sealed}});
    auto now = work->takeReadHeaders();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].scan, 8u);
    EXPECT_TRUE(now[0].header.seen.item.damage);  // listed, and says why
    scheduler.advance(LibraryFileWork::kBatchInterval);
    EXPECT_EQ(back, (std::vector<std::string>{"combined-call-q.wav"}));
    const LibraryFileWork::Measured* measured = work->measured(path("combined-call-q.wav"), 1);
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(measured->seconds, 1.0);
    EXPECT_EQ(work->measured(path("combined-call-q.wav"), 2), nullptr);  // the file changed
}

// Its owner may go while workers read: the one at a file ends after it and measures no more,
// those that start later do nothing, and no result comes back to the owner that went.
TEST_F(LibraryFileWorkTest, DestructionStopsWorkersAfterTheFileAtHandAndDropsLateResults) {
    for (const char* name : {"combined-call-1.wav", "combined-call-2.wav", "combined-call-3.wav"})
        writeFile(path(name), "x");
    writeFile(path("combined-call-gone.wav"), "x");
    auto work = make(held.runner());
    int handed = 0;
    work->whenRead([&](auto) { ++handed; }, [&](auto) { ++handed; });
    work->measure({{path("combined-call-1.wav"), false, 1},
                   {path("combined-call-2.wav"), false, 1},
                   {path("combined-call-3.wav"), false, 1}});
    const size_t workers = held.jobs.size();
    ASSERT_GE(workers, 1u);
    work->readAddition(path("combined-call-1.wav"), [&](auto) { ++handed; });
    work->unlink({path("combined-call-gone.wav")}, [&](auto) { ++handed; });
    work->listForScan([&](auto) { ++handed; });

    std::thread first(held.jobs[0]);
    ASSERT_TRUE(test_support::wait_until([&] { return probe.calls() == 1; }));
    work.reset();
    probe.release();
    first.join();
    for (size_t i = 1; i < held.jobs.size(); ++i) held.jobs[i]();
    scheduler.advance(seconds(1));

    EXPECT_EQ(probe.calls(), 1);
    EXPECT_EQ(handed, 0);
    EXPECT_FALSE(fs::exists(path("combined-call-gone.wav")));  // the worker's own work is done
}

}  // namespace
