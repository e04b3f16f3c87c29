// vell-test-labels: unit threaded
#include "p2p/base/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// What is pushed comes out in order, across threads; after a stop what was queued still comes
// out, then pops return none instead of waiting.
TEST(WorkQueue, ItemsComeOutInOrderAndStopEndsThemAfterTheLast) {
    WorkQueue<std::unique_ptr<int>> queue;
    std::thread producer([&] {
        for (int i = 0; i < 1000; ++i) queue.push(std::make_unique<int>(i));
        queue.stop();
    });
    std::vector<int> seen;
    while (std::optional<std::unique_ptr<int>> item = queue.pop()) seen.push_back(**item);
    producer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(queue.pop());
}

// A worker waiting on an empty queue is woken by stop and by cancel; cancel drops what is queued.
TEST(WorkQueue, StopAndCancelWakeAWaitingPop) {
    for (const bool cancels : {false, true}) {
        WorkQueue<int> queue;
        std::atomic<bool> waiting{false}, ended{false};
        std::thread worker([&] {
            waiting = true;
            EXPECT_FALSE(queue.pop());
            ended = true;
        });
        ASSERT_TRUE(test_support::wait_until([&] { return waiting.load(); }));
        if (cancels) {
            queue.cancel();
        } else {
            queue.stop();
        }
        EXPECT_TRUE(test_support::wait_until([&] { return ended.load(); })) << cancels;
        if (!ended) queue.push(0);  // a worker left waiting fails instead of hanging the test
        worker.join();
    }
    WorkQueue<int> queue;
    queue.push(1);
    queue.cancel();
    EXPECT_FALSE(queue.pop());
}

// A service stops its queue (workers woken, what was queued dropped) and later starts on the same
// queue: it waits for items again and hands out none of the old ones.
TEST(WorkQueue, CancelWakesWorkersAndReopenStartsEmpty) {
    WorkQueue<std::unique_ptr<int>> queue;
    std::atomic<int> waiting{0}, ended{0};
    auto worker = [&] {
        ++waiting;
        EXPECT_FALSE(queue.pop());
        ++ended;
    };
    std::thread a(worker), b(worker);
    ASSERT_TRUE(test_support::wait_until([&] { return waiting.load() == 2; }));
    queue.cancel();
    EXPECT_TRUE(test_support::wait_until([&] { return ended.load() == 2; }));
    if (ended != 2) queue.stop();  // a worker left waiting fails instead of hanging the test
    a.join();
    b.join();

    queue.push(std::make_unique<int>(1));  // after the cancel: dropped by the reopen
    queue.reopen();
    std::thread producer([&] {
        for (int i = 2; i <= 4; ++i) queue.push(std::make_unique<int>(i));
        queue.stop();
    });
    for (int i = 2; i <= 4; ++i) {
        std::optional<std::unique_ptr<int>> item = queue.pop();
        ASSERT_TRUE(item);
        EXPECT_EQ(**item, i);
    }
    EXPECT_FALSE(queue.pop());
    producer.join();
}

}  // namespace
}  // namespace libvell
