/*
 * Turns a running byte count into speed, average and time left: each call first updates the
 * smoothed rate in the caller's sampler, then derives the figures from it.
 */
#include "p2p/transfer/progress_sampler.h"

namespace libvell {

namespace {

constexpr int64_t kSampleEveryNs = 250'000'000;
constexpr int64_t kLongestGapMs = 2000;

void update_rate(ProgressSampler& s, int64_t now, uint64_t bytes) {
    if (s.started_at == 0) {
        s.started_at = s.sample_at = now;
        s.sample_bytes = bytes;
        return;
    }
    if (now - s.sample_at < kSampleEveryNs) return;
    const int64_t gap_ms = (now - s.sample_at) / 1'000'000;
    // After a longer gap the old rate stands but the baseline still moves, so a pause does not
    // drag the speed down.
    if (gap_ms <= kLongestGapMs) {
        const double instant = double(bytes - s.sample_bytes) * 1000.0 / double(gap_ms);
        // From a rate of 1000, 125 bytes in 250 ms give an instant of 500 and a new rate of 800.
        s.rate_bps = s.rate_bps > 0 ? 0.6 * s.rate_bps + 0.4 * instant : instant;
    }
    s.sample_at = now;
    s.sample_bytes = bytes;
}

}  // namespace

ProgressFigures sample_progress(ProgressSampler& s, int64_t now_ns, uint64_t bytes_done,
                                uint64_t total_bytes) {
    update_rate(s, now_ns, bytes_done);
    ProgressFigures f;
    f.rate_bps = s.rate_bps;
    f.elapsed_ms = (now_ns - s.started_at) / 1'000'000;
    f.average_bps = f.elapsed_ms >= 1 ? double(bytes_done) * 1000.0 / double(f.elapsed_ms) : 0;
    // Keeps a zero or tiny rate out of the division.
    if (bytes_done < total_bytes && s.rate_bps > 1)
        f.eta_ms = static_cast<int64_t>(double(total_bytes - bytes_done) / s.rate_bps * 1000.0);
    return f;
}

}  // namespace libvell
