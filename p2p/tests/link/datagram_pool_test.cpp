// vell-test-labels: unit
#include "p2p/link/datagram_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace libvell {
namespace {

TEST(DatagramPool, ReusesBuffersAndTrimsThoseLeftUnused) {
    DatagramPool pool(1500, 4);
    std::vector<std::vector<uint8_t>> used;
    std::set<const uint8_t*> made;
    for (int i = 0; i < 6; ++i) {
        used.push_back(pool.take());
        EXPECT_GE(used.back().capacity(), 1500u);
        EXPECT_TRUE(used.back().empty());
        made.insert(used.back().data());
    }
    used[0].assign(100, 7);
    for (auto& b : used) pool.give(std::move(b));
    used.clear();
    EXPECT_EQ(pool.spares(), 4u);  // no more than `keep`
    std::vector<uint8_t> small;
    small.reserve(10);
    pool.give(std::move(small));  // too small to serve: not kept
    EXPECT_EQ(pool.spares(), 4u);
    pool.trim();  // the period began with no spares: none was left unused through it
    EXPECT_EQ(pool.spares(), 4u);

    // Streaming takes and gives back the same buffers: nothing new is made.
    for (int round = 0; round < 100; ++round) {
        auto a = pool.take();
        auto b = pool.take();
        EXPECT_TRUE(made.count(a.data()) && made.count(b.data()));
        EXPECT_TRUE(a.empty());
        pool.give(std::move(a));
        pool.give(std::move(b));
    }

    // Spares untouched for a whole period go at the next trim; those in use meanwhile stay.
    pool.trim();  // two of the four were out at once; the other two went unused
    EXPECT_EQ(pool.spares(), 2u);
    {
        auto a = pool.take();
        pool.give(std::move(a));
    }
    pool.trim();
    EXPECT_EQ(pool.spares(), 1u);
    pool.trim();
    EXPECT_EQ(pool.spares(), 0u);
    EXPECT_GE(pool.take().capacity(), 1500u);
}

}  // namespace
}  // namespace libvell
