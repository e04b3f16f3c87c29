#pragma once

// Where the current send attempt stands, as the window shows it: its generation, its phase, the
// staged batch and the target. The parts of the send model move it on through the steps below;
// nothing else writes it.
//
// Threads: main thread only.

#include "app/send/send_batch.h"
#include "app/send/send_types.h"

#include <cstdint>
#include <optional>
#include <string>

namespace bv {

class AttemptState {
  public:
    // Every asynchronous step carries the generation it began in and compares it.
    int64_t generation() const { return generation_; }
    const SendPhase& phase() const { return phase_; }
    const std::optional<SendBatch>& batch() const { return batch_; }
    const std::string& targetName() const { return targetName_; }
    DeviceKind targetKind() const { return targetKind_; }
    // The companion app on this computer.
    bool isLocalTarget() const { return isLocalTarget_; }

    // A new attempt on the device list: nothing of the last one is kept.
    void restart();
    // Every step under way belongs to the past; the phase stays.
    void supersede() { ++generation_; }
    // Staging for `name` begins, in a new generation (returned).
    int64_t prepare(std::string name, DeviceKind kind, bool local);
    // The receiver that answered has a name of its own.
    void renameTarget(std::string name, DeviceKind kind);
    // Staged: on to the dial.
    void staged(SendBatch batch);
    // What the receiver chose of the batch replaces it.
    void restaged(SendBatch batch) { batch_ = std::move(batch); }
    // The batch is gone (its staging removed by the caller).
    void unstaged() { batch_.reset(); }
    // Back on the device list, for another choice.
    void backToList() { phase_ = SendPhase::of(SendPhase::Kind::discovering); }
    void awaitingAccept() { phase_ = SendPhase::of(SendPhase::Kind::awaitingAccept); }
    void sending() { phase_ = SendPhase::of(SendPhase::Kind::sending); }
    void finish(SendOutcome outcome) { phase_ = SendPhase::finished(std::move(outcome)); }

  private:
    int64_t generation_ = 0;
    SendPhase phase_;
    std::optional<SendBatch> batch_;
    std::string targetName_;
    DeviceKind targetKind_ = DeviceKind::unknown;
    bool isLocalTarget_ = false;
};

}  // namespace bv
