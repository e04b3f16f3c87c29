/*
 * Moves a send attempt from discovering through preparing to connecting, under a generation number
 * that grows at each restart or prepare, so a number returned earlier no longer matches.
 */
#include "app/send/attempt_state.h"

namespace bv {

void AttemptState::restart() {
    ++generation_;
    phase_ = SendPhase::of(SendPhase::Kind::discovering);
    batch_.reset();
    targetName_.clear();
    targetKind_ = DeviceKind::unknown;
    isLocalTarget_ = false;
}

int64_t AttemptState::prepare(std::string name, DeviceKind kind, bool local) {
    targetName_ = std::move(name);
    targetKind_ = kind;
    isLocalTarget_ = local;
    phase_ = SendPhase::of(SendPhase::Kind::preparing);
    return ++generation_;
}

// Leaves generation, phase and batch alone, so the number prepare() returned still matches after a
// rename.
void AttemptState::renameTarget(std::string name, DeviceKind kind) {
    targetName_ = std::move(name);
    targetKind_ = kind;
}

void AttemptState::staged(SendBatch batch) {
    batch_ = std::move(batch);
    phase_ = SendPhase::of(SendPhase::Kind::connecting);
}

}  // namespace bv
