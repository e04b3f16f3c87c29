// The hand-off to the companion app on this computer: writing the batch, opening the companion,
// waiting for it to take the batch, and booking batches taken later.
#include "BrindlecastVezareMac/send/send_model.h"

#include "BrindlecastVezareMac/store/local_handoffs.h"

namespace fs = std::filesystem;

namespace bv {

void SendModel::chooseLocal() {
    if (phase_.kind != SendPhase::Kind::discovering || recordings_.empty() || !options_.local)
        return;
    const int64_t g = ++attempt_;
    targetName_ = LocalBrindlecast::kTargetName;
    targetKind_ = DeviceKind::mac;
    isLocalTarget_ = true;
    phase_ = SendPhase::of(SendPhase::Kind::preparing);
    notify();

    std::vector<SendBatch::Recording> list;
    std::vector<fs::path> paths;
    for (const RecordingItem& item : recordings_) {
        list.push_back({item.url, item.title});
        paths.push_back(item.url);
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    handoffCancelled_ = cancelled;
    std::weak_ptr<int> alive = alive_;
    platform::Scheduler& mainThread = mainThread_;
    options_.background([alive, list = std::move(list), paths = std::move(paths), cancelled,
                         local = options_.local, g, &mainThread, this] {
        auto written =
            std::make_shared<LocalBrindlecast::Written>(local->writeBatch(list, cancelled.get()));
        mainThread.post([alive, paths, written, local, g, this] {
            if (alive.lock()) {
                handoffWritten(g, paths, *written);
            } else if (written->id) {
                local->removeBatch(*written->id);
            }
        });
    });
}

void SendModel::handoffWritten(int64_t g, const std::vector<fs::path>& paths,
                               const LocalBrindlecast::Written& written) {
    if (!written.id) {
        if (attempt_ == g) finishSend(SendOutcome::of(SendOutcome::Kind::prepareFailed));
        return;
    }
    const std::string& id = *written.id;
    if (attempt_ != g) {
        // Cancelled while writing: nothing of the batch stays behind.
        options_.local->removeBatch(id);
        return;
    }
    LocalHandoffs handoffs = readLocalHandoffs(settings_);
    std::vector<std::string>& entry = handoffs[id];
    for (const fs::path& path : paths) entry.push_back(path.string());
    (void)writeLocalHandoffs(settings_, handoffs);
    scheduleReconcile();

    sendingSince_ = mainThread_.now();
    options_.local->openMainApp(LocalBrindlecast::kImportPath + id);
    awaitedHandoff_ = id;
    phase_ = SendPhase::of(SendPhase::Kind::awaitingAccept);
    notify();
    checkHandoff(g, id, mainThread_.now() + kHandoffWait);
}

void SendModel::checkHandoff(int64_t g, const std::string& id, TimePoint deadline) {
    if (attempt_ != g) return;  // cancelled: the reconciliation books it once taken
    const bool taken = options_.local->isDelivered(id);
    if (!taken && mainThread_.now() < deadline) {
        std::weak_ptr<int> alive = alive_;
        mainThread_.postAfter(kHandoffCheck, [alive, g, id, deadline, this] {
            if (alive.lock()) checkHandoff(g, id, deadline);
        });
        return;
    }
    if (taken) {
        LocalHandoffs handoffs = readLocalHandoffs(settings_);
        handoffs.erase(id);
        (void)writeLocalHandoffs(settings_, handoffs);
        finishSend(SendOutcome::of(SendOutcome::Kind::sent));
    } else {
        finishSend(SendOutcome::of(SendOutcome::Kind::handedOver));
    }
}

// Runs while hand-offs are open: with none there is nothing to book, and an idle application
// must not wake every 5 s to find that out. A new hand-off starts it again.
void SendModel::scheduleReconcile() {
    if (reconciling_ || !options_.local || readLocalHandoffs(settings_).empty()) return;
    reconciling_ = true;
    std::weak_ptr<int> alive = alive_;
    mainThread_.postAfter(kReconcilePeriod, [alive, this] {
        if (!alive.lock()) return;
        reconciling_ = false;
        reconcileHandoffs();
        scheduleReconcile();
    });
}

void SendModel::reconcileHandoffs() {
    if (!options_.local) return;
    const LocalHandoffs snapshot = readLocalHandoffs(settings_);
    for (const auto& [id, paths] : snapshot) {
        if (!options_.local->isDelivered(id)) continue;
        // The batch that the open window waits for is booked by that wait, once.
        if (isLocalTarget_ && phase_.kind == SendPhase::Kind::awaitingAccept &&
            awaitedHandoff_ == id)
            continue;
        LocalHandoffs current = readLocalHandoffs(settings_);
        current.erase(id);
        (void)writeLocalHandoffs(settings_, current);
        // Stored paths come from a file the user can edit: only library recordings are booked.
        std::vector<fs::path> delivered;
        for (const std::string& path : paths) {
            for (const RecordingItem& item : library_.items()) {
                if (item.url == fs::path(path)) {
                    delivered.push_back(item.url);
                    break;
                }
            }
        }
        if (delivered.empty()) continue;
        const bool deleteAfterSend = settings_.boolForKey(kDeleteAfterSendKey).value_or(false);
        library_.markSent(delivered, std::string(LocalBrindlecast::kTargetName),
                          deviceTypeText(DeviceKind::mac), deleteAfterSend);
    }
}

void SendModel::removeExpiredHandoffs() {
    if (!options_.local) return;
    const std::vector<std::string> removed = options_.local->removeExpiredBatches();
    if (removed.empty()) return;
    LocalHandoffs handoffs = readLocalHandoffs(settings_);
    for (const std::string& id : removed) handoffs.erase(id);
    (void)writeLocalHandoffs(settings_, handoffs);
}

}  // namespace bv
