#pragma once

// Time in libvell: one type for instants and durations, and one injectable clock.

#include <chrono>
#include <cstdint>
#include <functional>

namespace libvell {

// Monotonic nanoseconds, for instants and durations alike (deadlines, timers, time-outs; never
// shown or stored as a date).
using Nanos = int64_t;

// A source of monotonic nanoseconds. Services take one so that tests can run them on a virtual
// clock; an empty one stands for monotonic_ns.
using Clock = std::function<Nanos()>;

inline constexpr Nanos kNanosPerMs = 1'000'000;

constexpr Nanos from_ms(int64_t ms) {
    return ms * kNanosPerMs;
}

constexpr Nanos from_seconds(int64_t seconds) {
    return seconds * 1000 * kNanosPerMs;
}

constexpr int64_t to_ms(Nanos ns) {
    return ns / kNanosPerMs;
}

// The library's one reading of the monotonic clock.
inline Nanos monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The same clock in whole milliseconds.
inline int64_t monotonic_ms() {
    return monotonic_ns() / kNanosPerMs;
}

// What `clock` reads, or the monotonic clock when it is empty.
inline Nanos read_clock(const Clock& clock) {
    return clock ? clock() : monotonic_ns();
}

}  // namespace libvell
