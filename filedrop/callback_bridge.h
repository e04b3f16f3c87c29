#pragma once

#include "platform/threads/monotonic_clock.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace filedrop {

// The gate between the library's callback threads and the node's main thread: an open flag,
// a generation and a per-transfer progress throttle.
//
// Threads: every operation may be called from any thread; each takes the bridge's lock for its
// short body and calls nothing while holding it.
//
// Generations: open() and close() each start a new generation. A callback that passes the gate
// gets the current generation and carries it in its main-thread job; the job runs its handler
// only while isCurrent() still holds. So a job queued before a stop (or before a stop and a new
// start) never touches the state of the node it was raised for, which no longer exists.
class CallbackBridge {
  public:
    explicit CallbackBridge(platform::MonotonicClock& clock = platform::systemMonotonicClock())
        : clock_(clock) {}
    CallbackBridge(const CallbackBridge&) = delete;
    CallbackBridge& operator=(const CallbackBridge&) = delete;

    // Both forget all progress history and start a new generation.
    void open();
    void close();
    bool isOpen() const;

    // The gate: the current generation while open, none while closed.
    std::optional<uint64_t> admit() const;
    // Whether a job admitted in `generation` may still run (main thread, when the job runs).
    bool isCurrent(uint64_t generation) const;

    // The progress throttle: the first report of a transfer and every change of state pass;
    // otherwise a report passes only when its whole percent differs from the last one passed
    // and at least 100 ms went by since then. False while closed.
    // A report with new figures that does not pass is held, the latest one only, so that the
    // figures before a quiet spell (a receiver that stopped confirming) are never lost: when a
    // report is held and no flush is pending yet, `flushLater` is set, and the caller calls
    // takeHeld once kMinimumInterval has passed.
    bool shouldPublish(uint64_t transferId, uint64_t done, uint64_t total, int32_t state,
                       bool* flushLater = nullptr);
    struct Report {
        uint64_t done = 0;
        uint64_t total = 0;
        int32_t state = 0;
    };
    // The report held back for the transfer, counted as passed now; none when a later report
    // passed meanwhile or the transfer was forgotten.
    std::optional<Report> takeHeld(uint64_t transferId);
    // Forgets the transfer's history (at its completion), so a later report passes again.
    void forget(uint64_t transferId);

    static constexpr int64_t kMinimumInterval = 100'000'000;  // ns

  private:
    struct Published {
        int64_t at = 0;
        int64_t percent = 0;
        int32_t status = 0;
        uint64_t done = 0;
        std::optional<Report> held;
        bool flushPending = false;
    };

    platform::MonotonicClock& clock_;
    mutable std::mutex lock_;
    bool isOpen_ = true;
    uint64_t generation_ = 1;
    std::unordered_map<uint64_t, Published> lastPublished_;
};

}  // namespace filedrop
