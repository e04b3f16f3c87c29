// vell-test-labels: unit
// Not labelled threaded although it posts from a second thread: Qt's own locks are futexes in an
// uninstrumented library, which the thread sanitizer cannot see, so it would report Qt's queue.
#include "app/shell/qt_scheduler.h"
#include "app/tests/qt_test_app.h"

#include <gtest/gtest.h>

#include <QThread>

#include <atomic>
#include <string>
#include <thread>

namespace {
using namespace std::chrono_literals;

TEST(QtScheduler, PostedJobsRunInOrderOnTheMainThreadAndDelayedOnesWhenDue) {
    bv::test::qtApplication();
    bv::QtScheduler scheduler;
    std::string trace;
    auto start = scheduler.now();
    std::chrono::steady_clock::duration lateRan{};
    scheduler.postAfter(60ms, [&] {
        trace += "c";
        lateRan = scheduler.now() - start;
    });
    auto cancelled = scheduler.postAfter(30ms, [&] { trace += "X"; });
    scheduler.postAfter(20ms, [&] { trace += "b"; });
    for (char c : std::string("a1")) scheduler.post([&trace, c] { trace += c; });
    cancelled.cancel();
    EXPECT_EQ(trace, "");  // nothing runs inside post()
    ASSERT_TRUE(bv::test::waitUntil([&] { return trace.size() == 4; }));
    EXPECT_EQ(trace, "a1bc");
    EXPECT_GE(lateRan, 60ms);
}

TEST(QtScheduler, OtherThreadsPostWithoutBlockingAndJobsRunOnTheMainThread) {
    bv::test::qtApplication();
    bv::QtScheduler scheduler;
    QThread* mainThread = QThread::currentThread();
    std::atomic<int> ranOnMain{0}, ranElsewhere{0};
    std::vector<int> order;
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            scheduler.post([&, i] {
                (QThread::currentThread() == mainThread ? ranOnMain : ranElsewhere)++;
                order.push_back(i);
            });
        }
        scheduler.postAfter(
            5ms, [&] { (QThread::currentThread() == mainThread ? ranOnMain : ranElsewhere)++; });
    });
    worker.join();
    ASSERT_TRUE(bv::test::waitUntil([&] { return ranOnMain + ranElsewhere == 101; }));
    EXPECT_EQ(ranElsewhere, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
}

}  // namespace
