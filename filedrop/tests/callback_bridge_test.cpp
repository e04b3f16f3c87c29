// vell-test-labels: unit
#include "filedrop/callback_bridge.h"
#include "platform/threads/manual_scheduler.h"

#include <gtest/gtest.h>

namespace filedrop {
namespace {

constexpr int64_t kMs = 1'000'000;

TEST(CallbackBridge, ProgressThrottle) {
    platform::FakeMonotonicClock clock;
    CallbackBridge bridge(clock);
    // One transfer of 1000 bytes, state 1 (active) unless a step says otherwise.
    struct Step {
        int64_t advanceMs;
        uint64_t id;
        uint64_t done;
        uint64_t total;
        int32_t state;
        bool passes;
        const char* why;
    };
    const Step table[] = {
        {0, 7, 100, 1000, 1, true, "first report of a transfer"},
        {10, 7, 100, 1000, 1, false, "same percent within 100 ms"},
        {40, 7, 110, 1000, 1, false, "new percent after 50 ms"},
        {50, 7, 110, 1000, 1, true, "new percent after 100 ms"},
        {1, 7, 110, 1000, 2, true, "state change at the same percent, at once"},
        {500, 7, 110, 1000, 2, false, "same percent and state after a long time"},
        {0, 7, 999, 1000, 2, true, "99.9 % counts as 99, a new percent, 500 ms after"},
        {100, 7, 990, 1000, 2, false, "still 99 %"},
        {100, 7, 500, 1000, 2, true, "a percent that goes down is a change"},
        {0, 8, 0, 0, 1, true, "first report of a second transfer with no total"},
        {200, 8, 500, 0, 1, false, "no total: percent stays 0"},
        {0, 8, 500, 0, 3, true, "no total: a change of state passes"},
        {0, 7, 500, 1000, 2, false, "the first transfer's history is its own"},
        {0, UINT64_MAX, UINT64_MAX, UINT64_MAX, 1, true, "largest numbers"},
    };
    for (const Step& step : table) {
        clock.advance(step.advanceMs * kMs);
        EXPECT_EQ(bridge.shouldPublish(step.id, step.done, step.total, step.state), step.passes)
            << step.why;
    }

    bridge.forget(7);
    EXPECT_TRUE(bridge.shouldPublish(7, 500, 1000, 2)) << "after forget the next report passes";
    EXPECT_FALSE(bridge.shouldPublish(7, 500, 1000, 2));

    bridge.close();
    EXPECT_FALSE(bridge.shouldPublish(9, 0, 10, 1)) << "closed refuses";
    bridge.open();
    EXPECT_TRUE(bridge.shouldPublish(7, 500, 1000, 2)) << "open forgets the history";
}

// The report a throttle held back comes out once asked for: a transfer that goes quiet right
// after a report that was too soon (the last acknowledgement before a stalled receiver) still
// shows its last figures. One flush is asked for at a time, and a later report that passes, or
// the transfer's end, leaves nothing to flush.
TEST(CallbackBridge, TheLastReportHeldBackIsFlushedLater) {
    platform::FakeMonotonicClock clock;
    CallbackBridge bridge(clock);
    bool flush = false;
    EXPECT_TRUE(bridge.shouldPublish(7, 0, 1000, 1, &flush));
    EXPECT_FALSE(flush);
    clock.advance(10 * kMs);
    EXPECT_FALSE(bridge.shouldPublish(7, 110, 1000, 1, &flush));
    EXPECT_TRUE(flush) << "held: the caller flushes later";
    flush = false;
    EXPECT_FALSE(bridge.shouldPublish(7, 115, 1000, 1, &flush));
    EXPECT_FALSE(flush) << "one flush pending at a time";
    clock.advance(100 * kMs);
    auto held = bridge.takeHeld(7);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->done, 115u) << "the latest held report";
    EXPECT_EQ(held->total, 1000u);
    EXPECT_EQ(held->state, 1);
    EXPECT_FALSE(bridge.takeHeld(7)) << "taken once";
    clock.advance(10 * kMs);
    EXPECT_FALSE(bridge.shouldPublish(7, 118, 1000, 1, &flush)) << "counted as passed";
    EXPECT_TRUE(flush);
    flush = false;

    // Nothing new, or a later report that passed: nothing to flush.
    EXPECT_FALSE(bridge.shouldPublish(7, 115, 1000, 1, &flush));
    EXPECT_FALSE(bridge.takeHeld(7)) << "back to the published figures";
    EXPECT_FALSE(bridge.shouldPublish(7, 120, 1000, 1, &flush));
    EXPECT_TRUE(flush) << "the flush asked for is done";
    EXPECT_TRUE(bridge.shouldPublish(7, 120, 1000, 3, &flush)) << "a change of state passes";
    EXPECT_FALSE(bridge.takeHeld(7));
    EXPECT_TRUE(bridge.shouldPublish(8, 1, 1000, 1));
    EXPECT_FALSE(bridge.shouldPublish(8, 2, 1000, 1)) << "held";
    bridge.forget(8);
    EXPECT_FALSE(bridge.takeHeld(8)) << "forgotten at the end";
    bridge.close();
    EXPECT_FALSE(bridge.takeHeld(7)) << "closed";
}

// Jobs queued before a stop belong to the node that stopped; neither a closed bridge nor a
// reopened one (a new start) lets them run.
TEST(CallbackBridge, GenerationDropsJobsOfAnEarlierLife) {
    platform::ManualScheduler mainThread;
    CallbackBridge bridge;
    std::vector<int> ran;
    auto queue = [&](int tag) {
        auto generation = bridge.admit();
        if (!generation) return false;
        mainThread.post([&, tag, generation = *generation] {
            if (bridge.isCurrent(generation)) ran.push_back(tag);
        });
        return true;
    };

    EXPECT_TRUE(bridge.isOpen());
    EXPECT_TRUE(queue(1));
    mainThread.runPending();
    EXPECT_TRUE(queue(2));  // raised before the stop, run after it
    bridge.close();
    EXPECT_FALSE(queue(3)) << "closed gate";
    bridge.open();  // the next start
    EXPECT_TRUE(queue(4));
    mainThread.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 4}));
}

}  // namespace
}  // namespace filedrop
