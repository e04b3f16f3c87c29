/*
 * Writes the held recordings as a batch for the companion app, opens that app and polls until the
 * batch is taken or 20 s have passed. chooseLocal starts the write in the background; its result
 * goes to handoffWritten and from there to checkHandoff, with the generation from the start passed
 * along to show whether the attempt has changed. Written batches are also kept in the settings by
 * id, from which reconcileHandoffs books those taken after the wait ended. The stored map is
 * changed by reading it whole, editing it and writing it back.
 */
#include "app/send/local_handoff.h"

#include "app/send/local_handoffs.h"
#include "app/send/send_settings.h"
#include "app/store/library/recording_library.h"
#include "platform/files/settings_store.h"
#include "platform/threads/observable.h"

namespace fs = std::filesystem;

namespace bv {

void LocalHandoff::chooseLocal() {
    // When this guard returns, the generation is untouched, which SendAttempt::chooseLocal relies
    // on to see that no attempt began.
    if (state_.phase().kind != SendPhase::Kind::discovering || recordings_.empty() || !local_)
        return;
    const int64_t g = state_.prepare(LocalBrindlecast::kTargetName, DeviceKind::mac, true);
    services_.changes.notify();

    // The job gets its own urls and titles, since recordings_ only refers to a list held
    // elsewhere. The paths are kept apart for the settings entry.
    std::vector<SendBatch::Recording> list;
    std::vector<fs::path> paths;
    for (const RecordingItem& item : recordings_) {
        list.push_back({item.url, item.title});
        paths.push_back(item.url);
    }
    // Each write has a flag of its own, shared with the job: a new attempt cannot clear the flag
    // of an older writer that is still running.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    writerCancelled_ = cancelled;
    platform::Work<LocalBrindlecast::Written>::run(
        work_,
        [list = std::move(list), cancelled, local = local_, &keys = services_.keys] {
            return local->writeBatch(list, keys, cancelled.get());
        },
        [paths = std::move(paths), g, this](LocalBrindlecast::Written written) {
            handoffWritten(g, paths, written);
        },
        [local = local_](LocalBrindlecast::Written written) {  // the hand-off has gone
            if (written.id) local->removeBatch(*written.id);
        });
}

// Does not wait for the writer. Its result still arrives at handoffWritten, where the generation
// decides whether the batch is kept.
void LocalHandoff::stopWriting() {
    if (writerCancelled_) writerCancelled_->store(true);
}

void LocalHandoff::handoffWritten(int64_t g, const std::vector<fs::path>& paths,
                                  const LocalBrindlecast::Written& written) {
    // A failed write is reported only to the attempt that began it; for a replaced one it ends
    // here silently.
    if (!written.id) {
        if (state_.generation() == g)
            followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::prepareFailed));
        return;
    }
    const std::string& id = *written.id;
    if (state_.generation() != g) {
        // Cancelled while writing: nothing of the batch stays behind.
        local_->removeBatch(id);
        return;
    }
    // Stored before the companion is opened, so the batch can be booked from the settings even if
    // the wait below does not see it taken.
    LocalHandoffs handoffs = readLocalHandoffs(services_.settings);
    std::vector<std::string>& entry = handoffs[id];
    for (const fs::path& path : paths) entry.push_back(path.string());
    writeLocalHandoffs(services_.settings, handoffs);
    scheduleReconcile();

    followUp_.sendingFrom(services_.mainThread.now());
    local_->openMainApp(LocalBrindlecast::kImportPath + id);
    // reconcileHandoffs leaves a batch to this wait only when the id is set here and the phase is
    // awaitingAccept, so both belong together.
    awaitedHandoff_ = id;
    state_.awaitingAccept();
    services_.changes.notify();
    // The deadline is fixed once and passed on. Checks come at about 0, 0.5, 1.0 s and so on; the
    // one at 20 s no longer posts another.
    checkHandoff(g, id, services_.mainThread.now() + kHandoffWait);
}

void LocalHandoff::checkHandoff(int64_t g, const std::string& id,
                                SendFollowUp::TimePoint deadline) {
    if (state_.generation() != g) return;  // cancelled: the reconciliation books it once taken
    // Looked up before the time is compared, so a batch taken just at the deadline still counts as
    // sent.
    const bool taken = local_->isDelivered(id);
    if (!taken && services_.mainThread.now() < deadline) {
        lifetime_.postAfter(services_.mainThread, kHandoffCheck,
                            [g, id, deadline, this] { checkHandoff(g, id, deadline); });
        return;
    }
    if (taken) {
        // Without its entry the batch cannot be booked a second time by reconcileHandoffs.
        LocalHandoffs handoffs = readLocalHandoffs(services_.settings);
        handoffs.erase(id);
        writeLocalHandoffs(services_.settings, handoffs);
        followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::sent));
    } else {
        // The entry stays in the settings, so a batch taken later is still booked by the
        // reconciliation.
        followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::handedOver));
    }
}

// Runs while hand-offs are open: with none there is nothing to book, and an idle application
// must not wake every 5 s to find that out. A new hand-off starts it again.
void LocalHandoff::scheduleReconcile() {
    if (reconciling_ || !local_ || readLocalHandoffs(services_.settings).empty()) return;
    reconciling_ = true;
    lifetime_.postAfter(services_.mainThread, kReconcilePeriod, [this] {
        // Cleared before scheduleReconcile is called again, or that call would return at once and
        // the cycle would end after one round.
        reconciling_ = false;
        reconcileHandoffs();
        scheduleReconcile();
    });
}

void LocalHandoff::reconcileHandoffs() {
    if (!local_) return;
    // The loop walks this snapshot while each booking rereads and rewrites the stored map, so
    // erasing an id does not disturb the iteration.
    const LocalHandoffs snapshot = readLocalHandoffs(services_.settings);
    for (const auto& [id, paths] : snapshot) {
        if (!local_->isDelivered(id)) continue;
        // The batch that the open window waits for is booked by that wait, once.
        if (state_.isLocalTarget() && state_.phase().kind == SendPhase::Kind::awaitingAccept &&
            awaitedHandoff_ == id)
            continue;
        LocalHandoffs current = readLocalHandoffs(services_.settings);
        current.erase(id);
        writeLocalHandoffs(services_.settings, current);
        // Stored paths come from a file the user can edit: only library recordings are booked.
        std::vector<fs::path> delivered;
        for (const std::string& path : paths) {
            for (const RecordingItem& item : services_.library.items()) {
                if (item.url == fs::path(path)) {
                    delivered.push_back(item.url);
                    break;
                }
            }
        }
        // None of the paths matches a library item: the entry is already gone, and nothing is
        // marked as sent.
        if (delivered.empty()) continue;
        const bool deleteAfterSend =
            services_.settings.boolForKey(kDeleteAfterSendKey).value_or(false);
        services_.library.markSent(delivered, std::string(LocalBrindlecast::kTargetName),
                                   deviceTypeText(DeviceKind::mac), deleteAfterSend);
    }
}

// Drops the entries of expired batches along with the batches, so the reconciliation stops asking
// for them. An id without an entry is simply passed over.
void LocalHandoff::removeExpiredHandoffs() {
    if (!local_) return;
    const std::vector<std::string> removed = local_->removeExpiredBatches();
    if (removed.empty()) return;
    LocalHandoffs handoffs = readLocalHandoffs(services_.settings);
    for (const std::string& id : removed) handoffs.erase(id);
    writeLocalHandoffs(services_.settings, handoffs);
}

}  // namespace bv
