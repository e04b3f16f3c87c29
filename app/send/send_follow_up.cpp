// After the offer: progress and rate, the end of the transfer, peer loss, cancel, and the one
// place every attempt ends.
#include "app/send/send_follow_up.h"

#include "app/send/send_log.h"
#include "app/send/send_settings.h"
#include "app/store/library/recording_library.h"
#include "filedrop/bonjour_browser.h"
#include "platform/files/settings_store.h"
#include "platform/threads/observable.h"

namespace bv {
namespace {

// Counts in fractions: 250 ms gives 0.25, not 0.
double secondsBetween(platform::Scheduler::Clock::time_point from,
                      platform::Scheduler::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The start time feeds the no-response test in endedOutcome. Values left from an earlier attempt
// are not cleared here; forgetAttempt() does that.
void SendFollowUp::offered(const std::string& peerId, uint64_t transferId) {
    offer_ = Offer{peerId, transferId};
    offeredAt_ = services_.mainThread.now();
}

void SendFollowUp::transferProgressed(const filedrop::Transfer& transfer) {
    // Once an attempt has ended through a delivery, failure or cancel, offer_ is empty and late
    // reports stop here.
    if (!isOffered(transfer.id, transfer.peerId)) return;
    // Kept because the end report carries only success or failure; endedOutcome needs this to tell
    // a cancel from a decline.
    if (transfer.status == filedrop::TransferStatus::cancelled) sawCancelled_ = true;
    const TimePoint now = services_.mainThread.now();
    // An active status counts as acceptance even with 0 bytes moved. The duration runs from this
    // moment, not from the offer.
    if ((transfer.bytesTransferred > 0 || transfer.status == filedrop::TransferStatus::active) &&
        state_.phase().kind == SendPhase::Kind::awaitingAccept) {
        state_.sending();
        sendingSince_ = now;
    }
    // The strict comparison also keeps the unsigned subtraction below from wrapping if a report
    // repeats or lowers the count.
    if (lastSample_ && lastSample_->second < transfer.bytesTransferred) {
        const double dt = secondsBetween(lastSample_->first, now);
        // Two reports at the same clock reading would divide by zero.
        if (dt > 0) {
            const double rate =
                static_cast<double>(transfer.bytesTransferred - lastSample_->second) / dt;
            // Zero stands for no rate yet, so the first one is taken whole. Later ones are
            // smoothed: 2,000,000 more bytes in 0.5 s is 4,000,000 per second, and after a rate of
            // 2,000,000 the result is 2,600,000.
            bytesPerSecond_ = bytesPerSecond_ == 0 ? rate : 0.3 * rate + 0.7 * bytesPerSecond_;
        }
    }
    // The first report counts as movement even at 0 bytes, which gives the stall check a time to
    // measure from. A repeated count does not renew it.
    if (!lastSample_ || lastSample_->second < transfer.bytesTransferred) {
        lastMoved_ = now;
        stalled_ = false;
    }
    lastSample_ = {now, transfer.bytesTransferred};
    bytesSent_ = transfer.bytesTransferred;
    // Reports come only while bytes move: a receiver that stops taking them leaves the last
    // rate standing unless time tells it is gone.
    if (!stallCheckPending_) {
        // One check at most is queued; it renews itself while bytes move, so a stream of reports
        // does not pile up jobs.
        stallCheckPending_ = true;
        lifetime_.postAfter(services_.mainThread, kRateStaleAfter, [this] { checkForStall(); });
    }
    services_.changes.notify();
}

void SendFollowUp::checkForStall() {
    stallCheckPending_ = false;
    // The check may come due after the attempt ended or before a new one has reported. It then
    // lapses, and the next report queues another.
    if (!offer_ || !lastMoved_ || stalled_) return;
    const TimePoint now = services_.mainThread.now();
    const auto quiet = now - *lastMoved_;
    // If bytes last moved at 1.2 s and the check runs at 3 s, they have been quiet for 1.8 s, so
    // it comes back 1.2 s later.
    if (quiet < kRateStaleAfter) {
        stallCheckPending_ = true;
        // Rounded up to whole milliseconds, so the next check does not wake just short of the
        // limit.
        lifetime_.postAfter(services_.mainThread,
                            std::chrono::ceil<std::chrono::milliseconds>(kRateStaleAfter - quiet),
                            [this] { checkForStall(); });
        return;
    }
    // The rate starts afresh from the next bytes that move, not from one smoothed over the wait.
    stalled_ = true;
    bytesPerSecond_ = 0;
    services_.changes.notify();
}

SendOutcome SendFollowUp::endedOutcome(bool success) const {
    using Kind = SendOutcome::Kind;
    // The order of the tests decides: a reported success wins over a cancel that came too late,
    // and our own cancel wins over a cancelled status, which it may itself have caused.
    if (success) return SendOutcome::of(Kind::sent);
    // The node reports a transfer we cancelled as failed: we know better.
    if (cancelledHere_) return SendOutcome::of(Kind::cancelledHere);
    if (sawCancelled_) return SendOutcome::of(Kind::cancelledOnPhone);
    // Accepted: it stopped, after what the receiver confirmed (maybe nothing). A connection
    // that went without word of how counts as closed.
    if (state_.phase().kind == SendPhase::Kind::sending) {
        // A known loss decides by its kind. Without one, the flag is true only if transferFinished
        // waited for the loss and the grace ran out, which counts as closed; otherwise the
        // transfer stopped with the receiver still connected.
        const bool closed =
            peerLoss_ ? *peerLoss_ == filedrop::Disconnection::closed : endAwaitsPeerLoss_;
        return closed ? SendOutcome::closedAfter(bytesSent_)
                      : SendOutcome::stoppedAfter(bytesSent_);
    }
    // Not accepted by this point: an offer that failed after 40 s counts as declined, one that
    // failed after 295 s as unanswered.
    if (offeredAt_ && services_.mainThread.now() - *offeredAt_ >= kNoResponseAfter)
        return SendOutcome::of(Kind::noResponse);
    return SendOutcome::of(Kind::declined);
}

void SendFollowUp::transferFinished(uint64_t transferId, const std::string& peerId, bool success) {
    if (!isOffered(transferId, peerId)) return;
    // Only an accepted transfer that failed without a cancel may wait for the loss; other ends are
    // settled at once.
    const bool stopped = !success && !cancelledHere_ && !sawCancelled_ &&
                         state_.phase().kind == SendPhase::Kind::sending;
    if (stopped && !peerLoss_ && !services_.node.isConnected(peerId)) {
        // The connection went, and the library ended the transfer before its loss was told
        // here: the loss's event follows, with how the connection ended.
        endAwaitsPeerLoss_ = true;
        // The ids are captured by value and checked again when the job runs, as another offer may
        // be under way by then.
        lifetime_.postAfter(services_.mainThread, kPeerLossGrace, [this, transferId, peerId] {
            outcomeAfterPeerLeft(transferId, peerId);
        });
        return;
    }
    finishSend(endedOutcome(success));
}

void SendFollowUp::peerDisconnected(const std::string& peerId, filedrop::Disconnection how) {
    if (!offer_ || offer_->peerId != peerId) return;
    // Stored before either route below, because endedOutcome reads it.
    peerLoss_ = how;
    if (endAwaitsPeerLoss_) {
        finishSend(endedOutcome(false));
        return;
    }
    const uint64_t transferId = offer_->transferId;
    // The transfer's own end report may still arrive, even as a success, so it gets the grace
    // period. Whichever comes first clears offer_, and the other then matches nothing.
    lifetime_.postAfter(services_.mainThread, kPeerLossGrace,
                        [this, transferId, peerId] { outcomeAfterPeerLeft(transferId, peerId); });
}

void SendFollowUp::outcomeAfterPeerLeft(uint64_t transferId, const std::string& peerId) {
    if (!isOffered(transferId, peerId))
        return;  // an end report, a cancel or a new attempt came first
    finishSend(endedOutcome(false));
}

// stallCheckPending_ is left alone because its job may still be queued; clearing it would allow a
// second one. sentCount_ stays as well, until the next delivery sets it.
void SendFollowUp::forgetAttempt() {
    offer_.reset();
    offeredAt_.reset();
    sendingSince_.reset();
    bytesSent_ = 0;
    bytesPerSecond_ = 0;
    duration_ = 0;
    lastSample_.reset();
    lastMoved_.reset();
    stalled_ = false;
    sawCancelled_ = false;
    cancelledHere_ = false;
    peerLoss_.reset();
    endAwaitsPeerLoss_ = false;
}

void SendFollowUp::finishSend(const SendOutcome& outcome) {
    // A hand-over stops browsing and ends the attempt, but marks nothing as sent and leaves the
    // staged files in place.
    if (outcome.kind == SendOutcome::Kind::handedOver) {
        services_.browser.stop();
        state_.finish(outcome);
        services_.changes.notify();
        return;
    }
    const std::optional<SendBatch>& batch = state_.batch();
    if (outcome.kind == SendOutcome::Kind::sent) {
        std::vector<std::filesystem::path> delivered;
        if (batch) {
            sentCount_ = static_cast<int64_t>(batch->files.size());
            for (const SendFile& file : batch->files) {
                // The library must be told of its own files, not of the staged copies, so offered
                // names are traced back through sources.
                if (auto source = batch->sources.find(file.name); source != batch->sources.end()) {
                    delivered.push_back(source->second);
                }
            }
        } else {
            sentCount_ = static_cast<int64_t>(recordings_.size());
            for (const RecordingItem& item : recordings_) delivered.push_back(item.url);
        }
        // A setting that was never stored counts as off, so files are not deleted by default.
        const bool deleteAfterSend =
            services_.settings.boolForKey(kDeleteAfterSendKey).value_or(false);
        services_.library.markSent(delivered, state_.targetName(),
                                   deviceTypeText(state_.targetKind()), deleteAfterSend);
    }
    // An attempt that ended before acceptance has no start time and keeps the duration it had.
    if (sendingSince_) duration_ = secondsBetween(*sendingSince_, services_.mainThread.now());
    if (batch) batch->removeStaging();  // the batch stays listed for the result view
    // Cleared before observers are told, so that late reports and grace timers no longer match
    // this attempt.
    offer_.reset();
    services_.browser.stop();
    state_.finish(outcome);
    services_.changes.notify();
}

bool SendFollowUp::cancel() {
    using Kind = SendPhase::Kind;
    switch (state_.phase().kind) {
        case Kind::awaitingAccept:
        case Kind::sending:
            // For a local target a cancel in this phase is a hand-over, not a cancelled send, and
            // the node is not called.
            if (state_.phase().kind == Kind::awaitingAccept && state_.isLocalTarget()) {
                state_.supersede();
                finishSend(SendOutcome::of(SendOutcome::Kind::handedOver));
                return true;
            }
            if (!offer_) return true;  // between a receiver's selection and the new offer
            // Set before the call, so that the failure the node reports for this transfer is read
            // as our own cancel.
            cancelledHere_ = true;
            try {
                services_.node.cancel(offer_->transferId, offer_->peerId);
            } catch (const std::exception& error) {
                sendLog().warning("The transfer could not be cancelled: %s", error.what());
                // After a throw there may be no end report to wait for, so the attempt is finished
                // here; otherwise transferFinished does it.
                finishSend(SendOutcome::of(SendOutcome::Kind::cancelledHere));
            }
            return true;
        case Kind::preparing:
        case Kind::connecting:
            // No offer is out in these phases, so finishSend is bypassed and the staged files are
            // removed here.
            state_.supersede();
            if (state_.batch()) state_.batch()->removeStaging();
            state_.unstaged();
            state_.finish(SendOutcome::of(SendOutcome::Kind::cancelledHere));
            services_.changes.notify();
            return true;
        case Kind::discovering:
        case Kind::finished:
            break;
    }
    return false;
}

bool SendFollowUp::endOfferForQuit() {
    using Kind = SendPhase::Kind;
    const Kind kind = state_.phase().kind;
    if ((kind != Kind::awaitingAccept && kind != Kind::sending) || state_.isLocalTarget())
        return false;
    // cancel() would wait for the node to report the end, which a quitting application never
    // sees.
    if (offer_) {
        // A failure is only logged: the attempt is finished below either way, which also removes
        // the staged files when no offer was out.
        try {
            services_.node.cancel(offer_->transferId, offer_->peerId);
        } catch (const std::exception& error) {
            sendLog().warning("The transfer could not be cancelled at quit: %s", error.what());
        }
    }
    state_.supersede();
    cancelledHere_ = true;
    finishSend(SendOutcome::of(SendOutcome::Kind::cancelledHere));
    return true;
}

}  // namespace bv
