// vell-test-labels: unit threaded
#include "platform/threads/task_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "test_support/wait.h"

namespace {

size_t threadsOfThisProcess() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// The owner's end waits for a job still running, and whatever the job started meanwhile.
TEST(TaskRunner, DestructionWaitsForRunningJobsAndTheJobsTheyStart) {
    std::atomic<int> finished{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    auto runner = std::make_unique<platform::TaskRunner>();
    platform::TaskRunner* self = runner.get();
    runner->run([&, self, released] {
        started = true;
        released.wait();
        self->run([&] { ++finished; });
        ++finished;
    });
    ASSERT_TRUE(test_support::wait_until([&] { return started.load(); }));
    std::thread releaser([&] { release.set_value(); });
    runner.reset();  // must return only after both jobs
    EXPECT_EQ(finished.load(), 2);
    releaser.join();
}

// Finished jobs do not leave threads behind, and waitIdle sees every job to its end.
TEST(TaskRunner, FinishedThreadsAreJoinedAsNewJobsStart) {
    platform::TaskRunner runner;
    const size_t before = threadsOfThisProcess();
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        runner.run([&] { ++done; });
        if (i % 50 == 49) runner.waitIdle();
    }
    runner.waitIdle();
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(threadsOfThisProcess(), before);
}

}  // namespace
