// vell-test-labels: unit threaded
#include "p2p/base/loop_thread.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

// Runs fn on the loop and waits for it.
template <class Fn>
void on_loop(LoopThread& loop, Fn fn) {
    std::promise<void> done;
    loop.post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

TEST(LoopThread, TasksTimersAndWatchedDescriptorsAllRunOnTheLoopInOrder) {
    LoopThread loop("vell-test-loop");
    ASSERT_TRUE(loop.start());
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> off_loop{false};
    auto note = [&](const std::string& what) {
        if (!loop.on_loop_thread()) off_loop = true;
        std::lock_guard lock(mutex);
        seen.push_back(what);
    };
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);

    // Posted first, so they run before the task that arms the timers.
    for (const char* name : {"task a", "task b"}) loop.post([&, name] { note(name); });
    on_loop(loop, [&] {
        // Armed first but due last: each delay counts from the clock read when it is armed, so
        // the gap is wide enough that no stall between the two calls can change their order.
        loop.schedule(from_ms(300), [&] { note("timer 300"); });
        const uint64_t cancelled = loop.schedule(from_ms(20), [&] { note("cancelled"); });
        loop.schedule(from_ms(30), [&] { note("timer 30"); });
        loop.schedule(0, [&] { note("timer 0"); });
        loop.cancel(cancelled);
        ASSERT_TRUE(loop.watch(pair[0], [&] {
            char byte;
            while (::recv(pair[0], &byte, 1, 0) == 1) note(std::string("read ") + byte);
        }));
    });
    ASSERT_TRUE(test_support::wait_until([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 5;
    }));
    ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    ASSERT_TRUE(test_support::wait_until([&] {
        std::lock_guard lock(mutex);
        return seen.size() == 6;
    }));
    on_loop(loop, [&] { loop.unwatch(pair[0]); });
    ASSERT_EQ(::send(pair[1], "y", 1, 0), 1);
    loop.post([&] { note("posted before stop"); });
    loop.stop();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, (std::vector<std::string>{"task a", "task b", "timer 0", "timer 30",
                                                  "timer 300", "read x", "posted before stop"}));
    }
    EXPECT_FALSE(off_loop.load());

    // Stopped, it keeps what is posted for the next start.
    std::atomic<bool> ran{false};
    loop.post([&] { ran = true; });
    ASSERT_TRUE(loop.start());
    ASSERT_TRUE(test_support::wait_until([&] { return ran.load(); }));
    loop.stop();
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace libvell
