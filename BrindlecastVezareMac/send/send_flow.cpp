// The forward road of an attempt: node start, the choice, staging and digests, dialling and
// recognising the receiver, the manifest and the offer, and the receiver's subset.
#include "BrindlecastVezareMac/send/send_model.h"

#include "filedrop/wire_contract.h"

#include <algorithm>

namespace bv {

// One run from the staged batch to the offer, shared by the digest task, the dial events and the
// poll timers. The dial and the digests each set their own done flag, and continued lets the run
// go on only once. A generation that differs from shared_.attempt means the attempt was cancelled
// or replaced.
struct SendModel::Attempt {
    int64_t generation = 0;
    SendTarget target;
    SendBatch batch;
    SendShared::TimePoint deadline;
    bool connectDone = false;
    std::optional<std::string> peer;
    DialEnd dialEnd = DialEnd::noAnswer;  // without a peer
    bool hashesDone = false;
    // Without a value the offer still goes out, only without digests.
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
        // Leaves the switch for the general text below. Its 12 seconds are written out, not
        // derived from kConnectDeadline, so the two have to be changed together.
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

// Leaves a running node alone, so it can be called again to retry after a failure. The reason for
// a failure is kept in startError_, which a successful start clears. outbox_ is set only once the
// outbox was reset, and choose() does nothing without it.
void SendModel::startNodeIfNeeded() {
    if (shared_.node.state().kind == filedrop::NodeState::Kind::running) return;
    auto directories = shared_.options.directories();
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
        localDeviceName(shared_.settings), folders.dataDir, folders.downloadDir, folders.tempDir,
        filedrop::WireContract::protocolId, 0, false, filedrop::FileDropTransport::tcp);
    try {
        shared_.node.start(config);
        startError_.reset();
    } catch (const filedrop::FileDropError& error) {
        startError_ = error.description();
    } catch (const std::exception& error) {
        startError_ = error.what();
    }
}

// Starts an attempt and returns before staging is done; staged() carries on from there. Raising
// shared_.attempt makes the callbacks of earlier attempts stale, as they compare the number they
// captured with the current one.
void SendModel::choose(const SendTarget& target) {
    if (shared_.phase.kind != SendPhase::Kind::discovering || shared_.recordings.empty() ||
        !outbox_)
        return;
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
    // The task works on copies of the list and the outbox path, so it reads no model state off the
    // main thread. The captured this is used only after alive was checked on the main thread.
    shared_.options.background(
        [alive, list = std::move(list), outbox = *outbox_, g, target, &mainThread, this] {
            auto prepared = std::make_shared<SendBatch::Prepared>(SendBatch::prepare(list, outbox));
            mainThread.post([alive, prepared, g, target, this] {
                if (alive.lock()) {
                    staged(g, target, std::move(*prepared));
                } else if (prepared->batch) {
                    // The model is gone, so no later step would remove the staged files.
                    prepared->batch->removeStaging();
                }
            });
        });
}

// Takes over the staged batch and starts digests and dial side by side. A batch that arrives for a
// stale attempt is removed here, because shared_.batch never got to know it.
void SendModel::staged(int64_t g, const SendTarget& target, SendBatch::Prepared prepared) {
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

    auto run = std::make_shared<Attempt>();
    run->generation = g;
    run->target = target;
    run->batch = *shared_.batch;
    run->deadline = shared_.mainThread.now() + kConnectDeadline;

    // Digests run beside the dial; the offer waits for both.
    std::weak_ptr<int> alive = shared_.alive;
    platform::Scheduler& mainThread = shared_.mainThread;
    // Hashes its own copy of the batch, since cancel() may reset the shared one meanwhile.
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
    // A connect that throws ends the dial at once; dialEnd keeps its default, noAnswer. The run
    // still waits for the digests before it reports this.
    try {
        shared_.node.connect(target.host, target.port);
    } catch (const std::exception&) {
        run->connectDone = true;
        maybeContinue(run);
        return;
    }
    // Lets peerConnected() and dialFailed() find the run without keeping it alive; the pending
    // callbacks own it. The poll looks at once, so a peer that connected before this assignment is
    // found too.
    dialling_ = run;
    pollForReceiver(run);
}

// A shortcut beside the poll. Whichever sees the receiver first sets connectDone, and the other
// then stops.
void SendModel::peerConnected(const std::string& peerId) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || shared_.attempt != run->generation || !isReceiver(*run, peerId))
        return;
    run->peer = peerId;
    run->connectDone = true;
    maybeContinue(run);
}

// Ends the wait before the deadline and keeps the reason for the error text. Host and port must
// match, so a late failure of a dial to another address does not end this run.
void SendModel::dialFailed(const std::string& host, uint16_t port, DialEnd end) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || shared_.attempt != run->generation) return;
    if (run->target.host != host || run->target.port != port) return;
    run->dialEnd = end;
    run->connectDone = true;
    maybeContinue(run);
}

// A target with a peer id is matched by that id alone; without one, the peer counts if the node
// reached it by dialling the target's address.
bool SendModel::isReceiver(const Attempt& run, const std::string& peerId) const {
    if (run.target.peerId) return peerId == *run.target.peerId;
    return shared_.node.dialedAddress(peerId) == HostPort{run.target.host, run.target.port};
}

// Looks for the receiver and reposts itself until it is found, the deadline passes or the attempt
// is replaced. Peers are checked before the clock, so one that is there at the last look still
// counts.
void SendModel::pollForReceiver(std::shared_ptr<Attempt> run) {
    if (run->connectDone) return;  // the connection event came first
    if (shared_.attempt == run->generation) {
        for (const std::string& peer : shared_.node.peerIds()) {
            if (isReceiver(*run, peer)) {
                run->peer = peer;
                break;
            }
        }
        const SendShared::TimePoint now = shared_.mainThread.now();
        if (!run->peer && now < run->deadline) {
            // The last wait is cut to the time left. Rounding up matters: 0.4 ms left becomes 1
            // ms, where rounding down would give 0 and repeat the look without any pause.
            auto delay = std::min<std::chrono::milliseconds>(
                kPollInterval, std::chrono::ceil<std::chrono::milliseconds>(run->deadline - now));
            std::weak_ptr<int> alive = shared_.alive;
            shared_.mainThread.postAfter(delay, [alive, run, this] {
                if (alive.lock()) pollForReceiver(run);
            });
            return;
        }
    }
    // Found, the deadline passed, or the attempt was replaced (the continuation cleans up).
    run->connectDone = true;
    maybeContinue(run);
}

// Called when the dial ends and when the digests arrive. If the dial ends after 2 s and the
// digests come after 5 s, the first call returns and the second continues; in the other order it
// works the same way.
void SendModel::maybeContinue(std::shared_ptr<Attempt> run) {
    if (!run->connectDone || !run->hashesDone || run->continued) return;
    run->continued = true;
    continueAfterConnect(*run);
}

// Makes the offer if the receiver was found, and otherwise removes the staged files. A stale run
// cleans up through its own copy of the batch and leaves shared_ alone, which may already belong
// to a newer attempt.
void SendModel::continueAfterConnect(Attempt& run) {
    if (shared_.attempt != run.generation) {
        run.batch.removeStaging();  // a peer that connected stays connected
        return;
    }
    if (!run.peer) {
        run.batch.removeStaging();
        shared_.batch.reset();
        // A manual target goes back to the choice with an error text, so the user can correct it;
        // another target ends the attempt with a result.
        if (run.target.isManual) {
            shared_.manualError = manualDialErrorText(run.target, run.dialEnd);
            shared_.phase = SendPhase::of(SendPhase::Kind::discovering);
            shared_.notify();
        } else {
            followUp_.finishSend(SendOutcome::unreachableBecause(run.dialEnd));
        }
        return;
    }
    shared_.receiverPeerId = run.peer;
    if (run.target.isManual) {
        if (auto key = HostPort::fromTexts(run.target.host, std::to_string(run.target.port))) {
            // Remembers which peer answered at this address; peerDisconnected() drops the entry
            // again.
            shared_.manualPeers[*key] = *run.peer;
        }
        // If discovery lists the same peer, its name and kind replace those of the manual target.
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

// Makes both the first offer and the shorter one after a selection. The manifest goes out before
// the transfer. active is set only once send() has returned an id, so an exception from either
// call ends the attempt as offerFailed with no active transfer.
void SendModel::offerBatch(const SendBatch& batch,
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
        // Digests and files are paired by position, up to the shorter of the two lists.
        for (size_t i = 0; i < std::min(hashes->size(), batch.files.size()); ++i) {
            offeredHashes_.emplace(batch.files[i].name,
                                   (*hashes)[i]);  // a repeated name keeps its first
        }
    }
    // Restarts the time from which endedOutcome() tells no response from a refusal, for a renewed
    // offer too.
    shared_.offeredAt = shared_.mainThread.now();
    shared_.phase = SendPhase::of(SendPhase::Kind::awaitingAccept);
    shared_.notify();
}

// Replaces the standing offer when the receiver wants only some of the files: the batch is cut,
// the old transfer cancelled and the rest offered to the same peer. A selection that does not
// belong to the offer now waiting is ignored.
void SendModel::selectionReceived(const filedrop::Selection& selection, const std::string& from) {
    if (shared_.phase.kind != SendPhase::Kind::awaitingAccept ||
        !shared_.isActive(selection.id, from) || !shared_.batch)
        return;
    // Only compared with the batch's own names; nothing the receiver names becomes a path.
    auto cut = shared_.batch->restage(selection.files);
    // Without a cut batch the standing offer stays as it is.
    if (!cut) return;
    const SendShared::Active old = *shared_.active;
    shared_.active.reset();  // the cancelled offer's end report then matches nothing
    // An exception from the cancel does not hold up the new offer.
    try {
        shared_.node.cancel(old.transferId, old.peerId);
    } catch (const std::exception&) {
    }
    shared_.batch = std::move(cut);
    // Reuses the digests of the earlier offer instead of reading the files again. One name without
    // a digest drops the whole list: with a and c known but b not, c's digest would land in b's
    // place.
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
