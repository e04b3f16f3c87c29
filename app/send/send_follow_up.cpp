// After the offer: progress and rate, the end of the transfer, peer loss, cancel, and the one
// place every attempt ends.
#include "app/send/send_follow_up.h"

namespace bv {
namespace {

double secondsBetween(platform::Scheduler::Clock::time_point from,
                      platform::Scheduler::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void SendFollowUp::transferProgressed(const filedrop::Transfer& transfer) {
    if (!shared_.isActive(transfer.id, transfer.peerId)) return;
    if (transfer.status == filedrop::TransferStatus::cancelled) sawCancelled_ = true;
    const SendShared::TimePoint now = shared_.mainThread.now();
    if ((transfer.bytesTransferred > 0 || transfer.status == filedrop::TransferStatus::active) &&
        shared_.phase.kind == SendPhase::Kind::awaitingAccept) {
        shared_.phase = SendPhase::of(SendPhase::Kind::sending);
        shared_.sendingSince = now;
    }
    if (lastSample_ && lastSample_->second < transfer.bytesTransferred) {
        const double dt = secondsBetween(lastSample_->first, now);
        if (dt > 0) {
            const double rate =
                static_cast<double>(transfer.bytesTransferred - lastSample_->second) / dt;
            shared_.bytesPerSecond =
                shared_.bytesPerSecond == 0 ? rate : 0.3 * rate + 0.7 * shared_.bytesPerSecond;
        }
    }
    lastSample_ = {now, transfer.bytesTransferred};
    shared_.bytesSent = transfer.bytesTransferred;
    shared_.notify();
}

SendOutcome SendFollowUp::endedOutcome(bool success) const {
    using Kind = SendOutcome::Kind;
    if (success) return SendOutcome::of(Kind::sent);
    // The node reports a transfer we cancelled as failed: we know better.
    if (cancelledHere_) return SendOutcome::of(Kind::cancelledHere);
    if (sawCancelled_) return SendOutcome::of(Kind::cancelledOnPhone);
    // Accepted: it stopped, after what the receiver confirmed (maybe nothing). A connection
    // that went without word of how counts as closed.
    if (shared_.phase.kind == SendPhase::Kind::sending) {
        const bool closed =
            peerLoss_ ? *peerLoss_ == filedrop::Disconnection::closed : endAwaitsPeerLoss_;
        return closed ? SendOutcome::closedAfter(shared_.bytesSent)
                      : SendOutcome::stoppedAfter(shared_.bytesSent);
    }
    if (shared_.offeredAt && shared_.mainThread.now() - *shared_.offeredAt >= kNoResponseAfter)
        return SendOutcome::of(Kind::noResponse);
    return SendOutcome::of(Kind::declined);
}

void SendFollowUp::transferFinished(uint64_t transferId, const std::string& peerId, bool success) {
    if (!shared_.isActive(transferId, peerId)) return;
    const bool stopped = !success && !cancelledHere_ && !sawCancelled_ &&
                         shared_.phase.kind == SendPhase::Kind::sending;
    if (stopped && !peerLoss_ && !shared_.node.isConnected(peerId)) {
        // The connection went, and the library ended the transfer before its loss was told
        // here: the loss's event follows, with how the connection ended.
        endAwaitsPeerLoss_ = true;
        platform::Lifetime::Watch alive = shared_.lifetime.watch();
        shared_.mainThread.postAfter(kPeerLossGrace, [alive, this, transferId, peerId] {
            if (alive.alive()) outcomeAfterPeerLeft(transferId, peerId);
        });
        return;
    }
    finishSend(endedOutcome(success));
}

void SendFollowUp::peerDisconnected(const std::string& peerId, filedrop::Disconnection how) {
    for (auto it = shared_.manualPeers.begin(); it != shared_.manualPeers.end();) {
        it = it->second == peerId ? shared_.manualPeers.erase(it) : std::next(it);
    }
    if (!shared_.active || shared_.active->peerId != peerId) return;
    peerLoss_ = how;
    if (endAwaitsPeerLoss_) {
        finishSend(endedOutcome(false));
        return;
    }
    const uint64_t transferId = shared_.active->transferId;
    platform::Lifetime::Watch alive = shared_.lifetime.watch();
    shared_.mainThread.postAfter(kPeerLossGrace, [alive, this, transferId, peerId] {
        if (alive.alive()) outcomeAfterPeerLeft(transferId, peerId);
    });
}

void SendFollowUp::outcomeAfterPeerLeft(uint64_t transferId, const std::string& peerId) {
    if (!shared_.isActive(transferId, peerId))
        return;  // an end report, a cancel or a new attempt came first
    finishSend(endedOutcome(false));
}

void SendFollowUp::forgetAttempt() {
    lastSample_.reset();
    sawCancelled_ = false;
    cancelledHere_ = false;
    peerLoss_.reset();
    endAwaitsPeerLoss_ = false;
}

void SendFollowUp::finishSend(const SendOutcome& outcome) {
    if (outcome.kind == SendOutcome::Kind::handedOver) {
        shared_.browser.stop();
        shared_.phase = SendPhase::finished(outcome);
        shared_.notify();
        return;
    }
    if (outcome.kind == SendOutcome::Kind::sent) {
        std::vector<std::filesystem::path> delivered;
        if (shared_.batch) {
            shared_.sentCount = static_cast<int64_t>(shared_.batch->files.size());
            for (const SendFile& file : shared_.batch->files) {
                if (auto source = shared_.batch->sources.find(file.name);
                    source != shared_.batch->sources.end()) {
                    delivered.push_back(source->second);
                }
            }
        } else {
            shared_.sentCount = static_cast<int64_t>(shared_.recordings.size());
            for (const RecordingItem& item : shared_.recordings) delivered.push_back(item.url);
        }
        const bool deleteAfterSend =
            shared_.settings.boolForKey(kDeleteAfterSendKey).value_or(false);
        shared_.library.markSent(delivered, shared_.targetName, deviceTypeText(shared_.targetKind),
                                 deleteAfterSend);
    }
    if (shared_.sendingSince)
        shared_.duration = secondsBetween(*shared_.sendingSince, shared_.mainThread.now());
    if (shared_.batch)
        shared_.batch->removeStaging();  // the batch stays listed for the result view
    shared_.active.reset();
    shared_.browser.stop();
    shared_.phase = SendPhase::finished(outcome);
    shared_.notify();
}

void SendFollowUp::cancel() {
    using Kind = SendPhase::Kind;
    switch (shared_.phase.kind) {
        case Kind::awaitingAccept:
        case Kind::sending:
            if (shared_.phase.kind == Kind::awaitingAccept && shared_.isLocalTarget) {
                ++shared_.attempt;
                finishSend(SendOutcome::of(SendOutcome::Kind::handedOver));
                return;
            }
            if (!shared_.active) return;  // between a receiver's selection and the new offer
            cancelledHere_ = true;
            try {
                shared_.node.cancel(shared_.active->transferId, shared_.active->peerId);
            } catch (const std::exception&) {
                finishSend(SendOutcome::of(SendOutcome::Kind::cancelledHere));
            }
            return;
        case Kind::preparing:
        case Kind::connecting:
            ++shared_.attempt;
            if (shared_.handoffCancelled) shared_.handoffCancelled->store(true);
            if (shared_.batch) shared_.batch->removeStaging();
            shared_.batch.reset();
            shared_.phase = SendPhase::finished(SendOutcome::of(SendOutcome::Kind::cancelledHere));
            shared_.notify();
            return;
        case Kind::discovering:
        case Kind::finished:
            shared_.close();
            return;
    }
}

void SendFollowUp::endForQuit() {
    using Kind = SendPhase::Kind;
    const bool offered =
        shared_.phase.kind == Kind::awaitingAccept || shared_.phase.kind == Kind::sending;
    if (offered && !shared_.isLocalTarget) {
        // cancel() would wait for the node to report the end, which a quitting application
        // never sees.
        if (shared_.active) {
            try {
                shared_.node.cancel(shared_.active->transferId, shared_.active->peerId);
            } catch (const std::exception&) {
            }
        }
        ++shared_.attempt;
        cancelledHere_ = true;
        finishSend(SendOutcome::of(SendOutcome::Kind::cancelledHere));
    } else if (!shared_.phase.isIdle()) {
        cancel();  // ends at once before the offer and for a hand-off to this computer
    }
    shared_.close();
}

}  // namespace bv
