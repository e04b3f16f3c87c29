// vell-test-labels: unit threaded
#include "platform/threads/handoff.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/threads/manual_scheduler.h"

namespace {

// A posted job, a delayed one and a callback with arguments run while the owner lives, and do
// nothing once it has gone or ended its lifetime early.
TEST(Lifetime, GuardedJobsRunOnlyWhileTheOwnerLives) {
    platform::ManualScheduler main;
    std::vector<std::string> ran;
    std::function<void(int, const std::string&)> answered;
    {
        platform::Lifetime life;
        life.post(main, [&] { ran.push_back("posted"); });
        life.postAfter(main, std::chrono::seconds(1), [&] { ran.push_back("delayed"); });
        answered =
            life.guard([&](int n, const std::string& s) { ran.push_back(s + std::to_string(n)); });
        main.runPending();
        answered(1, "answer");
        ASSERT_EQ(ran, (std::vector<std::string>{"posted", "answer1"}));

        // Left pending when the owner goes.
        life.post(main, [&] { ran.push_back("late"); });
    }
    main.advance(std::chrono::seconds(2));
    answered(2, "answer");
    EXPECT_EQ(ran, (std::vector<std::string>{"posted", "answer1"}));

    platform::Lifetime ending;
    auto watch = ending.watch();
    auto job = ending.guard([&] { ran.push_back("after end"); });
    EXPECT_TRUE(watch.alive());
    ending.end();
    job();
    EXPECT_FALSE(watch.alive());
    EXPECT_EQ(ran.size(), 2u);
}

// A worker's result reaches the owner once; the end of a run's bounded wait gives up empty when
// nothing comes, and takes a result put meanwhile.
TEST(Handoff, AResultPutByAWorkerIsTakenOnce) {
    auto slot = platform::Handoff<std::string>::make();
    EXPECT_EQ(slot->take(), std::nullopt);
    EXPECT_EQ(slot->takeWithin(std::chrono::milliseconds(1)), std::nullopt);

    std::thread worker([slot] { slot->put("sealed"); });
    EXPECT_EQ(slot->takeWithin(std::chrono::minutes(5)), std::optional<std::string>("sealed"));
    worker.join();
    EXPECT_EQ(slot->take(), std::nullopt);
    EXPECT_EQ(slot->takeWithin(std::chrono::minutes(5)), std::nullopt);  // put already: no wait

    slot->put("first");
    slot->put("second");
    EXPECT_EQ(slot->take(), std::optional<std::string>("second"));
}

}  // namespace
