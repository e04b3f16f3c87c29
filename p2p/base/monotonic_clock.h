#pragma once

#include <chrono>
#include <cstdint>

namespace libvell {

// The library's one reading of the monotonic clock, in nanoseconds (durations, deadlines and
// timers; never shown or stored as a date).
inline int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The same clock in whole milliseconds.
inline int64_t monotonic_ms() {
    return monotonic_ns() / 1'000'000;
}

}  // namespace libvell
