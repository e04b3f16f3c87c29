// The timing rules of progress reports on a virtual clock: when the rate moves, how it is
// smoothed, what a long silence does, and the elapsed, average and remaining-time figures.
#include "p2p/transfer/progress_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace libvell {
namespace {

// Feeds byte counts at chosen times to sample_progress and compares the figures it returns,
// without any real waiting. Each table row replays its reports in order through one
// ProgressSampler, which carries the state from call to call, and only the figures after the last
// report are checked.
struct Report {
    int64_t at_ms;
    uint64_t bytes;
};

// Rates are in bytes per second. The average divides all bytes so far by the elapsed time: in row
// 10, 4,000,000 bytes over 250 ms give 16e6, although only 250,000 arrived in that time.
struct Case {
    const char* what;
    std::vector<Report> reports;
    uint64_t total;
    double rate;
    int64_t elapsed_ms;
    double average;
    int64_t eta_ms;
};

// Steady-clock readings are never 0 in practice; 0 would read as "no report yet".
constexpr int64_t kStart = 5'000'000'000;

TEST(ProgressSampler, TimingRules) {
    // In row 5 the samples measure 1e6 and then 2e6, so the rate is 0.6 * 1e6 + 0.4 * 2e6 = 1.4e6,
    // and the remaining 8,500,000 bytes need 6071 ms.
    const Case cases[] = {
        {"1 first report is all zero", {{0, 500}}, 1000, 0, 0, 0, 0},
        {"2 100 ms later leaves the rate", {{0, 0}, {100, 100000}}, 1000000, 0, 100, 1e6, 0},
        {"3 249 ms is too soon to sample", {{0, 0}, {249, 249000}}, 1000000, 0, 249, 1e6, 0},
        {"4 250 ms gives the first rate", {{0, 0}, {250, 250000}}, 1000000, 1e6, 250, 1e6, 750},
        {"5 later samples are smoothed 0.6/0.4",
         {{0, 0}, {500, 500000}, {1000, 1500000}},
         10000000,
         1.4e6,
         1000,
         1.5e6,
         6071},
        {"6 100 ms after a sample changes nothing",
         {{0, 0}, {500, 500000}, {600, 900000}},
         10000000,
         1e6,
         600,
         1.5e6,
         9100},
        {"7 a gap of exactly 2 s still counts",
         {{0, 0}, {2000, 2000000}},
         4000000,
         1e6,
         2000,
         1e6,
         2000},
        {"8 a gap over 2 s only restarts the sample",
         {{0, 0}, {2001, 2001000}},
         4000000,
         0,
         2001,
         1e6,
         0},
        {"9 after a 3 s silence the rate keeps and the next sample starts from there",
         {{0, 0}, {500, 500000}, {3500, 600000}, {3750, 1100000}},
         10000000,
         1.4e6,
         3750,
         1100000.0 * 1000 / 3750,
         6357},
        {"10 10 MB at 1 MB/s with 4 MB done",
         {{0, 3750000}, {250, 4000000}},
         10000000,
         1e6,
         250,
         16e6,
         6000},
        {"11 no estimate once every byte is in", {{0, 0}, {250, 1000}}, 1000, 4000, 250, 4000, 0},
        {"12 no estimate at 1 B/s or less", {{0, 0}, {1000, 1}}, 100, 1, 1000, 1, 0},
    };
    for (const Case& c : cases) {
        // A new sampler for each row, since a kept rate or start time would leak into the next
        // one.
        ProgressSampler s;
        ProgressFigures f;
        for (const Report& r : c.reports)
            f = sample_progress(s, kStart + r.at_ms * 1'000'000, r.bytes, c.total);
        EXPECT_DOUBLE_EQ(f.rate_bps, c.rate) << c.what;
        EXPECT_EQ(f.elapsed_ms, c.elapsed_ms) << c.what;
        EXPECT_DOUBLE_EQ(f.average_bps, c.average) << c.what;
        EXPECT_EQ(f.eta_ms, c.eta_ms) << c.what;
    }
}

TEST(ProgressSampler, ElapsedCountsWholeMilliseconds) {
    ProgressSampler s;
    sample_progress(s, kStart, 0, 10);
    // One nanosecond short of a millisecond, so the elapsed time is cut to 0 and cannot serve as a
    // divisor for the 5 bytes.
    const ProgressFigures f = sample_progress(s, kStart + 999'999, 5, 10);
    EXPECT_EQ(f.elapsed_ms, 0);
    EXPECT_EQ(f.average_bps, 0);  // less than 1 ms gives no average
}

}  // namespace
}  // namespace libvell
