// The forward road of an attempt: node start, the choice, staging and digests, dialling and
// recognising the receiver, the manifest and the offer, and the receiver's subset.
#include "BrindlecastVezareMac/send/send_model.h"

#include "filedrop/wire_contract.h"

#include <algorithm>

namespace bv {

struct SendModel::Attempt {
    int64_t generation = 0;
    SendTarget target;
    SendBatch batch;
    TimePoint deadline;
    bool connectDone = false;
    std::optional<std::string> peer;
    DialEnd dialEnd = DialEnd::noAnswer;  // without a peer
    bool hashesDone = false;
    std::optional<std::vector<std::string>> hashes;
    bool continued = false;
};

namespace {

std::string manualDialErrorText(const SendTarget& target, DialEnd end) {
    const std::string who = target.fromCode ? "The device at this code" : target.name;
    const std::string check = target.fromCode ? "Check the code shown on the other device."
                                              : "Check the address shown on the other device.";
    switch (end) {
        case DialEnd::notUnderstood:
            return who + " answered in a way this app doesn\u2019t understand. " + check;
        case DialEnd::closed:
            return who +
                   " closed the connection. Check that Brindlecast shows Receive files on the "
                   "other device, then try again.";
        case DialEnd::noAnswer:
            break;
    }
    return target.fromCode ? "No device answered to this code within 12 seconds. Check the code "
                             "shown on the other device, and that both devices are on the same "
                             "network."
                           : target.name +
                                 " didn\u2019t answer within 12 seconds. The device may be on a "
                                 "different network, or this network may keep devices from "
                                 "reaching each other.";
}

}  // namespace

void SendModel::startNodeIfNeeded() {
    if (node_.state().kind == filedrop::NodeState::Kind::running) return;
    auto directories = options_.directories();
    if (!directories.ok()) {
        startError_ = directories.error.message();
        return;
    }
    const auto& folders = directories.directories;
    const std::filesystem::path outbox = folders.dataDir / "outbox";
    if (auto ec = resetOutbox(outbox)) {
        startError_ = ec.message();
        return;
    }
    outbox_ = outbox;
    filedrop::FileDropConfig config(
        localDeviceName(settings_), folders.dataDir, folders.downloadDir, folders.tempDir,
        filedrop::WireContract::protocolId, 0, false, filedrop::FileDropTransport::tcp);
    try {
        node_.start(config);
        startError_.reset();
    } catch (const filedrop::FileDropError& error) {
        startError_ = error.description();
    } catch (const std::exception& error) {
        startError_ = error.what();
    }
}

void SendModel::choose(const SendTarget& target) {
    if (phase_.kind != SendPhase::Kind::discovering || recordings_.empty() || !outbox_) return;
    const int64_t g = ++attempt_;
    targetName_ = target.name;
    targetKind_ = target.kind;
    phase_ = SendPhase::of(SendPhase::Kind::preparing);
    notify();

    // Staging reads, decrypts and writes whole recordings: off the main thread.
    std::vector<SendBatch::Recording> list;
    for (const RecordingItem& item : recordings_) list.push_back({item.url, item.title});
    std::weak_ptr<int> alive = alive_;
    platform::Scheduler& mainThread = mainThread_;
    options_.background(
        [alive, list = std::move(list), outbox = *outbox_, g, target, &mainThread, this] {
            auto prepared = std::make_shared<SendBatch::Prepared>(SendBatch::prepare(list, outbox));
            mainThread.post([alive, prepared, g, target, this] {
                if (alive.lock()) {
                    staged(g, target, std::move(*prepared));
                } else if (prepared->batch) {
                    prepared->batch->removeStaging();
                }
            });
        });
}

void SendModel::staged(int64_t g, const SendTarget& target, SendBatch::Prepared prepared) {
    if (attempt_ != g) {  // cancelled or replaced while staging
        if (prepared.batch) prepared.batch->removeStaging();
        return;
    }
    if (!prepared.batch) {
        finishSend(prepared.failedTitle
                       ? SendOutcome::prepareFailedFor(*prepared.failedTitle, prepared.error)
                       : SendOutcome::of(SendOutcome::Kind::prepareFailed));
        return;
    }
    batch_ = std::move(prepared.batch);
    phase_ = SendPhase::of(SendPhase::Kind::connecting);
    notify();

    auto run = std::make_shared<Attempt>();
    run->generation = g;
    run->target = target;
    run->batch = *batch_;
    run->deadline = mainThread_.now() + kConnectDeadline;

    // Digests run beside the dial; the offer waits for both.
    std::weak_ptr<int> alive = alive_;
    platform::Scheduler& mainThread = mainThread_;
    options_.background([alive, run, copy = *batch_, &mainThread, this] {
        auto hashes = copy.fileHashes();
        mainThread.post([alive, run, hashes = std::move(hashes), this]() mutable {
            if (!alive.lock()) return;
            run->hashesDone = true;
            run->hashes = std::move(hashes);
            maybeContinue(run);
        });
    });

    // An already connected receiver needs no dial.
    for (const std::string& peer : node_.peerIds()) {
        if (isReceiver(*run, peer)) {
            run->peer = peer;
            run->connectDone = true;
            maybeContinue(run);
            return;
        }
    }
    try {
        node_.connect(target.host, target.port);
    } catch (const std::exception&) {
        run->connectDone = true;
        maybeContinue(run);
        return;
    }
    dialling_ = run;
    pollForReceiver(run);
}

void SendModel::peerConnected(const std::string& peerId) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || attempt_ != run->generation || !isReceiver(*run, peerId))
        return;
    run->peer = peerId;
    run->connectDone = true;
    maybeContinue(run);
}

void SendModel::dialFailed(const std::string& host, uint16_t port, DialEnd end) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || attempt_ != run->generation) return;
    if (run->target.host != host || run->target.port != port) return;
    run->dialEnd = end;
    run->connectDone = true;
    maybeContinue(run);
}

bool SendModel::isReceiver(const Attempt& run, const std::string& peerId) const {
    if (run.target.peerId) return peerId == *run.target.peerId;
    return node_.dialedAddress(peerId) == HostPort{run.target.host, run.target.port};
}

void SendModel::pollForReceiver(std::shared_ptr<Attempt> run) {
    if (run->connectDone) return;  // the connection event came first
    if (attempt_ == run->generation) {
        for (const std::string& peer : node_.peerIds()) {
            if (isReceiver(*run, peer)) {
                run->peer = peer;
                break;
            }
        }
        const TimePoint now = mainThread_.now();
        if (!run->peer && now < run->deadline) {
            auto delay = std::min<std::chrono::milliseconds>(
                kPollInterval, std::chrono::ceil<std::chrono::milliseconds>(run->deadline - now));
            std::weak_ptr<int> alive = alive_;
            mainThread_.postAfter(delay, [alive, run, this] {
                if (alive.lock()) pollForReceiver(run);
            });
            return;
        }
    }
    // Found, the deadline passed, or the attempt was replaced (the continuation cleans up).
    run->connectDone = true;
    maybeContinue(run);
}

void SendModel::maybeContinue(std::shared_ptr<Attempt> run) {
    if (!run->connectDone || !run->hashesDone || run->continued) return;
    run->continued = true;
    continueAfterConnect(*run);
}

void SendModel::continueAfterConnect(Attempt& run) {
    if (attempt_ != run.generation) {
        run.batch.removeStaging();  // a peer that connected stays connected
        return;
    }
    if (!run.peer) {
        run.batch.removeStaging();
        batch_.reset();
        if (run.target.isManual) {
            manualError_ = manualDialErrorText(run.target, run.dialEnd);
            phase_ = SendPhase::of(SendPhase::Kind::discovering);
            notify();
        } else {
            finishSend(SendOutcome::unreachableBecause(run.dialEnd));
        }
        return;
    }
    receiverPeerId_ = run.peer;
    if (run.target.isManual) {
        if (auto key = HostPort::fromTexts(run.target.host, std::to_string(run.target.port))) {
            manualPeers_[*key] = *run.peer;
        }
        for (const filedrop::DiscoveredDevice& device : browser_.devices()) {
            if (device.peerId == run.peer) {
                targetName_ = device.displayName;
                targetKind_ = deviceKindFromType(device.deviceType);
                break;
            }
        }
    }
    offerBatch(run.batch, run.hashes, *run.peer);
}

void SendModel::offerBatch(const SendBatch& batch,
                           const std::optional<std::vector<std::string>>& hashes,
                           const std::string& peerId) {
    try {
        std::vector<std::pair<std::string, uint64_t>> files;
        for (const SendFile& file : batch.files) files.emplace_back(file.name, file.size);
        node_.sendManifest(peerId, files, hashes, localDeviceName(settings_));
        const uint64_t transferId = node_.send(batch.path, peerId);
        active_ = Active{peerId, transferId};
    } catch (const std::exception&) {
        finishSend(SendOutcome::of(SendOutcome::Kind::offerFailed));
        return;
    }
    if (hashes) {
        offeredHashes_.clear();
        for (size_t i = 0; i < std::min(hashes->size(), batch.files.size()); ++i) {
            offeredHashes_.emplace(batch.files[i].name,
                                   (*hashes)[i]);  // a repeated name keeps its first
        }
    }
    offeredAt_ = mainThread_.now();
    phase_ = SendPhase::of(SendPhase::Kind::awaitingAccept);
    notify();
}

void SendModel::selectionReceived(const filedrop::Selection& selection, const std::string& from) {
    if (phase_.kind != SendPhase::Kind::awaitingAccept || !isActive(selection.id, from) || !batch_)
        return;
    // Only compared with the batch's own names; nothing the receiver names becomes a path.
    auto cut = batch_->restage(selection.files);
    if (!cut) return;
    const Active old = *active_;
    active_.reset();  // the cancelled offer's end report then matches nothing
    try {
        node_.cancel(old.transferId, old.peerId);
    } catch (const std::exception&) {
    }
    batch_ = std::move(cut);
    std::optional<std::vector<std::string>> hashes(std::in_place);
    for (const SendFile& file : batch_->files) {
        auto known = offeredHashes_.find(file.name);
        if (known == offeredHashes_.end()) {
            hashes.reset();
            break;
        }
        hashes->push_back(known->second);
    }
    offerBatch(*batch_, hashes, old.peerId);
}

bool SendModel::isActive(uint64_t transferId, const std::string& peerId) const {
    return active_ && active_->transferId == transferId && active_->peerId == peerId;
}

}  // namespace bv
