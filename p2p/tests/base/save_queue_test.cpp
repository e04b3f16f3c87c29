// vell-test-labels: unit threaded
#include "p2p/base/save_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "p2p/base/blocking_pool.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using test_support::wait_until;

// A save that holds its first run until the test lets it go.
struct Saves {
    // Members are initialised in declaration order, so `release` has to stand before `released`,
    // which takes its future.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> done{0};
    bool save() {
        // Only the run that raises the count from 0 to 1 waits; presetting `started` to 1 turns
        // the hold off.
        if (++started == 1) released.wait();
        ++done;
        return true;
    }
};

TEST(SaveQueue, SavesAskedWhileOneRunsAreDoneOnceAfterIt) {
    BlockingPool pool;
    Saves saves;
    SaveQueue queue([&] { return saves.save(); });
    queue.set_pool(&pool);
    queue.request();
    // The first save must really be running before more are asked for, or they could merge with it
    // and the count would differ.
    ASSERT_TRUE(wait_until([&] { return saves.started.load() == 1; }));
    for (int i = 0; i < 5; ++i) queue.request();
    EXPECT_TRUE(queue.busy());
    saves.release.set_value();
    ASSERT_TRUE(wait_until([&] { return !queue.busy(); }));
    EXPECT_EQ(saves.done.load(), 2) << "the first save, then one for the five asked meanwhile";

    EXPECT_TRUE(queue.save_now());
    EXPECT_EQ(saves.done.load(), 3);
    pool.stop();
}

TEST(SaveQueue, ASaveThePoolDropsLeavesTheQueueFreeAndWithoutAPoolTheCallerSaves) {
    BlockingPool pool(1);
    std::promise<void> release;
    ASSERT_TRUE(pool.submit([f = release.get_future().share()] { f.wait(); }));
    Saves saves;
    saves.started = 1;  // no run is held
    SaveQueue queue([&] { return saves.save(); });
    queue.set_pool(&pool);
    queue.request();  // waits behind the held worker, and is dropped by the stop
    // `stop()` runs on its own thread because the worker is still held. The worker is released
    // only once the pool reports stopping, so the queued save is dropped and not run.
    std::thread stopper([&] { pool.stop(); });
    ASSERT_TRUE(wait_until([&] { return pool.stopping(); }));
    release.set_value();
    stopper.join();
    EXPECT_EQ(saves.done.load(), 0);
    EXPECT_FALSE(queue.busy()) << "a dropped save does not hold the queue";
    EXPECT_TRUE(queue.save_now()) << "and does not make save_now wait";
    EXPECT_EQ(saves.done.load(), 1);

    queue.set_pool(nullptr);
    // The count is checked without waiting, so the save must finish before `request` returns.
    queue.request();
    EXPECT_EQ(saves.done.load(), 2) << "without a pool, on the caller";
}

}  // namespace
}  // namespace libvell
