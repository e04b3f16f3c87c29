// After the offer: progress and rate, the end of the transfer, peer loss, cancel, and the one
// place every attempt ends.
#include "BrindlecastVezareMac/send/send_model.h"

namespace bv {
namespace {

double secondsBetween(platform::Scheduler::Clock::time_point from,
                      platform::Scheduler::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void SendModel::transferProgressed(const filedrop::Transfer& transfer) {
    if (!isActive(transfer.id, transfer.peerId)) return;
    // Kept for endedOutcome(), because the final report carries only success or failure.
    if (transfer.status == filedrop::TransferStatus::cancelled) sawCancelled_ = true;
    const TimePoint now = mainThread_.now();
    // The first byte or an active status, whichever is reported first, counts as acceptance and
    // starts the duration.
    if ((transfer.bytesTransferred > 0 || transfer.status == filedrop::TransferStatus::active) &&
        phase_.kind == SendPhase::Kind::awaitingAccept) {
        phase_ = SendPhase::of(SendPhase::Kind::sending);
        sendingSince_ = now;
    }
    // A rate needs an earlier sample and new bytes. A report without new bytes leaves the rate
    // alone but still renews the sample, so the next rate covers only the time since then.
    if (lastSample_ && lastSample_->second < transfer.bytesTransferred) {
        const double dt = secondsBetween(lastSample_->first, now);
        if (dt > 0) {
            const double rate =
                static_cast<double>(transfer.bytesTransferred - lastSample_->second) / dt;
            // The first rate is taken as it is, later ones are smoothed: 1000 B/s followed by a
            // measured 2000 B/s gives 0.3 * 2000 + 0.7 * 1000 = 1300 B/s.
            bytesPerSecond_ = bytesPerSecond_ == 0 ? rate : 0.3 * rate + 0.7 * bytesPerSecond_;
        }
    }
    lastSample_ = {now, transfer.bytesTransferred};
    bytesSent_ = transfer.bytesTransferred;
    notify();
}

// The order of the checks decides the result. Known cancels come before the byte count, so a
// cancel halfway is not shown as a broken transfer. With no bytes sent, the time since the offer
// separates no response from declined.
SendOutcome SendModel::endedOutcome(bool success) const {
    using Kind = SendOutcome::Kind;
    if (success) return SendOutcome::of(Kind::sent);
    // The node reports a transfer we cancelled as failed: we know better.
    if (cancelledHere_) return SendOutcome::of(Kind::cancelledHere);
    if (sawCancelled_) return SendOutcome::of(Kind::cancelledOnPhone);
    if (bytesSent_ > 0) return SendOutcome::stoppedAfter(bytesSent_);
    if (offeredAt_ && mainThread_.now() - *offeredAt_ >= kNoResponseAfter)
        return SendOutcome::of(Kind::noResponse);
    return SendOutcome::of(Kind::declined);
}

// Reports on a transfer that is no longer active are dropped, such as the end of an offer that
// selectionReceived() replaced.
void SendModel::transferFinished(uint64_t transferId, const std::string& peerId, bool success) {
    if (!isActive(transferId, peerId)) return;
    finishSend(endedOutcome(success));
}

void SendModel::peerDisconnected(const std::string& peerId) {
    // Removes every address that led to this peer; erase() returns the next entry, so the loop
    // advances in both cases.
    for (auto it = manualPeers_.begin(); it != manualPeers_.end();) {
        it = it->second == peerId ? manualPeers_.erase(it) : std::next(it);
    }
    if (!active_ || active_->peerId != peerId) return;
    const uint64_t transferId = active_->transferId;
    std::weak_ptr<int> alive = alive_;
    // The wait gives the node's own end report time to come first, which may still be a success.
    // The captured id keeps this timer from ending a newer offer.
    mainThread_.postAfter(kPeerLossGrace, [alive, this, transferId, peerId] {
        if (alive.lock()) outcomeAfterPeerLeft(transferId, peerId);
    });
}

void SendModel::outcomeAfterPeerLeft(uint64_t transferId, const std::string& peerId) {
    if (!isActive(transferId, peerId))
        return;  // an end report, a cancel or a new attempt came first
    finishSend(endedOutcome(false));
}

// Records the result, releases what the attempt held and shows the finished phase. A hand-off
// leaves early: its staged files are not removed here, and nothing is marked as sent.
void SendModel::finishSend(const SendOutcome& outcome) {
    if (outcome.kind == SendOutcome::Kind::handedOver) {
        browser_.stop();
        phase_ = SendPhase::finished(outcome);
        notify();
        return;
    }
    if (outcome.kind == SendOutcome::Kind::sent) {
        std::vector<std::filesystem::path> delivered;
        if (batch_) {
            sentCount_ = static_cast<int64_t>(batch_->files.size());
            // Leads from the staged names back to the recordings, so after a selection only the
            // files in the cut batch are marked as sent.
            for (const SendFile& file : batch_->files) {
                if (auto source = batch_->sources.find(file.name);
                    source != batch_->sources.end()) {
                    delivered.push_back(source->second);
                }
            }
        } else {
            sentCount_ = static_cast<int64_t>(recordings_.size());
            for (const RecordingItem& item : recordings_) delivered.push_back(item.url);
        }
        const bool deleteAfterSend = settings_.boolForKey(kDeleteAfterSendKey).value_or(false);
        library_.markSent(delivered, targetName_, deviceTypeText(targetKind_), deleteAfterSend);
    }
    if (sendingSince_) duration_ = secondsBetween(*sendingSince_, mainThread_.now());
    if (batch_) batch_->removeStaging();  // the batch stays listed for the result view
    // From here on, late reports and the peer-loss timer no longer match a transfer.
    active_.reset();
    browser_.stop();
    phase_ = SendPhase::finished(outcome);
    notify();
}

void SendModel::cancel() {
    using Kind = SendPhase::Kind;
    switch (phase_.kind) {
        case Kind::awaitingAccept:
        case Kind::sending:
            // A waiting offer to a local target is not withdrawn; leaving it counts as handed
            // over.
            if (phase_.kind == Kind::awaitingAccept && isLocalTarget_) {
                ++attempt_;
                finishSend(SendOutcome::of(SendOutcome::Kind::handedOver));
                return;
            }
            if (!active_) return;  // between a receiver's selection and the new offer
            // Set before the node is told, so its end report is already read as our cancel. The
            // attempt normally ends in transferFinished(), and here only if the call throws.
            cancelledHere_ = true;
            try {
                node_.cancel(active_->transferId, active_->peerId);
            } catch (const std::exception&) {
                finishSend(SendOutcome::of(SendOutcome::Kind::cancelledHere));
            }
            return;
        case Kind::preparing:
        case Kind::connecting:
            // Nothing is offered yet, so the attempt ends at once. The new number makes staged()
            // and continueAfterConnect() discard what still arrives.
            ++attempt_;
            if (handoffCancelled_) handoffCancelled_->store(true);
            if (batch_) batch_->removeStaging();
            batch_.reset();
            phase_ = SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere));
            notify();
            return;
        case Kind::discovering:
        case Kind::finished:
            close();
            return;
    }
}

// Ends a running attempt without waiting for the node, then closes. An exception from the node is
// ignored so that the staged files are still removed.
void SendModel::endForQuit() {
    using Kind = SendPhase::Kind;
    const bool offered = phase_.kind == Kind::awaitingAccept || phase_.kind == Kind::sending;
    if (offered && !isLocalTarget_) {
        // cancel() would wait for the node to report the end, which a quitting application
        // never sees.
        if (active_) {
            try {
                node_.cancel(active_->transferId, active_->peerId);
            } catch (const std::exception&) {
            }
        }
        ++attempt_;
        cancelledHere_ = true;
        finishSend(SendOutcome::of(SendOutcome::Kind::cancelledHere));
    } else if (!phase_.isIdle()) {
        cancel();  // ends at once before the offer and for a hand-off to this computer
    }
    close();
}

}  // namespace bv
