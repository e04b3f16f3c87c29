// vell-test-labels: unit threaded
#include "p2p/node/service_ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "p2p/link/plaintext_security.h"
#include "p2p/link/reactor.h"
#include "p2p/link/reactor_loop.h"
#include "p2p/node/node_identity.h"
#include "p2p/tests/support/manual_loop.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

constexpr Nanos kMs = kNanosPerMs;

// Every tick of every service on one virtual clock, as "name@ms since the start".
struct Log {
    testing::ManualLoop& loop;
    // Reads the loop member, so it has to be declared after it.
    Nanos start = loop.now();
    std::vector<std::string> ticks;
    void note(const char* name, Nanos now) {
        ticks.push_back(std::string(name) + "@" + std::to_string((now - start) / kMs));
    }
};

// The value a tick returns is the delay to its next one. "fixed" returns 100 ms each time;
// "backoff" doubles its delay first, so it ticks at 50, 50 + 100 = 150 and 150 + 200 = 350, with
// the next at 750, past the 450 ms played here.
TEST(ServiceTicker, ServicesTickTogetherOnTheLoopsClockAtTheDelaysTheyAskFor) {
    testing::ManualLoop loop;
    Log log{loop, loop.now(), {}};
    ServiceTicker ticker(loop);
    ticker.add("fixed", 100 * kMs, [&](Nanos now) {
        log.note("fixed", now);
        return 100 * kMs;
    });
    Nanos backoff = 50 * kMs;
    ticker.add("backoff", 50 * kMs, [&](Nanos now) {
        log.note("backoff", now);
        backoff *= 2;
        return backoff;
    });
    int idle_ticks = 0;
    // A negative delay means no timer: "idle" doesn't tick until it is woken, and returning -1
    // puts it back into that state.
    const auto idle = ticker.add("idle", -1, [&](Nanos now) {
        log.note("idle", now);
        return ++idle_ticks < 2 ? 30 * kMs : Nanos{-1};
    });
    loop.advance(250 * kMs);
    ticker.wake(idle);  // one tick now, one 30 ms later, then idle again
    loop.advance(200 * kMs);
    EXPECT_EQ(log.ticks, (std::vector<std::string>{"backoff@50", "fixed@100", "backoff@150",
                                                   "fixed@200", "idle@250", "idle@280", "fixed@300",
                                                   "backoff@350", "fixed@400"}));
}

TEST(ServiceTicker, RemovedServicesNeverTickAgainEvenFromInsideTheirOwnTick) {
    testing::ManualLoop loop;
    ServiceTicker ticker(loop);
    int a = 0, b = 0, c = 0;
    // Declared ahead of add() because the tick captures it by reference. It has its value in time,
    // as the clock doesn't move before advance().
    ServiceTicker::Handle self = 0;
    self = ticker.add("self", 10 * kMs, [&](Nanos) {
        // Removes itself in its second tick, at 20 ms. The 10 ms it still returns must not set a
        // new timer.
        if (++a == 2) ticker.remove(self);
        return 10 * kMs;
    });
    const auto other = ticker.add("other", 10 * kMs, [&](Nanos) {
        ++b;
        return 10 * kMs;
    });
    ticker.add("kept", 10 * kMs, [&](Nanos) {
        ++c;
        return 10 * kMs;
    });
    // Ticks fall at 10 and 20 ms, two for each service. "other" is then removed at 25 ms with its
    // next tick due at 30.
    loop.advance(25 * kMs);
    ticker.remove(other);
    ticker.wake(other);  // a removed handle: nothing
    loop.advance(100 * kMs);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 2);
    // 2 ticks up to 25 ms and 10 more from 30 to 120 ms.
    EXPECT_EQ(c, 12);
    EXPECT_EQ(ticker.size(), 1u);
    ticker.stop();
    loop.advance(100 * kMs);
    EXPECT_EQ(c, 12);
    EXPECT_EQ(loop.timer_count(), 0u) << "removal cancels the timers";
}

// The reactor needs a delegate, but the test opens no connections, so the callbacks have nothing
// to do.
class NoDelegate : public ConnectionDelegate {
  public:
    bool admit_inbound() override { return true; }
    void on_established(Connection&) override {}
    void on_frame(Connection&, const Frame&) override {}
    void on_closed(Connection&, CloseReason) override {}
    void on_writable_changed(Connection&, bool) override {}
    void on_dial_aborted(uint8_t, uint64_t, const std::string&, uint16_t) override {}
};

// On a real reactor, removal from another thread waits for a tick under way, and once it has
// returned no tick follows.
TEST(ServiceTicker, RemoveFromAnotherThreadWaitsForTheRunningTick) {
    NoDelegate delegate;
    PlaintextSecurity security(load_or_create_identity("").identity, "test");
    Reactor reactor(0, delegate, security);
    reactor.start();
    ReactorLoop loop(reactor);
    ServiceTicker ticker(loop);

    // "entered" tells the test that the first tick is running, and "release" lets that tick end,
    // so the removal can be started in between.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ticks{0};
    std::atomic<bool> removing{false}, removed{false}, removed_before_tick_ended{false};
    const auto handle = ticker.add("slow", 0, [&](Nanos) {
        // Only the first tick blocks. A promise can be set just once, so a second set_value()
        // would throw.
        if (ticks++ == 0) {
            entered.set_value();
            released.wait();
            // Read at the very end of the tick: it would be true if remove() had returned while
            // the tick was still running.
            removed_before_tick_ended = removed.load();
        }
        // With a tick due every millisecond, a timer that survived the removal would soon raise
        // the count.
        return kMs;
    });
    entered.get_future().wait();
    std::thread remover([&] {
        removing = true;
        ticker.remove(handle);
        removed = true;
    });
    // Holds the tick until the other thread has reached its call to remove().
    ASSERT_TRUE(test_support::wait_until([&] { return removing.load(); }));
    release.set_value();
    remover.join();
    EXPECT_FALSE(removed_before_tick_ended.load()) << "remove returned while the tick ran";
    // Taken once remove() has returned; from here on the count must stand still.
    const int after = ticks.load();
    // A task posted now runs after the removal's cancel: no timer of the service is left.
    std::promise<void> turned;
    reactor.post([&] { turned.set_value(); });
    turned.get_future().wait();
    EXPECT_EQ(ticks.load(), after);
    EXPECT_EQ(ticker.size(), 0u);
    reactor.stop();
}

}  // namespace
}  // namespace libvell
