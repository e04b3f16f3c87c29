// vell-test-labels: unit
#include "p2p/base/inline_task.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace libvell {
namespace {

// Counts the live copies of a closure, so a leak or a double destruction shows as a count.
struct Tracker {
    int* live;
    int* calls;
    explicit Tracker(int* l, int* c) : live(l), calls(c) { ++*live; }
    Tracker(const Tracker& o) : live(o.live), calls(o.calls) { ++*live; }
    Tracker(Tracker&& o) noexcept : live(o.live), calls(o.calls) { ++*live; }
    ~Tracker() { --*live; }
};

template <size_t Pad>
struct Closure {
    Tracker tracker;
    std::array<unsigned char, Pad> pad{};
    void operator()() { ++*tracker.calls; }
};

// A small and a large closure, each moved around, assigned over and destroyed: every one runs
// when called and is destroyed exactly once, inline or on the heap.
template <typename C>
void exercise() {
    int live = 0, calls = 0;
    {
        InlineTask a(C{Tracker(&live, &calls)});
        InlineTask b(std::move(a));
        EXPECT_FALSE(a);
        b();
        std::vector<InlineTask> queue;
        queue.push_back(std::move(b));
        for (int i = 0; i < 20; ++i) queue.emplace_back(C{Tracker(&live, &calls)});  // regrows
        for (auto& t : queue) t();
        EXPECT_EQ(live, 21);
        queue.front() = C{Tracker(&live, &calls)};  // the closure it held is destroyed
        EXPECT_EQ(live, 21);
        queue.front() = std::move(queue.back());
        EXPECT_EQ(live, 20);
    }
    EXPECT_EQ(calls, 22);
    EXPECT_EQ(live, 0);
}

TEST(InlineTask, RunsAndDestroysEachClosureOnceInlineOrOnTheHeap) {
    static_assert(InlineTask::fits_inline<Closure<8>>());
    static_assert(!InlineTask::fits_inline<Closure<InlineTask::kInlineSize>>());
    exercise<Closure<8>>();
    exercise<Closure<InlineTask::kInlineSize>>();
}

TEST(InlineTask, CarriesAMoveOnlyCapture) {
    auto owned = std::make_unique<int>(7);
    int seen = 0;
    InlineTask task([p = std::move(owned), &seen] { seen = *p; });
    InlineTask moved = std::move(task);
    moved();
    EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace libvell
