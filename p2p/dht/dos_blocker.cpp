/*
 * Rate-limits datagrams by source address, with one record per address: allow opens windows,
 * counts and bans, and prune drops the records that no longer matter.
 */
#include "p2p/dht/dos_blocker.h"

#include "p2p/base/logger.h"

namespace libvell::dht {

bool DosBlocker::allow(const IpAddress& ip, Nanos now) {
    Record& r = records_[ip];
    if (now < r.banned_until) return false;
    if (now - r.window_start < kWindow) {
        if (r.count++ >= kMaxPerWindow) {
            // The ban outlasts the window, so the first datagram after it opens a new window with
            // count 1.
            r.banned_until = now + kBan;
            VELL_LOG(DEBUG, "dht",
                     "rate-limit ban: " + ip.to_string() + " (" + std::to_string(r.count) +
                         " queries in window)");
            return false;
        }
    } else {
        r.window_start = now;
        r.count = 1;
    }
    // swept_ lets the first sweep run even when the clock is still below kSweepInterval.
    if (records_.size() > kSweepAbove && (!swept_ || now - last_sweep_ >= kSweepInterval))
        prune(now);
    return true;
}

void DosBlocker::prune(Nanos now) {
    swept_ = true;
    last_sweep_ = now;
    for (auto it = records_.begin(); it != records_.end();) {
        const bool banned = now < it->second.banned_until;
        const bool in_window = now - it->second.window_start < kWindow;
        it = banned || in_window ? std::next(it) : records_.erase(it);
    }
}

}  // namespace libvell::dht
