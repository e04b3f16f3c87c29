// vell-test-labels: unit threaded
#include "p2p/base/chunk_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "p2p/base/buffer_pool.h"

namespace libvell {
namespace {

using namespace chunk_memory;

// Checks the slot arena beneath ChunkBuffer, first through take_slot and give_slot directly and
// then through buffers that draw their storage from it. The slot and region counts belong to no
// single object, so each test first asserts that no slot is in use and must return all it took
// before it ends. The last test sends buffers through a pool shared by several threads.
TEST(ChunkMemory, SlotsAreReusedLastFreedFirstAndRegionsGoWhenIdle) {
    ASSERT_EQ(slots_in_use(), 0u);
    auto* a = static_cast<uint8_t*>(take_slot(kSlotBytes));
    auto* b = static_cast<uint8_t*>(take_slot(100));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_GE(size_t(b > a ? b - a : a - b), kSlotBytes);  // slots never overlap
    std::memset(a, 0xa5, kSlotBytes);
    std::memset(b, 0x5a, kSlotBytes);
    EXPECT_EQ(a[kSlotBytes - 1], 0xa5);
    EXPECT_EQ(regions_mapped(), 1u);

    EXPECT_TRUE(give_slot(b));
    EXPECT_EQ(take_slot(kSlotBytes), b);  // the warm one again
    EXPECT_TRUE(give_slot(b));
    EXPECT_TRUE(give_slot(a));
    EXPECT_EQ(slots_in_use(), 0u);
    EXPECT_EQ(regions_mapped(), 0u);

    // What is not a slot is left to its owner.
    int on_stack = 0;
    EXPECT_FALSE(give_slot(&on_stack));
    EXPECT_FALSE(give_slot(nullptr));
    EXPECT_EQ(take_slot(kSlotBytes + 1), nullptr);
}

TEST(ChunkMemory, FullArenaAndOddSizesFallBackToTheHeap) {
    ASSERT_EQ(slots_in_use(), 0u);
    std::vector<void*> all;
    // Takes every slot of every region, so the arena has nothing left and the next request must
    // return null.
    for (size_t i = 0; i < kMaxRegions * kSlotsPerRegion; ++i) {
        void* p = take_slot(kSlotBytes);
        ASSERT_NE(p, nullptr) << i;
        all.push_back(p);
    }
    EXPECT_EQ(regions_mapped(), kMaxRegions);
    EXPECT_EQ(take_slot(1), nullptr);
    {
        // The buffers still work, from the heap, and go back there.
        ChunkBuffer full(65536, 7);
        EXPECT_EQ(full[65535], 7);
    }
    for (void* p : all) EXPECT_TRUE(give_slot(p));
    EXPECT_EQ(regions_mapped(), 0u);

    // A chunk-sized buffer takes a slot; a small one, or one past a slot, does not.
    {
        ChunkBuffer chunk;
        chunk.reserve(65536);
        EXPECT_EQ(slots_in_use(), 1u);
        ChunkBuffer small(100, 1), large(kSlotBytes + 1, 2);
        EXPECT_EQ(slots_in_use(), 1u);
        ChunkBuffer moved = std::move(chunk);
        // Moving a buffer hands over its slot, so the count stays at one.
        EXPECT_EQ(slots_in_use(), 1u);
        EXPECT_EQ(large.back(), 2);
    }
    EXPECT_EQ(slots_in_use(), 0u);
}

TEST(ChunkMemory, BuffersPassBetweenThreadsThroughAPool) {
    ASSERT_EQ(slots_in_use(), 0u);
    {
        BasicBufferPool<ChunkBuffer> pool(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&pool, t] {
                for (int i = 0; i < 2000; ++i) {
                    ChunkBuffer b = pool.take(65536);
                    if (b.capacity() < 65536) b.reserve(65536);
                    // Sizes of 1000 to 1049 fit in the 65536 bytes already reserved, so the buffer
                    // keeps its storage.
                    b.assign(1000 + size_t(i % 50), static_cast<uint8_t>(t));
                    // A foreign value here would mean that two threads held the same storage at
                    // once.
                    for (uint8_t x : b) ASSERT_EQ(x, t);
                    pool.give(std::move(b));
                }
            });
        for (auto& t : threads) t.join();
        // With the threads joined, the buffers left are those in the pool, which was made for 8.
        EXPECT_LE(slots_in_use(), 8u);
    }
    // Destroying the pool must give back the remaining slots and, with them, the regions.
    EXPECT_EQ(slots_in_use(), 0u);
    EXPECT_EQ(regions_mapped(), 0u);
}

}  // namespace
}  // namespace libvell
