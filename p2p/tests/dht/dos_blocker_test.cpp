/*
 * Drives the per-address query limiter with hand-made clock values, so no test sleeps. The tests
 * pin when an address is refused and banned, when its count starts again, and when idle records
 * are swept. Each test builds its own limiter, and the order of calls within it matters because
 * allow also updates the records it answers from.
 */
#include "p2p/dht/dos_blocker.h"

#include <gtest/gtest.h>

#include "p2p/tests/base/net_test_support.h"

namespace libvell::dht {
namespace {

const Nanos kT0 = from_seconds(5 * 3600);

IpAddress ip(uint32_t n) {
    return IpAddress::from_v4({10, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

TEST(DosBlocker, FiftyPerWindowThenABan) {
    testing::LogCapture log;
    DosBlocker d;
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(d.allow(ip(1), kT0 + from_ms(k * 100)));
    EXPECT_FALSE(d.allow(ip(1), kT0 + from_ms(5000)));
    EXPECT_TRUE(log.has("[DEBUG] [dht] rate-limit ban: 10.0.0.1 (51 queries in window)"));
    EXPECT_TRUE(d.allow(ip(2), kT0 + from_ms(5000))) << "per address";
    // Banned for 300 s, and nothing is counted meanwhile.
    EXPECT_FALSE(d.allow(ip(1), kT0 + from_seconds(304)));
    // The ban runs from the refused call at 5 s, so it ends at exactly 305 s; this query is the
    // first of a fresh fifty.
    EXPECT_TRUE(d.allow(ip(1), kT0 + from_ms(305000)));
    for (int k = 1; k < 50; ++k) ASSERT_TRUE(d.allow(ip(1), kT0 + from_ms(305000 + k)));
    EXPECT_FALSE(d.allow(ip(1), kT0 + from_ms(305100)));
}

TEST(DosBlocker, FixedWindows) {
    DosBlocker d;
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(d.allow(ip(1), kT0));
    // 10 s after the window opened a new one starts with a count of 1.
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(d.allow(ip(1), kT0 + from_seconds(10)));
    EXPECT_FALSE(d.allow(ip(1), kT0 + from_seconds(19)));
}

TEST(DosBlocker, SweepKeepsTheBoundAndSpares2000) {
    DosBlocker d;
    for (uint32_t k = 0; k < 2000; ++k) d.allow(ip(k), kT0);
    EXPECT_TRUE(d.allow(ip(0), kT0 + from_seconds(60)));
    EXPECT_EQ(d.size(), 2000u) << "2000 idle records are kept";
    EXPECT_TRUE(d.allow(ip(9999), kT0 + from_seconds(60)));
    EXPECT_EQ(d.size(), 2u) << "the 2001st swept every idle record";
    // Above 2000 the sweep runs at most once a second, not per datagram.
    DosBlocker many;
    for (uint32_t k = 0; k < 3000; ++k) many.allow(ip(k), kT0);
    EXPECT_EQ(many.size(), 3000u);
    for (uint32_t k = 0; k < 100; ++k)
        many.allow(ip(100000 + k), kT0 + from_seconds(20) + from_ms(k));
    // The query at 20 s sweeps the 3000 old records and leaves its own; the other 99 follow within
    // 99 ms and stay.
    EXPECT_EQ(many.size(), 1u + 99u);
    many.prune(kT0 + from_seconds(40));
    EXPECT_EQ(many.size(), 0u);
}

}  // namespace
}  // namespace libvell::dht
