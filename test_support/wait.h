#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Checks `done` every few milliseconds until it holds or `limit` passes; returns its last value.
// Tests wait for the condition itself, never for a guessed time: CI machines are busy.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
