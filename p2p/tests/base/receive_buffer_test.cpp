// vell-test-labels: unit
#include "p2p/base/receive_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace libvell {
namespace {

// Fills `n` committed bytes with a running counter so every byte's origin can be checked.
void write_bytes(ReceiveBuffer& b, size_t n, uint8_t& counter,
                 std::deque<uint8_t>* model = nullptr) {
    // The span may be longer than `n`, so just the first `n` bytes are filled and committed.
    // `counter` is a `uint8_t` and wraps at 256, so with a counter started at 0 the byte at offset
    // i holds i mod 256.
    ByteSpan span = b.prepare(n);
    ASSERT_GE(span.size, n);
    for (size_t i = 0; i < n; ++i) {
        span[i] = counter++;
        if (model) model->push_back(span[i]);
    }
    b.commit(n);
}

// `align256` rounds up to a multiple of 256, and `sized` adds a floor of 1024. So 257 gives 512
// and 1024, while 1025 is past the floor and gives 1280 from both.
TEST(ReceiveBuffer, SizeRules) {
    struct Case {
        size_t x, aligned, sized;
    } cases[] = {{0, 0, 1024},       {1, 256, 1024},     {256, 256, 1024},   {257, 512, 1024},
                 {1024, 1024, 1024}, {1025, 1280, 1280}, {1536, 1536, 1536}, {3000, 3072, 3072}};
    for (const Case& c : cases) {
        EXPECT_EQ(align256(c.x), c.aligned) << c.x;
        EXPECT_EQ(sized(c.x), c.sized) << c.x;
    }
}

// A capacity given to the constructor is rounded by `align256` alone, so 1 gives 256 and not 1024.
// The watermark starts equal to that capacity.
TEST(ReceiveBuffer, InitialCapacityHasNoFloor) {
    struct Case {
        size_t initial, capacity;
    } cases[] = {{0, 0}, {1, 256}, {256, 256}, {300, 512}, {5000, 5120}};
    for (const Case& c : cases) {
        ReceiveBuffer b(c.initial);
        EXPECT_EQ(b.capacity(), c.capacity) << c.initial;
        EXPECT_EQ(b.watermark(), c.capacity) << c.initial;
        EXPECT_EQ(b.unread(), 0u);
    }
}

TEST(ReceiveBuffer, EmptyBufferAllocatesOnDemand) {
    ReceiveBuffer b(0);
    ByteSpan none = b.prepare(0);
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(b.capacity(), 0u);

    // The span covers the whole free tail, not just the one byte asked for.
    EXPECT_EQ(b.prepare(1).size, 1024u);
    EXPECT_EQ(b.capacity(), 1024u);

    ReceiveBuffer big(0);
    EXPECT_EQ(big.prepare(3000).size, 3072u);
    EXPECT_EQ(big.peak(), 3000u);  // the request counts as demand before any byte arrives
}

TEST(ReceiveBuffer, GrowsByHalfAndKeepsUnreadBytes) {
    ReceiveBuffer b(1024);
    uint8_t counter = 0;
    write_bytes(b, 1000, counter);
    // 1000 unread plus 100 wanted exceeds 1024, so moving bytes down cannot help and the buffer
    // must grow. The tail is then 1536 - 1000 = 536.
    ByteSpan span = b.prepare(100);
    EXPECT_EQ(b.capacity(), 1536u);  // sized(max(1100, 1024 + 512))
    EXPECT_EQ(span.size, 536u);
    EXPECT_EQ(b.watermark(), 1536u);
    ASSERT_EQ(b.unread(), 1000u);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(b.readable()[i], static_cast<uint8_t>(i));
}

TEST(ReceiveBuffer, CompactsInsteadOfGrowingWhenTheBytesFit) {
    ReceiveBuffer b(4096);
    uint8_t counter = 0;
    // Asking for 0 bytes fits without moving or growing anything, so this reads the storage
    // address that later checks compare with.
    const uint8_t* base = b.prepare(0).data;
    write_bytes(b, 4000, counter);
    b.consume(3000);                            // read_pos 3000, write_pos 4000
    EXPECT_EQ(b.readable().data, base + 3000);  // consume never moves bytes

    // The tail has only 4096 - 4000 = 96 bytes, but the 1000 unread bytes leave 3096 in total. The
    // unread bytes move to the front and the storage stays the same.
    ByteSpan span = b.prepare(500);
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_EQ(span.size, 3096u);
    EXPECT_EQ(span.data, base + 1000);
    EXPECT_EQ(b.readable().data, base);
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(b.readable()[i], static_cast<uint8_t>(3000 + i));
}

TEST(ReceiveBuffer, ConsumingEverythingRewindsAndMayShrink) {
    // A buffer that grew for one burst gives the memory back once its demand estimate falls.
    ReceiveBuffer b(0);
    uint8_t counter = 0;
    write_bytes(b, 3000, counter);
    ASSERT_EQ(b.capacity(), 3072u);
    b.consume(3000);
    EXPECT_EQ(b.capacity(), 3072u);  // watermark still 3072: fold gives (15*3072+3000+15)/16
    // This is 49095 / 16 = 3068, far above half of 3072, so the first complete consume does not
    // shrink the buffer.
    EXPECT_EQ(b.watermark(), (15 * 3072 + 3000 + 15) / 16);
    // Each round folds a peak of 10 into the watermark, lowering it by about a sixteenth: 3068,
    // 2877, 2698 and so on. The eleventh round reaches 1517, below 1536, and the capacity drops to
    // 1536. The limit of 40 only stops a buffer that fails to shrink from looping on.
    for (int i = 0; i < 40 && b.capacity() == 3072u; ++i) {
        write_bytes(b, 10, counter);
        b.consume(10);
    }
    EXPECT_EQ(b.capacity(), sized(b.watermark()));
    EXPECT_LT(b.capacity(), 3072u);
    EXPECT_EQ(b.unread(), 0u);
}

TEST(ReceiveBuffer, DecayShrinksOnlyAfterTwoIdlePeriods) {
    ReceiveBuffer b(4096);
    uint8_t counter = 0;
    write_bytes(b, 100, counter);  // marks the buffer active
    b.decay();
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_EQ(b.watermark(), 4096u);  // first idle call only clears the flag
    b.decay();
    EXPECT_EQ(b.capacity(), 4096u);  // watermark 2048 is not below half of 4096
    EXPECT_EQ(b.watermark(), 2048u);
    // The watermark halves to 1024, now below 2048, and the 100 unread bytes fit in `sized(1024)`,
    // so they are carried into smaller storage.
    b.decay();
    EXPECT_EQ(b.capacity(), 1024u);
    EXPECT_EQ(b.watermark(), 1024u);
    ASSERT_EQ(b.unread(), 100u);
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(b.readable()[i], static_cast<uint8_t>(i));

    // At 1024 or less, decay returns before it touches the watermark, so repeated calls change
    // nothing.
    ReceiveBuffer small(1024);
    for (int i = 0; i < 5; ++i) small.decay();
    EXPECT_EQ(small.capacity(), 1024u);
    EXPECT_EQ(small.watermark(), 1024u);
}

TEST(ReceiveBuffer, DecayLeavesAMostlyFullBufferAlone) {
    ReceiveBuffer b(4096);
    uint8_t counter = 0;
    // 2049 is one byte more than half of 4096. That is enough for decay to leave the watermark
    // alone as well as the capacity.
    write_bytes(b, 2049, counter);
    for (int i = 0; i < 4; ++i) b.decay();
    EXPECT_EQ(b.capacity(), 4096u);
    EXPECT_EQ(b.watermark(), 4096u);
}

TEST(ReceiveBuffer, MoveAssignmentTakesEverythingAndEmptiesTheSource) {
    ReceiveBuffer a(2048);
    uint8_t counter = 0;
    write_bytes(a, 10, counter);
    ReceiveBuffer b(512);
    b = std::move(a);
    EXPECT_EQ(b.capacity(), 2048u);
    EXPECT_EQ(b.unread(), 10u);
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(a.unread(), 0u);
    EXPECT_EQ(a.watermark(), 0u);
    EXPECT_EQ(a.peak(), 0u);
    // Source and target are the same object here, so emptying the source as in the move above
    // would lose the ten bytes.
    ReceiveBuffer& self = b;
    b = std::move(self);
    EXPECT_EQ(b.unread(), 10u);
    EXPECT_EQ(b.readable()[9], 9);
}

// An independent statement of the capacity rules, checked step by step against the buffer
// while a deque holds the expected bytes.
struct Model {
    size_t cap = 0, rp = 0, wp = 0, peak = 0, wm = 0;
    bool active = false;
    std::deque<uint8_t> bytes;

    size_t unread() const { return wp - rp; }
    // A moving average that gives the newest peak one sixteenth of the weight. Adding 15 rounds
    // up, so with a peak of 0 the value stops falling at 15 and does not reach 0.
    void fold() { wm = (15 * wm + peak + 15) / 16; }
    void to_front(size_t new_cap) {
        cap = new_cap;
        // `unread()` needs the old `rp`, so `wp` must be set before `rp` is cleared.
        wp = unread();
        rp = 0;
    }
    void prepare(size_t n) {
        const size_t u = unread();
        // There are three outcomes: the tail is enough, the bytes fit after moving down, or the
        // storage grows. Growth restarts the estimate at the new capacity, while moving down folds
        // the old peak in first. Both restart the peak at the unread count.
        if (cap - wp < n) {
            if (cap - u < n) {
                to_front(sized(std::max(u + n, cap + cap / 2)));
                wm = cap;
                peak = u;
            } else {
                to_front(cap);
                fold();
                peak = u;
            }
        }
        peak = std::max(peak, u + n);
    }
    void commit(size_t n) {
        wp += n;
        peak = std::max(peak, unread());
        active = true;
    }
    void consume(size_t n) {
        rp += n;
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<long>(n));
        // A partial consume only advances `rp`. Emptying the buffer ends a demand period: the peak
        // is folded in, then cleared, and only then is shrinking considered.
        if (rp < wp) return;
        rp = wp = 0;
        fold();
        peak = 0;
        if (cap > 1024 && wm < cap / 2 && sized(wm) < cap) cap = sized(wm);
    }
    void decay() {
        // The early return also leaves `active` set, so a small buffer keeps its flag until it has
        // grown past 1024.
        if (cap <= 1024) return;
        const bool was = active;
        active = false;
        if (was || unread() * 2 > cap) return;
        wm >>= 1;
        // Taking the larger of watermark and unread count ensures that the unread bytes still fit
        // after a shrink.
        if (wm < cap / 2 && sized(std::max(wm, unread())) < cap)
            to_front(sized(std::max(wm, unread())));
    }
};

void expect_matches(const ReceiveBuffer& b, const Model& m, const std::string& where) {
    ASSERT_EQ(b.capacity(), m.cap) << where;
    ASSERT_EQ(b.unread(), m.unread()) << where;
    ASSERT_EQ(b.peak(), m.peak) << where;
    ASSERT_EQ(b.watermark(), m.wm) << where;
    // `std::equal` reads as many buffer bytes as the model holds, so the unread counts must have
    // been compared first.
    ASSERT_TRUE(std::equal(m.bytes.begin(), m.bytes.end(), b.readable().begin())) << where;
}

TEST(ReceiveBuffer, RandomSequencesFollowTheCapacityRules) {
    // The fixed seed makes a failure repeatable with the same standard library, and `where` names
    // the sequence and step.
    std::mt19937_64 rng(0x5eedb0ffu);
    auto pick = [&](size_t lo, size_t hi) {
        return std::uniform_int_distribution<size_t>(lo, hi)(rng);
    };
    for (int seq = 0; seq < 300; ++seq) {
        const size_t initial = pick(0, 3) == 0 ? pick(1, 5000) : 0;
        ReceiveBuffer b(initial);
        Model m;
        m.cap = initial ? align256(initial) : 0;
        m.wm = m.cap;
        uint8_t counter = 0;
        for (int step = 0; step < 400; ++step) {
            const std::string where =
                "seq " + std::to_string(seq) + " step " + std::to_string(step);
            const size_t op = pick(0, 99);
            if (op < 45) {  // a read from the socket: usually small, sometimes a burst
                const size_t n = pick(0, 9) == 0 ? pick(1000, 40000) : pick(0, 600);
                // The address and the model's old state must be taken before either `prepare`
                // runs, or there is nothing to compare a move against.
                const uint8_t* before = b.readable().data;
                const size_t old_cap = m.cap, old_rp = m.rp;
                ByteSpan span = b.prepare(n);
                m.prepare(n);
                ASSERT_GE(span.size, n) << where;
                ASSERT_EQ(span.size, m.cap - m.wp) << where;
                if (m.cap == old_cap && m.rp == old_rp) {
                    ASSERT_EQ(b.readable().data, before) << where;  // nothing moved
                }
                // Committing fewer bytes than prepared imitates a short read. The peak still
                // counts all `n` bytes.
                const size_t got = pick(0, n);
                for (size_t i = 0; i < got; ++i) m.bytes.push_back(span[i] = counter++);
                b.commit(got);
                m.commit(got);
            } else if (op < 85) {  // the framer takes some or all of what is there
                const size_t n = pick(0, 2) == 0 ? m.unread() : pick(0, m.unread());
                b.consume(n);
                m.consume(n);
            } else if (op < 97) {
                b.decay();
                m.decay();
            } else if (op < 98) {
                b.clear();
                // Clearing drops the bytes and the peak but keeps the capacity, the watermark and
                // the active flag.
                m.rp = m.wp = m.peak = 0;
                m.bytes.clear();
            } else if (op < 99) {
                b.reset();
                // Reset gives up the storage and the estimate too, yet the active flag survives
                // and affects a later decay.
                m = Model{0, 0, 0, 0, 0, m.active, {}};
            } else {
                // The model is left untouched: a move out and back must preserve all state,
                // including the active flag.
                ReceiveBuffer moved(0);
                moved = std::move(b);
                b = std::move(moved);
            }
            expect_matches(b, m, where);
            if (m.cap > 0) {
                ASSERT_EQ(b.capacity() % 256, 0u) << where;
            }
            if (m.cap != (initial ? align256(initial) : 0) && m.cap != 0) {
                ASSERT_GE(b.capacity(), 1024u) << where;  // chosen by the buffer: never below 1024
            }
        }
    }
}

TEST(ReceiveBuffer, MakeRoomCompactsWheneverItCan) {
    ReceiveBuffer b(2048);
    uint8_t counter = 0;
    const uint8_t* base = b.prepare(0).data;
    write_bytes(b, 100, counter);
    b.consume(40);
    // The peak becomes the 60 unread bytes and not 70, so the room asked for here does not count
    // as demand.
    b.make_room(10);  // the tail alone would do, but make_room still moves the bytes down
    EXPECT_EQ(b.readable().data, base);
    EXPECT_EQ(b.readable()[0], 40);
    EXPECT_EQ(b.peak(), 60u);
    EXPECT_EQ(b.capacity(), 2048u);

    b.make_room(2048);
    EXPECT_EQ(b.capacity(), 3072u);  // sized(max(60 + 2048, 2048 + 1024))
    EXPECT_EQ(b.watermark(), 3072u);
    EXPECT_EQ(b.readable()[59], 99);
}

TEST(ReceiveBuffer, MaybeShrinkAndSampleUsage) {
    ReceiveBuffer b(8192);
    uint8_t counter = 0;
    write_bytes(b, 100, counter);
    // The result is 122995 / 16 = 7687. Nothing was consumed, so the peak stays at the 100 unread
    // bytes.
    b.sample_usage();  // watermark (15*8192 + 100 + 15) / 16, still above half
    EXPECT_EQ(b.watermark(), (15u * 8192 + 100 + 15) / 16);
    EXPECT_EQ(b.peak(), 100u);
    b.maybe_shrink();
    EXPECT_EQ(b.capacity(), 8192u);
    for (int i = 0; i < 20; ++i) b.sample_usage();
    ASSERT_LT(b.watermark(), 4096u);
    // Unlike the shrink on a complete consume, this one happens with bytes still unread and must
    // carry them over.
    b.maybe_shrink();
    EXPECT_EQ(b.capacity(), sized(b.watermark()));
    EXPECT_EQ(b.unread(), 100u);
    EXPECT_EQ(b.readable()[99], 99);
}

}  // namespace
}  // namespace libvell
