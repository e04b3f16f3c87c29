#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/send/send_shared.h"

namespace bv {

// After the offer: progress and rate, the end of the transfer, the loss of the receiver, cancel
// and quit, and the one place every attempt ends (booking a delivery, cleaning up).
//
// Threads: main thread only.
class SendFollowUp {
  public:
    static constexpr std::chrono::milliseconds kPeerLossGrace{2'000};
    static constexpr std::chrono::seconds kNoResponseAfter{290};

    explicit SendFollowUp(SendShared& shared) : shared_(shared) {}
    SendFollowUp(const SendFollowUp&) = delete;
    SendFollowUp& operator=(const SendFollowUp&) = delete;

    void transferProgressed(const filedrop::Transfer& transfer);
    // A transfer that failed because its connection went waits for the loss's event, which
    // says how the connection ended (at most kPeerLossGrace).
    void transferFinished(uint64_t transferId, const std::string& peerId, bool success);
    void peerDisconnected(const std::string& peerId, filedrop::Disconnection how);
    void finishSend(const SendOutcome& outcome);
    void cancel();
    void endForQuit();
    // A new attempt: nothing of the last one's transfer is remembered.
    void forgetAttempt();

  private:
    SendOutcome endedOutcome(bool success) const;
    void outcomeAfterPeerLeft(uint64_t transferId, const std::string& peerId);

    SendShared& shared_;
    std::optional<std::pair<SendShared::TimePoint, uint64_t>> lastSample_;
    bool sawCancelled_ = false;
    bool cancelledHere_ = false;
    // How the receiver's connection ended, once told; and whether the transfer's failure
    // waits to be told.
    std::optional<filedrop::Disconnection> peerLoss_;
    bool endAwaitsPeerLoss_ = false;
};

}  // namespace bv
