#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/send/send_follow_up.h"
#include "app/send/send_shared.h"

namespace bv {

// The hand-off to the companion app on this computer: writing the batch, opening the companion,
// waiting for it to take the batch, and booking batches taken later.
//
// Threads: main thread only; the batch is written on the background runner.
class LocalHandoff {
  public:
    static constexpr std::chrono::milliseconds kHandoffCheck{500};
    static constexpr std::chrono::seconds kHandoffWait{20};
    static constexpr std::chrono::seconds kReconcilePeriod{5};

    LocalHandoff(SendShared& shared, SendFollowUp& followUp, RecordingKeyProvider& keys)
        : shared_(shared), followUp_(followUp), keys_(keys) {}
    LocalHandoff(const LocalHandoff&) = delete;
    LocalHandoff& operator=(const LocalHandoff&) = delete;

    void chooseLocal();
    void reconcileHandoffs();
    // Books taken hand-offs every 5 s while any is open.
    void scheduleReconcile();
    void removeExpiredHandoffs();
    void forgetAttempt() { awaitedHandoff_.reset(); }

  private:
    void handoffWritten(int64_t generation, const std::vector<std::filesystem::path>& paths,
                        const LocalBrindlecast::Written& written);
    void checkHandoff(int64_t generation, const std::string& id, SendShared::TimePoint deadline);

    SendShared& shared_;
    SendFollowUp& followUp_;
    RecordingKeyProvider& keys_;
    std::optional<std::string> awaitedHandoff_;  // the batch the current attempt waits for
    bool reconciling_ = false;                   // a reconciliation is due
};

}  // namespace bv
