#include "app/send/local_handoff.h"

#include "app/store/local_handoffs.h"

namespace fs = std::filesystem;

namespace bv {

void LocalHandoff::chooseLocal() {
    if (shared_.phase.kind != SendPhase::Kind::discovering || shared_.recordings.empty() ||
        !shared_.options.local)
        return;
    const int64_t g = ++shared_.attempt;
    shared_.targetName = LocalBrindlecast::kTargetName;
    shared_.targetKind = DeviceKind::mac;
    shared_.isLocalTarget = true;
    shared_.phase = SendPhase::of(SendPhase::Kind::preparing);
    shared_.notify();

    std::vector<SendBatch::Recording> list;
    std::vector<fs::path> paths;
    for (const RecordingItem& item : shared_.recordings) {
        list.push_back({item.url, item.title});
        paths.push_back(item.url);
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    shared_.handoffCancelled = cancelled;
    std::weak_ptr<int> alive = shared_.alive;
    platform::Scheduler& mainThread = shared_.mainThread;
    RecordingKeyProvider& keys = keys_;
    shared_.options.background([alive, list = std::move(list), paths = std::move(paths), cancelled,
                                local = shared_.options.local, g, &mainThread, &keys, this] {
        auto written = std::make_shared<LocalBrindlecast::Written>(
            local->writeBatch(list, keys, cancelled.get()));
        mainThread.post([alive, paths, written, local, g, this] {
            if (alive.lock()) {
                handoffWritten(g, paths, *written);
            } else if (written->id) {
                local->removeBatch(*written->id);
            }
        });
    });
}

void LocalHandoff::handoffWritten(int64_t g, const std::vector<fs::path>& paths,
                                  const LocalBrindlecast::Written& written) {
    if (!written.id) {
        if (shared_.attempt == g)
            followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::prepareFailed));
        return;
    }
    const std::string& id = *written.id;
    if (shared_.attempt != g) {
        // Cancelled while writing: nothing of the batch stays behind.
        shared_.options.local->removeBatch(id);
        return;
    }
    LocalHandoffs handoffs = readLocalHandoffs(shared_.settings);
    std::vector<std::string>& entry = handoffs[id];
    for (const fs::path& path : paths) entry.push_back(path.string());
    writeLocalHandoffs(shared_.settings, handoffs);
    scheduleReconcile();

    shared_.sendingSince = shared_.mainThread.now();
    shared_.options.local->openMainApp(LocalBrindlecast::kImportPath + id);
    awaitedHandoff_ = id;
    shared_.phase = SendPhase::of(SendPhase::Kind::awaitingAccept);
    shared_.notify();
    checkHandoff(g, id, shared_.mainThread.now() + kHandoffWait);
}

void LocalHandoff::checkHandoff(int64_t g, const std::string& id, SendShared::TimePoint deadline) {
    if (shared_.attempt != g) return;  // cancelled: the reconciliation books it once taken
    const bool taken = shared_.options.local->isDelivered(id);
    if (!taken && shared_.mainThread.now() < deadline) {
        std::weak_ptr<int> alive = shared_.alive;
        shared_.mainThread.postAfter(kHandoffCheck, [alive, g, id, deadline, this] {
            if (alive.lock()) checkHandoff(g, id, deadline);
        });
        return;
    }
    if (taken) {
        LocalHandoffs handoffs = readLocalHandoffs(shared_.settings);
        handoffs.erase(id);
        writeLocalHandoffs(shared_.settings, handoffs);
        followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::sent));
    } else {
        followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::handedOver));
    }
}

// Runs while hand-offs are open: with none there is nothing to book, and an idle application
// must not wake every 5 s to find that out. A new hand-off starts it again.
void LocalHandoff::scheduleReconcile() {
    if (reconciling_ || !shared_.options.local || readLocalHandoffs(shared_.settings).empty())
        return;
    reconciling_ = true;
    std::weak_ptr<int> alive = shared_.alive;
    shared_.mainThread.postAfter(kReconcilePeriod, [alive, this] {
        if (!alive.lock()) return;
        reconciling_ = false;
        reconcileHandoffs();
        scheduleReconcile();
    });
}

void LocalHandoff::reconcileHandoffs() {
    if (!shared_.options.local) return;
    const LocalHandoffs snapshot = readLocalHandoffs(shared_.settings);
    for (const auto& [id, paths] : snapshot) {
        if (!shared_.options.local->isDelivered(id)) continue;
        // The batch that the open window waits for is booked by that wait, once.
        if (shared_.isLocalTarget && shared_.phase.kind == SendPhase::Kind::awaitingAccept &&
            awaitedHandoff_ == id)
            continue;
        LocalHandoffs current = readLocalHandoffs(shared_.settings);
        current.erase(id);
        writeLocalHandoffs(shared_.settings, current);
        // Stored paths come from a file the user can edit: only library recordings are booked.
        std::vector<fs::path> delivered;
        for (const std::string& path : paths) {
            for (const RecordingItem& item : shared_.library.items()) {
                if (item.url == fs::path(path)) {
                    delivered.push_back(item.url);
                    break;
                }
            }
        }
        if (delivered.empty()) continue;
        const bool deleteAfterSend =
            shared_.settings.boolForKey(kDeleteAfterSendKey).value_or(false);
        shared_.library.markSent(delivered, std::string(LocalBrindlecast::kTargetName),
                                 deviceTypeText(DeviceKind::mac), deleteAfterSend);
    }
}

void LocalHandoff::removeExpiredHandoffs() {
    if (!shared_.options.local) return;
    const std::vector<std::string> removed = shared_.options.local->removeExpiredBatches();
    if (removed.empty()) return;
    LocalHandoffs handoffs = readLocalHandoffs(shared_.settings);
    for (const std::string& id : removed) handoffs.erase(id);
    writeLocalHandoffs(shared_.settings, handoffs);
}

}  // namespace bv
