// vell-test-labels: unit
#include "p2p/base/ring_deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace libvell {
namespace {

std::vector<int> contents(RingDeque<std::unique_ptr<int>>& ring) {
    std::vector<int> out;
    for (auto& p : ring) out.push_back(*p);
    return out;
}

// Random pushes and pops against std::deque: the ring wraps, grows while wrapped, and keeps
// the order for indexing and for both directions of iteration.
TEST(RingDeque, BehavesAsADequeThroughWrapsAndGrowth) {
    std::mt19937 gen(11);
    RingDeque<std::unique_ptr<int>> ring;
    std::deque<int> model;
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Phases that mostly grow, then mostly shrink, so growth happens at every head position.
        const bool growing = (step / 500) % 2 == 0;
        if (model.empty() || gen() % 100 < (growing ? 70u : 30u)) {
            ring.push_back(std::make_unique<int>(next));
            model.push_back(next++);
        } else {
            ASSERT_EQ(*ring.front(), model.front());
            ring.pop_front();
            model.pop_front();
        }
        ASSERT_EQ(ring.size(), model.size());
        if (!model.empty()) {
            ASSERT_EQ(*ring.back(), model.back());
            const size_t i = gen() % model.size();
            ASSERT_EQ(*ring[i], model[i]);
        }
        if (step % 997 == 0) {
            ASSERT_EQ(contents(ring), std::vector<int>(model.begin(), model.end()));
            std::vector<int> backwards;
            for (auto it = ring.rbegin(); it != ring.rend(); ++it) backwards.push_back(**it);
            ASSERT_TRUE(std::equal(backwards.begin(), backwards.end(), model.rbegin()));
        }
    }
    // Streaming through a grown ring does not grow it again.
    const size_t capacity = ring.capacity();
    for (int i = 0; i < 10000; ++i) {
        ring.push_back(std::make_unique<int>(i));
        ring.pop_front();
    }
    EXPECT_EQ(ring.capacity(), capacity);
    ring.release_storage();  // not empty: kept
    EXPECT_EQ(ring.capacity(), capacity);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.begin(), ring.end());
    ring.release_storage();
    EXPECT_EQ(ring.capacity(), 0u);
    ring.push_back(std::make_unique<int>(7));
    EXPECT_EQ(*ring.front(), 7);
}

}  // namespace
}  // namespace libvell
