#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/send/attempt_state.h"
#include "app/send/send_node.h"
#include "app/send/send_services.h"
#include "app/store/library/recording_item.h"
#include "platform/threads/handoff.h"
#include "platform/threads/scheduler.h"

namespace bv {

// After the offer: the offer under way, progress and rate, the end of the transfer, the loss of
// the receiver, cancel and quit, and the one place every attempt ends (booking a delivery,
// cleaning up). It keeps what the window shows of the transfer: bytes, rate, duration and the
// count sent.
//
// Threads: main thread only.
class SendFollowUp {
  public:
    using TimePoint = platform::Scheduler::Clock::time_point;
    // The offer under way: the receiver and the node's transfer.
    struct Offer {
        std::string peerId;
        uint64_t transferId = 0;
    };

    static constexpr std::chrono::milliseconds kPeerLossGrace{2'000};
    static constexpr std::chrono::seconds kNoResponseAfter{290};
    // A transfer whose bytes have not moved for this long has no rate to show: it waits.
    static constexpr std::chrono::seconds kRateStaleAfter{3};

    // `recordings`: those the flow holds, booked when a hand-off without a batch was taken.
    SendFollowUp(const SendServices& services, AttemptState& state,
                 const std::vector<RecordingItem>& recordings)
        : services_(services), state_(state), recordings_(recordings) {}
    SendFollowUp(const SendFollowUp&) = delete;
    SendFollowUp& operator=(const SendFollowUp&) = delete;

    uint64_t bytesSent() const { return bytesSent_; }
    double bytesPerSecond() const { return bytesPerSecond_; }
    // The bytes under way have not moved for kRateStaleAfter: what bytesPerSecond() holds is
    // no longer a rate.
    bool stalled() const { return stalled_; }
    double duration() const { return duration_; }
    int64_t sentCount() const { return sentCount_; }

    // The node took the offer of transfer `transferId` to `peerId` now.
    void offered(const std::string& peerId, uint64_t transferId);
    // Whether that transfer to that peer is the offer under way.
    bool isOffered(uint64_t transferId, const std::string& peerId) const {
        return offer_ && offer_->transferId == transferId && offer_->peerId == peerId;
    }
    // Forgets the offer under way (its end report then matches nothing) and returns it.
    std::optional<Offer> withdrawOffer() { return std::exchange(offer_, std::nullopt); }
    // What the duration is counted from, when it is not the transfer's first progress.
    void sendingFrom(TimePoint since) { sendingSince_ = since; }

    void transferProgressed(const filedrop::Transfer& transfer);
    // A transfer that failed because its connection went waits for the loss's event, which
    // says how the connection ended (at most kPeerLossGrace).
    void transferFinished(uint64_t transferId, const std::string& peerId, bool success);
    void peerDisconnected(const std::string& peerId, filedrop::Disconnection how);
    void finishSend(const SendOutcome& outcome);
    // False when there was nothing to cancel (discovering or finished): the flow may close.
    bool cancel();
    // The application quits: ends an offer to another device at once. False when there was
    // none.
    bool endOfferForQuit();
    // A new attempt: nothing of the last one's transfer is remembered.
    void forgetAttempt();

  private:
    SendOutcome endedOutcome(bool success) const;
    void outcomeAfterPeerLeft(uint64_t transferId, const std::string& peerId);
    void checkForStall();

    const SendServices& services_;
    AttemptState& state_;
    const std::vector<RecordingItem>& recordings_;

    std::optional<Offer> offer_;
    std::optional<TimePoint> offeredAt_;
    std::optional<TimePoint> sendingSince_;
    uint64_t bytesSent_ = 0;  // what the receiver confirmed it has
    double bytesPerSecond_ = 0;
    double duration_ = 0;
    int64_t sentCount_ = 0;
    std::optional<std::pair<TimePoint, uint64_t>> lastSample_;
    std::optional<TimePoint> lastMoved_;  // when the confirmed bytes last grew
    bool stalled_ = false;
    bool stallCheckPending_ = false;
    bool sawCancelled_ = false;
    bool cancelledHere_ = false;
    // How the receiver's connection ended, once told; and whether the transfer's failure
    // waits to be told.
    std::optional<filedrop::Disconnection> peerLoss_;
    bool endAwaitsPeerLoss_ = false;

    platform::Lifetime lifetime_;  // last: late jobs check it
};

}  // namespace bv
