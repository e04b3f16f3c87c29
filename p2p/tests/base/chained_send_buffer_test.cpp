// vell-test-labels: unit
#include "p2p/base/chained_send_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace libvell {
namespace {

// Pins down the observable behaviour of the byte queue: when a write is copied into the tail chunk
// or adopted as a slot of its own, which sent chunks are kept for reuse, and how the slot array
// shrinks. The fixed cases assert exact counters after each step, so the order of calls inside a
// test matters. The closing test applies the same random operations to the queue and to a plain
// model and compares the two after every step, which reaches mixtures the fixed cases leave out.
ChunkBuffer block(size_t size, size_t capacity, uint8_t first) {
    ChunkBuffer v;
    // Reserving first fixes the capacity, which the tests compare exactly. A size above the
    // capacity would make push_back reallocate and spoil those numbers. The byte values count up
    // from first and wrap at 256.
    v.reserve(capacity);
    for (size_t i = 0; i < size; ++i) v.push_back(static_cast<uint8_t>(first + i));
    return v;
}

// Joins the offered views into one string, so a test can compare the unsent bytes without caring
// how they are split into chunks. It takes nothing off the queue, but with the default limit it
// shows at most 256 chunks.
std::string gathered(const ChainedSendBuffer& q, size_t max_views = 256,
                     size_t max_bytes = SIZE_MAX) {
    // At least one element keeps views.data() pointing at real storage even when max_views is 0.
    std::vector<ByteView> views(std::max<size_t>(max_views, 1));
    const size_t n = q.gather(views.data(), max_views, max_bytes);
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out.append(reinterpret_cast<const char*>(views[i].data), views[i].size);
    return out;
}

TEST(ChainedSendBuffer, EmptyAppendsChangeNothing) {
    ChainedSendBuffer q;
    q.append(ByteView());
    q.append(ChunkBuffer{});
    EXPECT_EQ(q.unsent(), 0u);
    EXPECT_EQ(q.capacity_total(), 0u);
    EXPECT_EQ(q.slot_count(), 0u);
    EXPECT_EQ(q.front().data, nullptr);
    EXPECT_EQ(q.front().size, 0u);
    ByteView v;
    // One view is room enough although 8 are announced, because an empty queue has none to write.
    EXPECT_EQ(q.gather(&v, 8, 1000), 0u);
}

TEST(ChainedSendBuffer, SmallWritesCoalesceIntoOneChunk) {
    ChainedSendBuffer q;
    q.append(ByteView(std::string_view("0123456789")));
    q.append(ByteView(std::string_view("abcdefghijklmnopqrst")));
    EXPECT_EQ(q.slot_count(), 1u);
    EXPECT_EQ(q.unsent(), 30u);
    // The first copy gets a chunk of at least 1024 bytes, so the second write of 20 bytes lands
    // behind the first 10 and no new slot is made.
    EXPECT_EQ(q.capacity_total(), 1024u);
    ByteView views[4];
    ASSERT_EQ(q.gather(views, 4, 1 << 20), 1u);
    EXPECT_EQ(views[0].size, 30u);
    EXPECT_EQ(gathered(q), "0123456789abcdefghijklmnopqrst");

    // A partly sent tail still takes small writes; the sent prefix stays skipped.
    q.pop_front(25);
    // 25 of the 30 bytes are gone, leaving "pqrst". The two new bytes go behind them in the same
    // chunk, which makes 7 unsent.
    q.append(ByteView(std::string_view("XY")));
    EXPECT_EQ(q.slot_count(), 1u);
    EXPECT_EQ(gathered(q), "pqrstXY");
    EXPECT_EQ(q.unsent(), 7u);
}

TEST(ChainedSendBuffer, LargeBlocksAreAdoptedWithoutCopy) {
    ChainedSendBuffer q;
    ChunkBuffer body = block(5000, 6000, 7);
    // The address is noted before the move. Finding it again at the front shows that the storage
    // itself changed hands.
    const uint8_t* where = body.data();
    q.append(std::move(body));
    EXPECT_EQ(q.front().data, where);
    EXPECT_EQ(q.unsent(), 5000u);
    // Capacity counts the whole allocation of 6000, not just the 5000 bytes queued in it.
    EXPECT_EQ(q.capacity_total(), 6000u);
    q.append(ByteView(std::string_view("tail")));  // fits the adopted vector's spare room
    EXPECT_EQ(q.slot_count(), 1u);
    EXPECT_EQ(q.capacity_total(), 6000u);
}

// A view is never cut to fit max_bytes. With chunks of 1500 bytes a budget of 1500 is met by the
// first view, while 1501 needs a second and so offers 3000 bytes. The budget is tested after a
// view is added, so even 0 yields one view; only max_views of 0 yields none.
TEST(ChainedSendBuffer, GatherStopsAtTheViewThatReachesTheBudget) {
    struct Case {
        size_t max_views, max_bytes, views;
    } cases[] = {{0, 1 << 20, 0}, {1, 1 << 20, 1}, {8, 0, 1},       {8, 1500, 1},   {8, 1501, 2},
                 {8, 2000, 2},    {8, 3000, 2},    {8, 1 << 20, 3}, {2, 1 << 20, 2}};
    ChainedSendBuffer q;
    for (int i = 0; i < 3; ++i) q.append(block(1500, 1500, static_cast<uint8_t>(i)));
    for (const Case& c : cases) {
        ByteView views[8];
        EXPECT_EQ(q.gather(views, c.max_views, c.max_bytes), c.views)
            << c.max_views << " views, " << c.max_bytes << " bytes";
    }
}

TEST(ChainedSendBuffer, SentChunksRetireAndSmallOnesAreRecycled) {
    ChainedSendBuffer q;
    q.append(ByteView(std::string_view("first")));  // new 1024-byte chunk
    q.append(block(3000, 3000, 0));                 // adopted, 3000 capacity
    q.append(block(5000, 8192, 0));                 // adopted, too big to keep as spare
    EXPECT_EQ(q.capacity_total(), 1024u + 3000 + 8192);

    q.pop_front(5);  // exactly the head chunk
    EXPECT_EQ(q.unsent(), 8000u);
    // The drained 1024-byte chunk moves from the live total to the spare, so capacity_total drops
    // by the same amount.
    EXPECT_EQ(q.spare_capacity(), 1024u);
    EXPECT_EQ(q.capacity_total(), 3000u + 8192);
    EXPECT_EQ(q.slot_count(), 3u);  // one of three drained: below half, slot stays

    q.pop_front(3000);
    EXPECT_EQ(q.spare_capacity(), 3000u);  // larger and still within 4096: replaces the spare
    EXPECT_EQ(q.slot_count(), 1u);         // two of three drained: compacted
    // memory_used adds the spare to the live capacity. The earlier 1024-byte spare no longer
    // counts, since the 3000-byte one took its place.
    EXPECT_EQ(q.memory_used(), 8192u + 3000);

    q.append(ByteView(std::string_view("x")));  // the 8192 vector has room: coalesced
    q.pop_front(1u << 30);                      // more than queued: empties without harm
    EXPECT_EQ(q.unsent(), 0u);
    EXPECT_EQ(q.capacity_total(), 0u);
    // The 8192-byte chunk is over the 4096 limit for spares, so draining it leaves the 3000-byte
    // spare as it was.
    EXPECT_EQ(q.spare_capacity(), 3000u);
    EXPECT_EQ(q.slot_count(), 0u);

    // The spare is handed out for a copy that fits it.
    q.append(ByteView(std::string_view("again")));
    EXPECT_EQ(q.spare_capacity(), 0u);
    // Five bytes would otherwise get a new 1024-byte chunk. The total of 3000 shows that the spare
    // was used.
    EXPECT_EQ(q.capacity_total(), 3000u);
}

TEST(ChainedSendBuffer, TakeChunkAndRecycleRules) {
    ChainedSendBuffer q;
    // Small requests are rounded up to 1024 bytes, while larger ones get exactly what they ask
    // for.
    EXPECT_EQ(q.take_chunk(10).capacity(), 1024u);
    EXPECT_EQ(q.take_chunk(5000).capacity(), 5000u);
    q.recycle(block(0, 2048, 0));
    EXPECT_EQ(q.spare_capacity(), 2048u);
    q.recycle(block(0, 1500, 0));  // not larger: freed
    EXPECT_EQ(q.spare_capacity(), 2048u);
    q.recycle(block(10, 5000, 0));  // above 4096: not a spare (a pooled block)
    EXPECT_EQ(q.spare_capacity(), 2048u);
    q.recycle(block(10, 4096, 0));
    EXPECT_EQ(q.spare_capacity(), 4096u);
    EXPECT_EQ(q.take_chunk(5000).capacity(), 5000u);  // spare too small: kept
    ChunkBuffer reused = q.take_chunk(4000);
    EXPECT_EQ(reused.capacity(), 4096u);
    // The recycled chunk still held 10 bytes when it was given back, so the queue has to empty it
    // before handing it out again.
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(q.spare_capacity(), 0u);
}

TEST(ChainedSendBuffer, SentBlocksComeBackFromABoundedPool) {
    ChainedSendBuffer q;
    ChunkBuffer first = q.take_block(70000);
    first.resize(70000, 1);
    const uint8_t* storage = first.data();
    q.append(std::move(first));
    q.pop_front(70000);
    // Pooled blocks are left out of memory_used and are reported by pooled_capacity alone.
    EXPECT_EQ(q.memory_used(), 0u) << "nothing queued";
    EXPECT_EQ(q.pooled_capacity(), 70000u);
    ChunkBuffer again = q.take_block(70000);
    // The same address shows that the block went through append, pop_front and the pool without
    // being reallocated.
    EXPECT_EQ(again.data(), storage);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(q.pooled_capacity(), 0u);
    EXPECT_EQ(q.take_block(80000).capacity(), 80000u) << "none fits: a new one";

    // Six blocks are offered so that the pool reaches its limit of kPooledBlocks, and the surplus
    // is not kept. The next block is one byte over kMaxPooledBlock and must not be pooled either.
    for (int i = 0; i < 6; ++i) q.recycle(block(0, 8192, 0));
    q.recycle(block(0, ChainedSendBuffer::kMaxPooledBlock + 1, 0));
    EXPECT_EQ(q.pooled_capacity(), ChainedSendBuffer::kPooledBlocks * 8192);
    q.clear();
    EXPECT_EQ(q.pooled_capacity(), 0u);
}

// A block of a 64 KiB message lies in a huge-page slot for as long as the queue or its pool has
// it; small chunks stay on the heap.
TEST(ChainedSendBuffer, WholeBlocksLieInChunkMemory) {
    // Slots are counted against this starting value, so slots already in use elsewhere in the
    // process do not upset the test.
    const size_t before = chunk_memory::slots_in_use();
    {
        ChainedSendBuffer q;
        constexpr size_t kBlock = 4 + 4 + 65536 + 16;
        ChunkBuffer b = q.take_block(kBlock);
        EXPECT_EQ(chunk_memory::slots_in_use(), before + 1);
        b.resize(kBlock, 3);
        q.append(std::move(b));
        q.append(ByteView(std::string_view("small")));
        EXPECT_EQ(chunk_memory::slots_in_use(), before + 1);
        // Drains the large block and the five bytes of "small" behind it, so the queue is empty
        // and the slot is held by the pool alone.
        q.pop_front(kBlock + 5);
        EXPECT_EQ(chunk_memory::slots_in_use(), before + 1) << "pooled for the next block";
    }
    // Destroying the queue destroys its pool too, which must give the slot back.
    EXPECT_EQ(chunk_memory::slots_in_use(), before);
}

long minor_faults() {
    rusage u{};
    // RUSAGE_THREAD counts the calling thread alone, so page faults taken by other threads cannot
    // disturb the difference.
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt;
}

TEST(ChainedSendBuffer, NewBlockIsWrittenWithoutFaultingPageByPage) {
    // Where the kernel cannot populate a range in one call, pages fault in as written.
    void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    // Tries the call on a single page first, because a kernel without MADV_POPULATE_WRITE rejects
    // the advice and the fault limit below would not hold there.
    const bool can_populate = ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, 4096);
    if (!can_populate) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";

    ChainedSendBuffer q;
    constexpr size_t kBytes =
        1024 * 1024;  // fresh pages of its own, past the heap's mmap threshold
    ChunkBuffer b = q.take_block(kBytes);
    // The count starts after take_block, so it covers just the resize that first writes the pages.
    const long before = minor_faults();
    b.resize(kBytes, 0x5a);
    const long faults = minor_faults() - before;
    // The limit is 1048576 / 4096 / 4 = 64 faults, against 256 if each page faulted by itself.
    EXPECT_LT(faults, long(kBytes / 4096 / 4)) << "a fault per page is " << kBytes / 4096;
    EXPECT_EQ(b[0], 0x5a);
    EXPECT_EQ(b[kBytes - 1], 0x5a);
}

TEST(ChainedSendBuffer, SlotArrayIsTrimmedAfterABurst) {
    ChainedSendBuffer q;
    // Size equals capacity, and moved blocks are not merged, so each of the 100 blocks takes its
    // own slot and the array must grow past 64.
    for (int i = 0; i < 100; ++i) q.append(block(2000, 2000, static_cast<uint8_t>(i)));
    ASSERT_GT(q.slot_capacity(), 64u);
    q.pop_front(100 * 2000);
    EXPECT_EQ(q.slot_count(), 0u);
    EXPECT_EQ(q.slot_capacity(), 64u);
}

TEST(ChainedSendBuffer, MoveAssignmentAndClear) {
    ChainedSendBuffer a;
    a.append(ByteView(std::string_view("hello")));
    a.append(block(2000, 2000, 0));
    // Drains exactly the "hello" chunk, which turns it into a's spare. The move below then has a
    // spare to carry over as well as queued bytes.
    a.pop_front(5);
    ChainedSendBuffer b;
    b.append(ByteView(std::string_view("old")));
    b = std::move(a);
    // The 2000 bytes are a's alone: what b held before, "old", is dropped by the assignment.
    EXPECT_EQ(b.unsent(), 2000u);
    EXPECT_EQ(b.spare_capacity(), 1024u);
    EXPECT_EQ(a.unsent(), 0u);
    EXPECT_EQ(a.capacity_total(), 0u);
    EXPECT_EQ(a.spare_capacity(), 0u);
    EXPECT_EQ(a.slot_count(), 0u);
    // Going through a reference puts the same object on both sides of the assignment, which must
    // keep its contents.
    ChainedSendBuffer& self = b;
    b = std::move(self);
    EXPECT_EQ(b.unsent(), 2000u);

    b.clear();
    EXPECT_EQ(b.unsent(), 0u);
    EXPECT_EQ(b.memory_used(), 0u);
    // clear gives up the slot array entirely, whereas draining the queue keeps room for up to 64
    // slots.
    EXPECT_EQ(b.slot_capacity(), 0u);
}

// The queue's counters, restated from its rules, beside a deque of the bytes in flight.
struct Model {
    struct Slot {
        size_t size, consumed, cap;
    };
    std::vector<Slot> slots;
    // head is the index of the first slot not yet fully sent; slots before it are drained but
    // still in the array. spare is the capacity of the one kept chunk, with 0 for none.
    size_t head = 0, spare = 0;
    std::deque<uint8_t> bytes;

    size_t unsent() const { return bytes.size(); }
    size_t capacity_total() const {
        size_t t = 0;
        for (size_t i = head; i < slots.size(); ++i) t += slots[i].cap;
        return t;
    }
    void push(size_t size, size_t cap) { slots.push_back({size, 0, cap}); }
    // Tries the tail's free room, then the spare, then a new chunk, in the order the queue must
    // follow. It updates the counters only; the caller adds the bytes to the deque.
    void append_copy(size_t len) {
        if (len == 0) return;
        // Room is measured from size, not from consumed, because a sent prefix is not reclaimed. A
        // tail with cap 1024, size 1000 and consumed 900 takes 24 more bytes, not 924.
        if (head < slots.size() && slots.back().cap - slots.back().size >= len) {
            slots.back().size += len;
        } else if (spare > 0 && spare >= len) {
            push(len, spare);
            spare = 0;
        } else {
            push(len, std::max<size_t>(len, 1024));
        }
    }
    // Returns whether the queue ran fully empty (which trims the slot array).
    bool pop(size_t n) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(std::min(n, bytes.size())));
        while (n > 0 && head < slots.size()) {
            Slot& s = slots[head];
            const size_t rest = s.size - s.consumed;
            if (n < rest) {
                s.consumed += n;
                break;
            }
            // A drained chunk becomes the spare if it is at most 4096 bytes and larger than the
            // present one. With n equal to rest the slot is retired, not left with nothing unsent.
            if (s.cap <= 4096 && s.cap > spare) spare = s.cap;
            ++head;
            n -= rest;
        }
        // Comes before the empty check, so that popping from a queue that was already empty does
        // not count as having just drained it.
        if (head == 0) return false;
        if (head == slots.size()) {
            slots.clear();
            head = 0;
            return true;
        }
        // Compacts once at least half of the slots are drained. With three slots, head 1 gives 2 <
        // 3 and nothing moves, while head 2 gives 4 >= 3 and the live slot moves to index 0.
        if (2 * head >= slots.size()) {
            slots.erase(slots.begin(), slots.begin() + static_cast<long>(head));
            head = 0;
        }
        return false;
    }
};

TEST(ChainedSendBuffer, RandomSequencesMatchTheModel) {
    // The constant seed repeats the same sequences on each run, so the seq and step in a failure
    // message lead back to the same state.
    std::mt19937_64 rng(0xc0ffee11u);
    auto pick = [&](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    ChunkBuffer source(70000);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    std::vector<ByteView> views(300);

    for (int seq = 0; seq < 200; ++seq) {
        ChainedSendBuffer q;
        Model m;
        for (int step = 0; step < 400; ++step) {
            const std::string where =
                "seq " + std::to_string(seq) + " step " + std::to_string(step);
            const size_t op = pick(0, 99);
            if (op < 40) {  // a frame header or small body: copied
                const size_t len = pick(0, 3) == 0 ? 4 : pick(0, 5000);
                const size_t at = pick(0, source.size() - len);
                q.append(ByteView(source.data() + at, len));
                m.append_copy(len);
                m.bytes.insert(m.bytes.end(), source.begin() + at, source.begin() + at + len);
            } else if (op < 55) {  // a large body: moved in
                const size_t len = pick(0, 20000);
                const size_t at = pick(0, source.size() - len);
                ChunkBuffer v;
                // Half of the buffers get up to 3000 bytes of spare room, so that later small
                // writes sometimes coalesce into an adopted chunk and sometimes cannot.
                v.reserve(len + pick(0, 1) * pick(0, 3000));
                v.assign(source.begin() + at, source.begin() + at + len);
                // Read before the move, since v no longer owns the storage afterwards.
                const size_t cap = v.capacity();
                q.append(std::move(v));
                if (len > 0) m.push(len, cap);
                m.bytes.insert(m.bytes.end(), source.begin() + at, source.begin() + at + len);
            } else if (op < 98) {  // a vectored write that sends part of what gather offered
                const size_t max_views = pick(0, 9) == 0 ? 0 : pick(1, 300);
                const size_t max_bytes = pick(0, 9) == 0 ? 0 : pick(1, 60000);
                const size_t n = q.gather(views.data(), max_views, max_bytes);
                const size_t live = m.slots.size() - m.head;
                size_t total = 0, expect_views = 0;
                if (max_views > 0) {
                    // Restates gather's rule: the view that reaches max_bytes still counts, so the
                    // test of the total comes after the addition.
                    while (expect_views < live && expect_views < max_views) {
                        const Model::Slot& s = m.slots[m.head + expect_views++];
                        total += s.size - s.consumed;
                        if (total >= max_bytes) break;
                    }
                }
                ASSERT_EQ(n, expect_views) << where;
                size_t offset = 0;
                for (size_t i = 0; i < n; ++i) {
                    const Model::Slot& s = m.slots[m.head + i];
                    ASSERT_EQ(views[i].size, s.size - s.consumed) << where;
                    ASSERT_TRUE(
                        std::equal(views[i].begin(), views[i].end(), m.bytes.begin() + offset))
                        << where;
                    offset += views[i].size;
                }
                // One time in six the count may exceed what gather offered by up to 100 bytes, so
                // pop_front also runs into chunks that were not offered, or past the end of the
                // queue.
                const size_t sent = pick(0, 5) == 0 ? offset + pick(0, 100) : pick(0, offset);
                const size_t slot_cap_before = q.slot_capacity();
                q.pop_front(sent);
                if (m.pop(sent)) {
                    // A full drain trims the slot array to 64 entries but never enlarges it: 100
                    // becomes 64, and 16 stays 16.
                    ASSERT_EQ(q.slot_capacity(), std::min<size_t>(slot_cap_before, 64)) << where;
                }
            } else if (op < 99) {
                q.clear();
                m = Model{};
            } else {
                // Moving out and back must leave the queue as it was, so the model is not touched.
                ChainedSendBuffer moved;
                moved = std::move(q);
                q = std::move(moved);
            }
            ASSERT_EQ(q.unsent(), m.unsent()) << where;
            ASSERT_EQ(q.capacity_total(), m.capacity_total()) << where;
            ASSERT_EQ(q.spare_capacity(), m.spare) << where;
            ASSERT_EQ(q.slot_count(), m.slots.size()) << where;
            const ByteView f = q.front();
            if (m.head < m.slots.size()) {
                const Model::Slot& s = m.slots[m.head];
                ASSERT_EQ(f.size, s.size - s.consumed) << where;
                ASSERT_TRUE(std::equal(f.begin(), f.end(), m.bytes.begin())) << where;
            } else {
                ASSERT_EQ(f.size, 0u) << where;
            }
        }
    }
}

}  // namespace
}  // namespace libvell
