// Congestion control and pacing of UdpStream: a byte-counting NewReno window with the HyStart++
// slow-start exit, restart after idle, and a token-bucket pacer that spreads a window over the
// round-trip time. All integer arithmetic; elapsed times are capped at 1 s so products fit.

#include <algorithm>

#include "p2p/link/udp_stream.h"

namespace libvell {

namespace {
constexpr Nanos kMs = 1'000'000;
constexpr Nanos kSec = 1'000 * kMs;
constexpr uint64_t kMinPaceCredit = 2400;
constexpr uint64_t kMaxSlowStartStep = 32 * 1200;

bool before(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}
}  // namespace

bool UdpStream::cwnd_allows(uint64_t n) const {
    return bytes_in_flight_ == 0 || bytes_in_flight_ + n <= cwnd_;
}

bool UdpStream::window_allows() const {
    if (state_ != State::Open || pending_.empty() || peer_window_ == 0) return false;
    if (unacked_.empty()) return true;
    return unacked_.size() < peer_window_ && unacked_.size() < kMaxWindowPackets &&
           cwnd_allows(pending_.front().payload());
}

bool UdpStream::pace_allows(uint64_t n) const {
    // The first packet of a burst is never held back.
    if (have_rtt_ && srtt_ > 0 && cwnd_ != 0 && bytes_in_flight_ != 0) return pace_credit_ >= n;
    return true;
}

bool UdpStream::can_transmit() const {
    return window_allows() && pace_allows(pending_.front().payload());
}

uint64_t UdpStream::pace_window() const {
    if (!have_rtt_ || srtt_ <= 0) return 0;
    if (cwnd_ < ssthresh_ && !css_) return 2 * uint64_t{cwnd_};
    return (5 * uint64_t{cwnd_}) >> 2;
}

uint64_t UdpStream::pace_bytes_over(Nanos d) const {
    const uint64_t w = pace_window();
    if (d <= 0 || w == 0) return 0;
    return static_cast<uint64_t>(d) * w / static_cast<uint64_t>(srtt_);
}

// Rounded up, so that the wake-up finds the credit there.
Nanos UdpStream::pace_wait(uint64_t n) const {
    const uint64_t w = pace_window();
    if (w == 0 || pace_credit_ >= n) return 0;
    return static_cast<Nanos>(((n - pace_credit_) * static_cast<uint64_t>(srtt_) + w - 1) / w);
}

void UdpStream::pace_accrue(Nanos now) {
    const Nanos elapsed = std::clamp<Nanos>(now - pace_time_, 0, kSec);
    const uint64_t w = pace_window();
    if (w == 0) {
        pace_time_ = now;
        pace_credit_ = kMinPaceCredit;
        return;
    }
    const uint64_t earned = pace_bytes_over(elapsed);
    // The clock moves on only by what the earned bytes are worth: dropping the fraction of a
    // byte at every pump would starve a pacer pumped more often than once per byte, and a stream
    // waiting for its last byte of credit would wake and find none, again and again.
    if (elapsed >= kSec)
        pace_time_ = now;
    else
        pace_time_ += static_cast<Nanos>(earned * static_cast<uint64_t>(srtt_) / w);
    pace_credit_ += earned;
    const uint64_t cap = std::max<uint64_t>(kMinPaceCredit, w * kMs / static_cast<uint64_t>(srtt_));
    pace_credit_ = std::min(pace_credit_, cap);
}

void UdpStream::pace_spend(uint64_t n) {
    pace_credit_ = pace_credit_ > n ? pace_credit_ - n : 0;
}

void UdpStream::arm_pace_wake(Nanos now) {
    pace_wake_ = 0;
    if (!window_allows()) return;
    const uint64_t payload = pending_.front().payload();
    if (pace_window() == 0 || payload <= pace_credit_) return;
    const Nanos wait = pace_wait(payload);
    if (wait > 0) pace_wake_ = now + wait;
}

void UdpStream::restart_after_idle(Nanos now) {
    if (bytes_in_flight_ != 0 || cwnd_ <= kInitialCwnd || now - last_data_send_ < rto_) return;
    const int64_t k = rto_ <= 0 ? 32 : (now - last_data_send_) / rto_;
    if (k < 32 && (cwnd_ >> k) > kInitialCwnd)
        cwnd_ >>= k;
    else
        cwnd_ = kInitialCwnd;
    last_data_send_ += k * rto_;
    pace_credit_ = 0;
    pace_time_ = now;
}

void UdpStream::grow_window(uint64_t acked) {
    uint64_t increase;
    if (cwnd_ < ssthresh_) {
        // Byte counting up to a run's worth per acknowledgement: a receiver acknowledges a run
        // of datagrams at once, and with two packets' worth the window grew 16 times slower
        // than it sent. The limit keeps one jump of the cumulative acknowledgement over a
        // repaired gap from opening the window by the whole gap.
        increase = std::min<uint64_t>(acked, kMaxSlowStartStep);
        if (css_) increase >>= 2;
    } else {
        increase = std::max<uint64_t>(acked * 1200 / cwnd_, 1);
    }
    cwnd_ = static_cast<uint32_t>(std::min<uint64_t>(cwnd_ + increase, kMaxCwnd));
}

void UdpStream::hystart_sample(Nanos r) {
    round_min_ = std::min(round_min_, r);
    ++round_samples_;
}

void UdpStream::hystart_reset() {
    css_ = false;
    css_rounds_ = 0;
    css_baseline_ = round_min_ = last_round_min_ = kInfinite;
    round_samples_ = 0;
    round_end_ = next_seq_ - 1;
}

void UdpStream::hystart_on_ack(uint32_t ack) {
    if (cwnd_ >= ssthresh_) {
        css_ = false;
        return;
    }
    bool conservative = css_;
    if (!conservative && round_samples_ >= 8 && round_min_ != kInfinite &&
        last_round_min_ != kInfinite) {
        const Nanos threshold =
            last_round_min_ < 32 * kMs ? 4 * kMs : std::min<Nanos>(last_round_min_ / 8, 16 * kMs);
        if (round_min_ >= last_round_min_ + threshold) {
            css_ = true;
            css_rounds_ = 0;
            css_baseline_ = round_min_;
            conservative = true;
        }
    }
    if (before(ack, round_end_)) return;

    const Nanos ended_min = round_min_;
    last_round_min_ = round_min_;
    round_min_ = kInfinite;
    round_samples_ = 0;
    round_end_ = next_seq_ - 1;
    if (!conservative) return;
    if (ended_min >= css_baseline_) {
        if (css_rounds_++ >= 4) {
            ssthresh_ = cwnd_;
            css_ = false;
        }
    } else {
        css_ = false;  // the delay signal was spurious: back to plain slow start
    }
}

void UdpStream::on_loss(bool timeout) {
    if (timeout) {
        ssthresh_ = static_cast<uint32_t>(std::max<uint64_t>(bytes_in_flight_ / 2, kMinSsthresh));
        cwnd_ = 1200;
    } else {
        ssthresh_ = cwnd_ = std::max<uint32_t>(cwnd_ / 2, kMinSsthresh);
    }
    css_ = false;
}

void UdpStream::enter_recovery() {
    if (in_recovery_) return;
    in_recovery_ = true;
    recovery_end_ = next_seq_ - 1;
    on_loss(false);
}

void UdpStream::on_timeout_loss() {
    on_loss(true);
    in_recovery_ = true;
    recovery_end_ = next_seq_ - 1;
}

}  // namespace libvell
