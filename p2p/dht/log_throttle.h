#pragma once

// Rate limit for log lines that outside input can trigger at will (a flood of malformed
// datagrams): each text key is written at most once per interval; the lines left out in between
// are counted and the next written line of that key says how many. Thread-safe.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "p2p/base/monotonic_clock.h"

namespace libvell {

class LogThrottle {
  public:
    // An empty clock reads the monotonic clock.
    explicit LogThrottle(Nanos interval = from_seconds(1), Clock clock = {});

    // Writes `message` at `level` under `module` unless a line of the same key went out less than
    // the interval ago. The key is the fixed part of the text (the message may add a value).
    // Does nothing, not even count, when the level is not enabled.
    void log(int level, std::string_view module, std::string_view key, const std::string& message);

    // Test seams.
    void set_clock(Clock clock);
    void reset();

  private:
    struct Entry {
        Nanos last = 0;
        bool written = false;
        uint64_t left_out = 0;
    };
    std::mutex mutex_;
    Nanos interval_;
    Clock clock_;
    std::unordered_map<std::string, Entry> entries_;  // one per fixed text: a small, closed set
};

}  // namespace libvell
