// vell-test-labels: unit threaded
#include "p2p/base/blocking_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

size_t threads_named(const std::string& name) {
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    if (dir != nullptr) ::closedir(dir);
    return n;
}

// Jobs that wait for the test to let them go.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::function<void()> job() {
        return [this] {
            ++started;
            opened.wait();
            ++finished;
        };
    }
};

TEST(BlockingPool, WorkersAreBoundedNamedAndStartedAsWorkWaits) {
    BlockingPool pool(2, 16);
    EXPECT_EQ(pool.thread_count(), 0u) << "no work, no thread";
    Gate gate;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(test_support::wait_until([&] { return gate.started.load() == 2; }));
    EXPECT_EQ(pool.thread_count(), 2u);
    EXPECT_EQ(threads_named("vell-blocking"), 2u);
    gate.open.set_value();
    ASSERT_TRUE(test_support::wait_until([&] { return gate.finished.load() == 6; }));
    EXPECT_EQ(pool.thread_count(), 2u);
    pool.stop();
    // A joined thread leaves /proc a moment after the join returns: the kernel wakes the joiner
    // before it reaps the thread.
    EXPECT_TRUE(test_support::wait_until([] { return threads_named("vell-blocking") == 0; }))
        << "stop joins the workers";
}

TEST(BlockingPool, QueueIsBoundedAndStopDropsWaitingJobsButLetsRunningOnesFinish) {
    BlockingPool pool(1, 2);
    Gate gate;
    std::atomic<bool> saw_stopping{false};
    ASSERT_TRUE(pool.submit([&] {
        gate.job()();
        saw_stopping = pool.stopping();
    }));
    ASSERT_TRUE(test_support::wait_until([&] { return gate.started.load() == 1; }));
    auto capture = std::make_shared<int>(0);
    std::atomic<int> dropped_ran{0};
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.submit([&dropped_ran, capture] { ++dropped_ran; }));
    EXPECT_FALSE(pool.submit([] {})) << "two wait already";

    std::thread stopper([&] { pool.stop(); });
    ASSERT_TRUE(test_support::wait_until([&] { return pool.stopping(); }));
    gate.open.set_value();
    stopper.join();
    EXPECT_EQ(gate.finished.load(), 1) << "the running job finished";
    EXPECT_TRUE(saw_stopping.load());
    EXPECT_EQ(dropped_ran.load(), 0);
    EXPECT_EQ(capture.use_count(), 1) << "dropped jobs are destroyed";
    EXPECT_FALSE(pool.submit([] {})) << "a stopped pool takes no work";

    pool.start();
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit([&] { ran.set_value(); }));
    ran.get_future().wait();
    EXPECT_FALSE(pool.stopping());
}

TEST(BlockingPool, NetworkWorkNeverTakesEveryWorker) {
    BlockingPool pool(2, 16);
    EXPECT_EQ(pool.network_threads(), 1u);
    Gate gate;
    std::mutex order_mutex;
    std::vector<int> order;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.submit_network([&, i] {
            gate.job()();
            std::lock_guard lock(order_mutex);
            order.push_back(i);
        }));
    ASSERT_TRUE(test_support::wait_until([&] { return gate.started.load() == 1; }));
    std::promise<void> short_ran;
    ASSERT_TRUE(pool.submit([&] { short_ran.set_value(); }));
    EXPECT_EQ(short_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the other worker is free for work that does not wait on the network";
    EXPECT_EQ(gate.started.load(), 1) << "the network jobs take their turns";

    gate.open.set_value();
    ASSERT_TRUE(test_support::wait_until([&] { return gate.finished.load() == 3; }));
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// Streaming slices hold one worker fewer than the pool has (a one-worker pool's one), go in
// order, and pass their turn on through the back of the queue. So a slice stalled on its disk
// leaves a worker to a save or a look-up, and on a one-worker pool, work queued while a slice
// runs goes before the next slice, whether that one was waiting or is queued by the slice itself
// (as a transfer queues its next); slices beyond the queue's bound still wait their turn.
TEST(BlockingPool, BulkSlicesNeverHoldEveryWorkerAndLetQueuedWorkIn) {
    for (const auto& [workers, lane] : {std::pair<size_t, size_t>{1, 1}, {2, 1}, {3, 2}, {4, 3}}) {
        SCOPED_TRACE("workers: " + std::to_string(workers));
        BlockingPool pool(workers, 16);
        EXPECT_EQ(pool.bulk_threads(), lane);
        if (workers == 1) continue;  // below, with the order of its work
        Gate stalled;
        for (size_t i = 0; i < workers + 1; ++i) ASSERT_TRUE(pool.submit_bulk(stalled.job()));
        ASSERT_TRUE(test_support::wait_until([&] { return stalled.started.load() == int(lane); }));
        std::promise<void> save_ran, lookup_ran;
        ASSERT_TRUE(pool.submit([&] { save_ran.set_value(); }));
        ASSERT_TRUE(pool.submit_network([&] { lookup_ran.set_value(); }));
        EXPECT_EQ(save_ran.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready)
            << "a save runs beside the stalled slices";
        EXPECT_EQ(lookup_ran.get_future().wait_for(std::chrono::seconds(10)),
                  std::future_status::ready)
            << "a look-up runs beside the stalled slices";
        EXPECT_EQ(stalled.started.load(), int(lane)) << "the other slices wait in the lane";
        stalled.open.set_value();
        ASSERT_TRUE(
            test_support::wait_until([&] { return stalled.finished.load() == int(workers) + 1; }));
    }
    BlockingPool pool(1, 2);
    Gate gate;
    std::mutex order_mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(order_mutex);
        order.push_back(std::move(what));
    };
    ASSERT_TRUE(pool.submit_bulk([&] {
        gate.job()();
        note("slice 1");
    }));
    ASSERT_TRUE(test_support::wait_until([&] { return gate.started.load() == 1; }));
    for (int i = 2; i <= 5; ++i)
        ASSERT_TRUE(pool.submit_bulk([&, i] { note("slice " + std::to_string(i)); }));
    ASSERT_TRUE(pool.submit([&] { note("save"); }));
    gate.open.set_value();
    ASSERT_TRUE(test_support::wait_until([&] {
        std::lock_guard lock(order_mutex);
        return order.size() == 6;
    }));
    {
        std::lock_guard lock(order_mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"slice 1", "save", "slice 2", "slice 3",
                                                   "slice 4", "slice 5"}));
        order.clear();
    }
    // A run of slices, each queueing the next as it ends, with a look-up and a save queued
    // while each one runs: every slice yields to them.
    std::function<void(int)> run_slice = [&](int i) {
        note("slice " + std::to_string(i));
        if (i == 3) return;
        ASSERT_TRUE(pool.submit_network([&, i] { note("look-up " + std::to_string(i)); }));
        ASSERT_TRUE(pool.submit([&, i] { note("save " + std::to_string(i)); }));
        ASSERT_TRUE(pool.submit_bulk([&, i] { run_slice(i + 1); }));
    };
    ASSERT_TRUE(pool.submit_bulk([&] { run_slice(1); }));
    ASSERT_TRUE(test_support::wait_until([&] {
        std::lock_guard lock(order_mutex);
        return order.size() == 7;
    }));
    std::lock_guard lock(order_mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"slice 1", "look-up 1", "save 1", "slice 2",
                                               "look-up 2", "save 2", "slice 3"}));
}

TEST(BlockingPool, StopDropsNetworkJobsWaitingTheirTurn) {
    BlockingPool pool(2, 16);
    Gate gate;
    ASSERT_TRUE(pool.submit_network(gate.job()));
    ASSERT_TRUE(test_support::wait_until([&] { return gate.started.load() == 1; }));
    auto capture = std::make_shared<int>(0);
    std::atomic<int> dropped_ran{0};
    ASSERT_TRUE(pool.submit_network([&dropped_ran, capture] { ++dropped_ran; }));
    std::thread stopper([&] { pool.stop(); });
    ASSERT_TRUE(test_support::wait_until([&] { return pool.stopping(); }));
    gate.open.set_value();
    stopper.join();
    EXPECT_EQ(dropped_ran.load(), 0);
    EXPECT_EQ(capture.use_count(), 1) << "dropped jobs are destroyed";
    EXPECT_FALSE(pool.submit_network([] {}));

    pool.start();
    std::promise<void> ran;
    ASSERT_TRUE(pool.submit_network([&] { ran.set_value(); }));
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "a new start has every turn free";
}

// What a dropped job holds may reach the pool as it is destroyed (a service's save queue
// submitting its follow-up, say): stop must not hold its own lock then.
TEST(BlockingPool, DroppedJobsAreDestroyedOutsideThePoolsLock) {
    BlockingPool pool(1, 4);
    Gate gate;
    ASSERT_TRUE(pool.submit(gate.job()));
    ASSERT_TRUE(test_support::wait_until([&] { return gate.started.load() == 1; }));
    struct TouchesPool {
        BlockingPool* pool = nullptr;
        std::atomic<int>* refused = nullptr;
        ~TouchesPool() {
            if (pool != nullptr && !pool->submit([] {})) ++*refused;
        }
    };
    std::atomic<int> refused{0};
    auto touch = std::make_shared<TouchesPool>();
    touch->pool = &pool;
    touch->refused = &refused;
    ASSERT_TRUE(pool.submit([touch] {}));
    touch.reset();

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        pool.stop();
        stopped = true;
    });
    ASSERT_TRUE(test_support::wait_until([&] { return pool.stopping(); }));
    gate.open.set_value();
    if (!test_support::wait_until([&] { return stopped.load(); })) {
        ADD_FAILURE() << "stop deadlocked destroying a dropped job";
        std::_Exit(1);  // the stopper cannot be joined
    }
    stopper.join();
    EXPECT_EQ(refused.load(), 1) << "the job was dropped, and its submit refused";
}

}  // namespace
}  // namespace libvell
