#pragma once

// Measures how long a loop keeps its timers waiting: a timer every few milliseconds notes how
// late it ran. A loop that waits on a disk or a name server shows it as one long lateness.
//
// Threads: construct, longest, reset and stop from any thread; the timers run on the loop, which
// must run until stop returns.

#include <algorithm>
#include <atomic>
#include <memory>

#include "p2p/base/event_loop.h"
#include "p2p/base/monotonic_clock.h"
#include "p2p/tests/support/test_support.h"

namespace libvell::testing {

class StallProbe {
  public:
    explicit StallProbe(EventLoop& loop, Nanos every = from_ms(5))
        : loop_(loop), state_(std::make_shared<State>()) {
        state_->every = every;
        std::shared_ptr<State> s = state_;
        EventLoop* l = &loop_;
        loop_.post([s, l] { arm(s, l); });
    }
    ~StallProbe() { stop(); }
    StallProbe(const StallProbe&) = delete;
    StallProbe& operator=(const StallProbe&) = delete;

    // The longest lateness since the start or the last reset.
    Nanos longest() const { return state_->longest.load(); }
    void reset() { state_->longest = 0; }
    // True once a timer ran at all.
    bool ticking() const { return state_->fired.load() > 0; }
    void stop() {
        if (state_->stopped.exchange(true)) return;
        auto done = std::make_shared<std::atomic<bool>>(false);
        loop_.post([done] { *done = true; });
        (void)test_support::wait_until([&] { return done->load(); });
    }

  private:
    struct State {
        Nanos every = 0;
        std::atomic<Nanos> longest{0};
        std::atomic<int> fired{0};
        std::atomic<bool> stopped{false};
    };
    static void arm(const std::shared_ptr<State>& s, EventLoop* loop) {
        if (s->stopped) return;
        const Nanos due = loop->now() + s->every;
        loop->schedule(s->every, [s, loop, due] {
            const Nanos late = std::max<Nanos>(loop->now() - due, 0);
            if (late > s->longest.load()) s->longest = late;
            ++s->fired;
            arm(s, loop);
        });
    }

    EventLoop& loop_;
    std::shared_ptr<State> state_;
};

}  // namespace libvell::testing
