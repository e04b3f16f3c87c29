#pragma once

// The smoothed rate, average and estimate of a transfer's progress reports. Pure arithmetic on
// times the caller passes (steady-clock nanoseconds), so the timing rules run on a virtual clock.

#include <cstdint>

namespace libvell {

struct ProgressSampler {
    int64_t started_at = 0;  // 0 until the first report
    int64_t sample_at = 0;
    uint64_t sample_bytes = 0;
    double rate_bps = 0;
};

struct ProgressFigures {
    double rate_bps = 0;
    double average_bps = 0;
    int64_t elapsed_ms = 0;
    int64_t eta_ms = 0;
};

// The rate moves at most every 250 ms; a gap of more than 2 s only restarts the sample, so a
// stall is not averaged in as a burst.
ProgressFigures sample_progress(ProgressSampler& sampler, int64_t now_ns, uint64_t bytes_done,
                                uint64_t total_bytes);

}  // namespace libvell
