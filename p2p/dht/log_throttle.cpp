/*
 * Decides under one mutex whether a line is due for its key and counts it if not, then calls the
 * logger after the lock is released, so slow log output does not block other threads here.
 */
#include "p2p/dht/log_throttle.h"

#include "p2p/base/logger.h"

namespace libvell {

LogThrottle::LogThrottle(Nanos interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

void LogThrottle::log(int level, std::string_view module, std::string_view key,
                      const std::string& message) {
    Logger& logger = Logger::getInstance();
    if (!logger.enabled(level)) return;
    uint64_t left_out = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Nanos now = read_clock(clock_);
        Entry& e = entries_[std::string(key)];
        // A held-back line does not move last, so a steady flood still gets through once per
        // interval: at 1 s, lines at 0, 0.4 and 1.1 s write the first and third, the third
        // reporting 1 left out.
        if (e.written && now - e.last < interval_) {
            ++e.left_out;
            return;
        }
        e.written = true;
        e.last = now;
        left_out = e.left_out;
        e.left_out = 0;
    }
    if (left_out == 0) {
        logger.log(level, module, message);
    } else {
        logger.log(level, module,
                   message + " (" + std::to_string(left_out) + " more like it left out)");
    }
}

void LogThrottle::set_clock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void LogThrottle::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

}  // namespace libvell
