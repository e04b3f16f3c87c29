// vell-test-labels: unit threaded
#include "p2p/base/work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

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
    ASSERT_TRUE(testing::wait_until([&] { return waiting.load() == 2; }));
    queue.cancel();
    EXPECT_TRUE(testing::wait_until([&] { return ended.load() == 2; }));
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
