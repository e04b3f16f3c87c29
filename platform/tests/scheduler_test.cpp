// vell-test-labels: unit
#include "platform/threads/manual_scheduler.h"
#include "platform/threads/observable.h"

#include <gtest/gtest.h>

#include <string>

namespace {
using namespace std::chrono_literals;

TEST(ManualScheduler, RunsPostedJobsInOrderAndDelayedJobsWhenDue) {
    platform::ManualScheduler scheduler;
    std::string trace;
    auto start = scheduler.now();
    scheduler.postAfter(30s, [&] { trace += "c"; });
    scheduler.postAfter(10s, [&] {
        trace += "b";
        // The clock stands at this job's due time while it runs, though the advance(29s) that runs
        // it goes on to 29s.
        EXPECT_EQ(scheduler.now() - start, 10s);
        // Posted from inside a running job, this still runs within the same advance(), hence the
        // "p" straight after "b".
        scheduler.post([&] { trace += "p"; });
    });
    auto cancelled = scheduler.postAfter(20s, [&] { trace += "X"; });
    scheduler.post([&] { trace += "a"; });
    EXPECT_EQ(trace, "");
    cancelled.cancel();
    scheduler.advance(29s);
    EXPECT_EQ(trace, "abp");
    // 29s and 1s make exactly 30s, so a job due at the very instant reached must run.
    scheduler.advance(1s);
    EXPECT_EQ(trace, "abpc");
    EXPECT_EQ(scheduler.now() - start, 30s);
}

TEST(Observable, NotifiesLiveSubscribersOnly) {
    platform::Observable observable;
    int a = 0, b = 0;
    auto subA = observable.subscribe([&] { ++a; });
    // The type is spelled out because the lambda captures subB, and an auto variable can't be
    // named in its own initializer.
    platform::Observable::Subscription subB = observable.subscribe([&] {
        ++b;
        subB.reset();  // unsubscribing from inside a notification is allowed
    });
    observable.notify();
    observable.notify();
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    subA.reset();
    observable.notify();
    EXPECT_EQ(a, 2);

    platform::Observable::Subscription outliving;
    {
        platform::Observable shortLived;
        outliving = shortLived.subscribe([] {});
    }
    outliving.reset();  // the observable is gone; must not touch freed memory
}

}  // namespace
