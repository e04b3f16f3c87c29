#pragma once

// How long a turn of a thread's work took of the thread's own time: its length less the time the
// thread stood ready without a processor. A busy machine (or a sanitizer's runtime on one) keeps
// a ready thread waiting; a wait on the disk does not count as ready, so a slow call made in the
// turn shows in full and only it does. For tests that bound how long a loop may wait.

#include <chrono>
#include <cstdio>
#include <utility>

namespace test_support {

// How long this thread has waited, ready, for a processor (zero where the kernel keeps no count:
// turns are then timed whole).
inline std::chrono::nanoseconds ready_time() {
    std::FILE* file = std::fopen("/proc/thread-self/schedstat", "re");
    if (!file) return std::chrono::nanoseconds(0);
    unsigned long long running = 0, waiting = 0;
    const bool read = std::fscanf(file, "%llu %llu", &running, &waiting) == 2;
    std::fclose(file);
    return std::chrono::nanoseconds(read ? static_cast<long long>(waiting) : 0);
}

// Runs `work` on this thread and gives the time it took, ready time left out.
template <typename Work>
std::chrono::milliseconds turn_time(Work&& work) {
    const std::chrono::nanoseconds readyBefore = ready_time();
    const auto start = std::chrono::steady_clock::now();
    std::forward<Work>(work)();
    const auto wall = std::chrono::steady_clock::now() - start;
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall -
                                                                 (ready_time() - readyBefore));
}

}  // namespace test_support
