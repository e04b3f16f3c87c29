#include "app/send/send_attempt.h"

#include "app/send/send_texts.h"

#include <algorithm>

namespace bv {

struct SendAttempt::Run {
    int64_t generation = 0;
    SendTarget target;
    SendBatch batch;
    SendShared::TimePoint deadline;
    bool connectDone = false;
    std::optional<std::string> peer;
    DialEnd dialEnd = DialEnd::timedOut;  // without a peer
    bool hashesDone = false;
    std::optional<std::vector<std::string>> hashes;
    bool continued = false;
};

void SendAttempt::choose(const SendTarget& target) {
    if (shared_.phase.kind != SendPhase::Kind::discovering || shared_.recordings.empty() ||
        !shared_.outbox)
        return;
    tried_ = Tried{false, target};
    const int64_t g = ++shared_.attempt;
    shared_.targetName = target.name;
    shared_.targetKind = target.kind;
    shared_.phase = SendPhase::of(SendPhase::Kind::preparing);
    shared_.notify();

    // Staging reads, decrypts and writes whole recordings: off the main thread.
    std::vector<SendBatch::Recording> list;
    for (const RecordingItem& item : shared_.recordings) list.push_back({item.url, item.title});
    std::weak_ptr<int> alive = shared_.alive;
    platform::Scheduler& mainThread = shared_.mainThread;
    RecordingKeyProvider& keys = keys_;
    shared_.options.background([alive, list = std::move(list), outbox = *shared_.outbox, g, target,
                                &mainThread, &keys, this] {
        auto prepared =
            std::make_shared<SendBatch::Prepared>(SendBatch::prepare(list, outbox, keys));
        mainThread.post([alive, prepared, g, target, this] {
            if (alive.lock()) {
                staged(g, target, std::move(*prepared));
            } else if (prepared->batch) {
                prepared->batch->removeStaging();
            }
        });
    });
}

void SendAttempt::chooseLocal() {
    const int64_t before = shared_.attempt;
    local_.chooseLocal();
    if (shared_.attempt != before) tried_ = Tried{true, {}};
}

bool SendAttempt::retry() {
    if (!tried_) return false;
    if (tried_->local) {
        chooseLocal();
        return true;
    }
    SendTarget target = tried_->target;
    if (target.isManual) {
        // Who answered at that address last time may have left since.
        auto key = HostPort::fromTexts(target.host, std::to_string(target.port));
        auto known = key ? shared_.manualPeers.find(*key) : shared_.manualPeers.end();
        target.peerId =
            known != shared_.manualPeers.end() ? std::optional(known->second) : std::nullopt;
    }
    choose(target);
    return true;
}

void SendAttempt::staged(int64_t g, const SendTarget& target, SendBatch::Prepared prepared) {
    if (shared_.attempt != g) {  // cancelled or replaced while staging
        if (prepared.batch) prepared.batch->removeStaging();
        return;
    }
    if (!prepared.batch) {
        followUp_.finishSend(
            prepared.failedTitle
                ? SendOutcome::prepareFailedFor(*prepared.failedTitle, prepared.error)
                : SendOutcome::of(SendOutcome::Kind::prepareFailed));
        return;
    }
    shared_.batch = std::move(prepared.batch);
    shared_.phase = SendPhase::of(SendPhase::Kind::connecting);
    shared_.notify();

    auto run = std::make_shared<Run>();
    run->generation = g;
    run->target = target;
    run->batch = *shared_.batch;
    run->deadline = shared_.mainThread.now() + kDialWait;

    // Digests run beside the dial; the offer waits for both.
    std::weak_ptr<int> alive = shared_.alive;
    platform::Scheduler& mainThread = shared_.mainThread;
    shared_.options.background([alive, run, copy = *shared_.batch, &mainThread, this] {
        auto hashes = copy.fileHashes();
        mainThread.post([alive, run, hashes = std::move(hashes), this]() mutable {
            if (!alive.lock()) return;
            run->hashesDone = true;
            run->hashes = std::move(hashes);
            maybeContinue(run);
        });
    });

    // An already connected receiver needs no dial.
    for (const std::string& peer : shared_.node.peerIds()) {
        if (isReceiver(*run, peer)) {
            run->peer = peer;
            run->connectDone = true;
            maybeContinue(run);
            return;
        }
    }
    try {
        shared_.node.connect(target.host, target.port);
    } catch (const std::exception&) {
        run->connectDone = true;
        maybeContinue(run);
        return;
    }
    dialling_ = run;
    pollForReceiver(run);
}

void SendAttempt::peerConnected(const std::string& peerId) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || shared_.attempt != run->generation || !isReceiver(*run, peerId))
        return;
    run->peer = peerId;
    run->connectDone = true;
    maybeContinue(run);
}

void SendAttempt::dialFailed(const std::string& host, uint16_t port, DialEnd end) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || shared_.attempt != run->generation) return;
    if (run->target.host != host || run->target.port != port) return;
    run->dialEnd = end;
    run->connectDone = true;
    maybeContinue(run);
}

bool SendAttempt::isReceiver(const Run& run, const std::string& peerId) const {
    if (run.target.peerId) return peerId == *run.target.peerId;
    return shared_.node.dialedAddress(peerId) == HostPort{run.target.host, run.target.port};
}

void SendAttempt::pollForReceiver(std::shared_ptr<Run> run) {
    if (run->connectDone) return;  // the connection event or the node's word came first
    if (shared_.attempt == run->generation) {
        for (const std::string& peer : shared_.node.peerIds()) {
            if (isReceiver(*run, peer)) {
                run->peer = peer;
                break;
            }
        }
        const SendShared::TimePoint now = shared_.mainThread.now();
        if (!run->peer && now < run->deadline) {
            auto delay = std::min<std::chrono::milliseconds>(
                kPollInterval, std::chrono::ceil<std::chrono::milliseconds>(run->deadline - now));
            std::weak_ptr<int> alive = shared_.alive;
            shared_.mainThread.postAfter(delay, [alive, run, this] {
                if (alive.lock()) pollForReceiver(run);
            });
            return;
        }
    }
    // Found, the wait ran out, or the attempt was replaced (the continuation cleans up).
    run->connectDone = true;
    maybeContinue(run);
}

void SendAttempt::maybeContinue(std::shared_ptr<Run> run) {
    if (!run->connectDone || !run->hashesDone || run->continued) return;
    run->continued = true;
    continueAfterConnect(*run);
}

void SendAttempt::continueAfterConnect(Run& run) {
    if (shared_.attempt != run.generation) {
        run.batch.removeStaging();  // a peer that connected stays connected
        return;
    }
    if (!run.peer) {
        noReceiver(run);
        return;
    }
    shared_.receiverPeerId = run.peer;
    if (run.target.isManual) {
        if (auto key = HostPort::fromTexts(run.target.host, std::to_string(run.target.port))) {
            shared_.manualPeers[*key] = *run.peer;
        }
        for (const filedrop::DiscoveredDevice& device : shared_.browser.devices()) {
            if (device.peerId == run.peer) {
                shared_.targetName = device.displayName;
                shared_.targetKind = deviceKindFromType(device.deviceType);
                break;
            }
        }
    }
    offerBatch(run.batch, run.hashes, *run.peer);
}

// A code or typed address goes back to the device list with the reason; a listed device ends
// the attempt.
void SendAttempt::noReceiver(Run& run) {
    run.batch.removeStaging();
    shared_.batch.reset();
    if (!run.target.isManual) {
        followUp_.finishSend(SendOutcome::unreachableBecause(run.dialEnd));
        return;
    }
    shared_.manualError = manualDialErrorText(run.target, run.dialEnd);
    shared_.phase = SendPhase::of(SendPhase::Kind::discovering);
    shared_.notify();
}

void SendAttempt::offerBatch(const SendBatch& batch,
                             const std::optional<std::vector<std::string>>& hashes,
                             const std::string& peerId) {
    try {
        std::vector<std::pair<std::string, uint64_t>> files;
        for (const SendFile& file : batch.files) files.emplace_back(file.name, file.size);
        shared_.node.sendManifest(peerId, files, hashes, localDeviceName(shared_.settings));
        const uint64_t transferId = shared_.node.send(batch.path, peerId);
        shared_.active = SendShared::Active{peerId, transferId};
    } catch (const std::exception&) {
        followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::offerFailed));
        return;
    }
    if (hashes) {
        offeredHashes_.clear();
        for (size_t i = 0; i < std::min(hashes->size(), batch.files.size()); ++i) {
            offeredHashes_.emplace(batch.files[i].name,
                                   (*hashes)[i]);  // a repeated name keeps its first
        }
    }
    shared_.offeredAt = shared_.mainThread.now();
    shared_.phase = SendPhase::of(SendPhase::Kind::awaitingAccept);
    shared_.notify();
}

void SendAttempt::selectionReceived(const filedrop::Selection& selection, const std::string& from) {
    if (shared_.phase.kind != SendPhase::Kind::awaitingAccept ||
        !shared_.isActive(selection.id, from) || !shared_.batch)
        return;
    // Only compared with the batch's own names; nothing the receiver names becomes a path.
    auto cut = shared_.batch->restage(selection.files);
    if (!cut) return;
    const SendShared::Active old = *shared_.active;
    shared_.active.reset();  // the cancelled offer's end report then matches nothing
    try {
        shared_.node.cancel(old.transferId, old.peerId);
    } catch (const std::exception&) {
    }
    shared_.batch = std::move(cut);
    std::optional<std::vector<std::string>> hashes(std::in_place);
    for (const SendFile& file : shared_.batch->files) {
        auto known = offeredHashes_.find(file.name);
        if (known == offeredHashes_.end()) {
            hashes.reset();
            break;
        }
        hashes->push_back(known->second);
    }
    offerBatch(*shared_.batch, hashes, old.peerId);
}

}  // namespace bv
