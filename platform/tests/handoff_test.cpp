// vell-test-labels: unit threaded
#include "platform/threads/handoff.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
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
}

// Jobs wait here until the test runs them; what they post back waits for the scheduler.
struct HeldRunner {
    std::vector<std::function<void()>> jobs;
    platform::BackgroundRunner runner() {
        return [this](std::function<void()> job) { jobs.push_back(std::move(job)); };
    }
    void runAll() {
        for (auto& job : std::exchange(jobs, {})) job();
    }
};

// What reached the owner: each done and cleanup, in order.
struct Told {
    std::vector<std::string> calls;
    platform::Work<std::string>::Done done() {
        return [this](std::string result) { calls.push_back("done " + result); };
    }
    platform::Work<std::string>::Done cleanup() {
        return [this](std::string result) { calls.push_back("cleanup " + result); };
    }
};

// The result comes back through the scheduler to done, once, while the owner lives; to the
// cleanup once it has gone, has ended its lifetime, or no longer wants it; and a result the
// runner gave before start() returned is handed over at once only when asked so.
TEST(Work, EachResultReachesDoneOrItsCleanupExactlyOnce) {
    platform::ManualScheduler main;
    HeldRunner held;
    Told told;
    auto job = [](std::string result) { return [result] { return result; }; };

    auto life = std::make_unique<platform::Lifetime>();
    platform::Work<std::string> work;
    work.start({held.runner(), main, *life}, job("listing"), told.done(), told.cleanup());
    EXPECT_TRUE(work.pending());
    main.runPending();
    EXPECT_TRUE(told.calls.empty());  // the job has not run
    held.runAll();
    EXPECT_TRUE(told.calls.empty());  // its result waits for the owner's thread
    main.runPending();
    EXPECT_EQ(told.calls, (std::vector<std::string>{"done listing"}));
    EXPECT_FALSE(work.pending());
    EXPECT_EQ(work.take(), std::nullopt);
    work.drop();

    // Run at once: handed over on a later turn like any other, and once; unless the owner asked
    // for it at once: then inside start(), and not again by the job it posted.
    platform::BackgroundRunner atOnce = [](std::function<void()> run) { run(); };
    work.start({atOnce, main, *life}, job("posted"), told.done(), told.cleanup());
    EXPECT_EQ(told.calls.back(), "done listing");
    main.runPending();
    EXPECT_EQ(told.calls.back(), "done posted");
    work.start({atOnce, main, *life}, job("at once"), told.done(), told.cleanup(),
               platform::HandOver::atOnce);
    EXPECT_FALSE(work.pending());
    EXPECT_EQ(told.calls.back(), "done at once");
    main.runPending();
    EXPECT_EQ(told.calls.back(), "done at once");

    // Dropped: the result goes to the cleanup, now when it is in, else when it comes; so does
    // the one a second start() replaces.
    work.start({held.runner(), main, *life}, job("replaced"), told.done(), told.cleanup());
    work.start({held.runner(), main, *life}, job("dropped"), told.done(), told.cleanup());
    held.runAll();
    work.drop();
    main.runPending();

    // The owner gone, or its lifetime ended: the cleanup, not done.
    platform::Work<std::string>::run({held.runner(), main, *life}, job("owner gone"), told.done(),
                                     told.cleanup());
    life.reset();
    held.runAll();
    main.runPending();
    platform::Lifetime ended;
    platform::Work<std::string>::run({held.runner(), main, ended}, job("ended"), told.done());
    ended.end();
    held.runAll();
    main.runPending();  // no cleanup: the result just goes

    EXPECT_EQ(told.calls, (std::vector<std::string>{"done listing", "done posted", "done at once",
                                                    "cleanup dropped", "cleanup replaced",
                                                    "cleanup owner gone"}));
}

// The end of a run waits for a result on a worker a bounded time: one that does not come in
// time still reaches done when it comes; one the wait took is not handed over again.
TEST(Work, TheEndOfARunWaitsABoundedTimeForTheResult) {
    platform::ManualScheduler main;
    platform::TaskRunner threads;
    platform::Lifetime life;
    Told told;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    auto held = [&](std::string result) {
        return [&, result] {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return release; });
            return result;
        };
    };

    platform::Work<std::string> late;
    late.start({threads.runner(), main, life}, held("late"), told.done(), told.cleanup());
    EXPECT_EQ(late.takeWithin(std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_TRUE(late.pending());

    platform::Work<std::string> waited;
    waited.start({threads.runner(), main, life}, held("waited"), told.done(), told.cleanup());
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_EQ(waited.takeWithin(std::chrono::minutes(5)), std::optional<std::string>("waited"));
    EXPECT_FALSE(waited.pending());
    EXPECT_EQ(waited.takeWithin(std::chrono::minutes(5)), std::nullopt);  // taken: no wait

    threads.waitIdle();
    main.runPending();
    EXPECT_EQ(told.calls, (std::vector<std::string>{"done late"}));
}

}  // namespace
