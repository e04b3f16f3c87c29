#pragma once

// Rate limit for log lines that outside input can trigger at will (a flood of malformed
// datagrams): each text key is written at most once per interval; the lines left out in between
// are counted and the next written line of that key says how many. Thread-safe.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace libvell {

class LogThrottle {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LogThrottle(
        std::chrono::milliseconds interval = std::chrono::seconds(1),
        Clock clock = [] { return std::chrono::steady_clock::now(); });

    // Writes `message` at `level` under `module` unless a line of the same key went out less than
    // the interval ago. The key is the fixed part of the text (the message may add a value).
    // Does nothing, not even count, when the level is not enabled.
    void log(int level, std::string_view module, std::string_view key, const std::string& message);

    // Test seams.
    void set_clock(Clock clock);
    void reset();

  private:
    struct Entry {
        std::chrono::steady_clock::time_point last{};
        bool written = false;
        uint64_t left_out = 0;
    };
    std::mutex mutex_;
    std::chrono::milliseconds interval_;
    Clock clock_;
    std::unordered_map<std::string, Entry> entries_;  // one per fixed text: a small, closed set
};

}  // namespace libvell
