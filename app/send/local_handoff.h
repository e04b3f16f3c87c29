#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/send/attempt_state.h"
#include "app/send/local_brindlecast.h"
#include "app/send/send_follow_up.h"
#include "app/send/send_services.h"
#include "app/store/library/recording_item.h"
#include "platform/threads/handoff.h"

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

    // `local`: the companion; none, never offered. `recordings`: those the flow holds.
    LocalHandoff(const SendServices& services, AttemptState& state, SendFollowUp& followUp,
                 const std::vector<RecordingItem>& recordings,
                 std::shared_ptr<const LocalBrindlecast> local)
        : services_(services),
          state_(state),
          followUp_(followUp),
          recordings_(recordings),
          local_(std::move(local)) {}
    LocalHandoff(const LocalHandoff&) = delete;
    LocalHandoff& operator=(const LocalHandoff&) = delete;

    void chooseLocal();
    // Tells a batch still being written to stop.
    void stopWriting();
    void reconcileHandoffs();
    // Books taken hand-offs every 5 s while any is open.
    void scheduleReconcile();
    void removeExpiredHandoffs();
    void forgetAttempt() { awaitedHandoff_.reset(); }

  private:
    void handoffWritten(int64_t generation, const std::vector<std::filesystem::path>& paths,
                        const LocalBrindlecast::Written& written);
    void checkHandoff(int64_t generation, const std::string& id, SendFollowUp::TimePoint deadline);

    const SendServices& services_;
    AttemptState& state_;
    SendFollowUp& followUp_;
    const std::vector<RecordingItem>& recordings_;
    const std::shared_ptr<const LocalBrindlecast> local_;

    std::optional<std::string> awaitedHandoff_;           // the batch the current attempt waits for
    bool reconciling_ = false;                            // a reconciliation is due
    std::shared_ptr<std::atomic<bool>> writerCancelled_;  // tells the last batch writer

    platform::Lifetime lifetime_;
    const platform::WorkPlace work_{services_.background, services_.mainThread, lifetime_};
};

}  // namespace bv
