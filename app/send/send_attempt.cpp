/*
 * Takes an attempt from the chosen target to an offer: staging in the background, then the dial
 * and the digests side by side, then the manifest and the files. A shared Run collects both
 * results, and maybeContinue goes on once when both are in. The wait for the receiver ends with
 * whichever step sets connectDone first. A receiver's later choice of a subset withdraws the offer
 * and makes a new one through the same offerBatch.
 */
#include "app/send/send_attempt.h"

#include "app/send/send_log.h"
#include "app/send/send_node.h"
#include "app/send/send_texts.h"
#include "filedrop/bonjour_browser.h"
#include "platform/files/settings_store.h"
#include "platform/threads/observable.h"

#include <algorithm>

namespace bv {

// Shared by the callbacks of one attempt, while dialling_ refers to it weakly, so it goes away
// once nothing waits for it. Its batch is a copy, which lets it remove its own staging after
// state_ has moved on to another attempt.
struct SendAttempt::Run {
    int64_t generation = 0;
    SendTarget target;
    SendBatch batch;
    platform::Scheduler::Clock::time_point deadline;
    bool connectDone = false;
    // Still empty once connectDone is set means that no receiver was found, and the attempt ends
    // in noReceiver.
    std::optional<std::string> peer;
    DialEnd dialEnd = DialEnd::timedOut;  // without a peer
    bool hashesDone = false;
    // May be empty even when hashesDone is set; the batch is then offered without digests.
    std::optional<std::vector<std::string>> hashes;
    bool continued = false;
};

void SendAttempt::choose(const SendTarget& target) {
    if (state_.phase().kind != SendPhase::Kind::discovering || recordings_.empty() || !outbox_)
        return;
    // Remembered before staging begins, so retry can repeat an attempt that fails at any later
    // step.
    tried_ = Tried{false, target};
    const int64_t g = state_.prepare(target.name, target.kind, false);
    services_.changes.notify();

    // Staging reads, decrypts and writes whole recordings: off the main thread.
    std::vector<SendBatch::Recording> list;
    for (const RecordingItem& item : recordings_) list.push_back({item.url, item.title});
    // The job works on copies of the list and the outbox path. If this object goes first, the last
    // callback still removes the staged files, which nobody else would know of.
    platform::Work<SendBatch::Prepared>::run(
        work_,
        [list = std::move(list), outbox = *outbox_, &keys = services_.keys] {
            return SendBatch::prepare(list, outbox, keys);
        },
        [g, target, this](SendBatch::Prepared prepared) { staged(g, target, std::move(prepared)); },
        [](SendBatch::Prepared prepared) {  // the attempt has gone
            if (prepared.batch) prepared.batch->removeStaging();
        });
}

void SendAttempt::chooseLocal() {
    // local_ returns silently when it cannot start. Comparing generations shows this, and the
    // earlier choice then stays the one that retry repeats.
    const int64_t before = state_.generation();
    local_.chooseLocal();
    if (state_.generation() != before) tried_ = Tried{true, {}};
}

void SendAttempt::connectWithCode(const std::string& code) {
    auto decoded = decodeConnectionCode(code);
    if (!decoded) {
        manualError_ = "Check the code shown on the other device.";
        services_.changes.notify();
        return;
    }
    // The address text serves as the name, with an unknown kind, until continueAfterConnect finds
    // the receiver among the announced devices.
    chooseManual(SendTarget{decoded->host, decoded->port, std::nullopt,
                            hostPortText(decoded->host, decoded->port), DeviceKind::unknown, true,
                            true});
}

void SendAttempt::connectToAddress(const std::string& address) {
    auto parsed = parseHostPort(address);
    if (!parsed) {
        manualError_ =
            "Enter the address and port shown on the other device, like 192.168.1.42:48123.";
        services_.changes.notify();
        return;
    }
    // Differs from a connection code only in the last flag.
    chooseManual(SendTarget{parsed->host, parsed->port, std::nullopt,
                            hostPortText(parsed->host, parsed->port), DeviceKind::unknown, true,
                            false});
}

// Who answered at that address before is the only peer that counts there.
void SendAttempt::chooseManual(SendTarget target) {
    manualError_.reset();
    // With an id filled in, isReceiver accepts that peer alone; without one it goes by the dialled
    // address.
    if (auto known = manualPeers_.find(HostPort{target.host, target.port});
        known != manualPeers_.end())
        target.peerId = known->second;
    services_.changes.notify();
    choose(target);
}

// manualPeers_ and tried_ are kept on purpose: the first holds until the peer leaves, the second
// is what retry needs.
void SendAttempt::forgetAttempt() {
    offeredHashes_.clear();
    receiverPeerId_.reset();
    manualError_.reset();
}

void SendAttempt::peerLeft(const std::string& peerId) {
    // One peer may be stored under several addresses, so the walk goes on after a match; erase
    // returns the next valid position.
    for (auto it = manualPeers_.begin(); it != manualPeers_.end();) {
        it = it->second == peerId ? manualPeers_.erase(it) : std::next(it);
    }
}

bool SendAttempt::retry() {
    if (!tried_) return false;
    if (tried_->local) {
        chooseLocal();
        return true;
    }
    // A copy, because choose overwrites tried_ and the stored peer id may be out of date.
    SendTarget target = tried_->target;
    if (target.isManual) {
        // Who answered at that address last time may have left since.
        auto key = HostPort::fromTexts(target.host, std::to_string(target.port));
        auto known = key ? manualPeers_.find(*key) : manualPeers_.end();
        // An address with no known peer clears the id, so whoever is reached by dialling there
        // counts again.
        target.peerId = known != manualPeers_.end() ? std::optional(known->second) : std::nullopt;
    }
    choose(target);
    // True means that there was something to repeat, not that choose got past its own guard.
    return true;
}

void SendAttempt::staged(int64_t g, const SendTarget& target, SendBatch::Prepared prepared) {
    if (state_.generation() != g) {  // cancelled or replaced while staging
        if (prepared.batch) prepared.batch->removeStaging();
        return;
    }
    if (!prepared.batch) {
        // When the failing recording is known, the outcome carries its title, error and key state;
        // otherwise it is a general failure.
        followUp_.finishSend(prepared.failedTitle
                                 ? SendOutcome::prepareFailedFor(*prepared.failedTitle,
                                                                 prepared.error, prepared.keyLost)
                                 : SendOutcome::of(SendOutcome::Kind::prepareFailed));
        return;
    }
    state_.staged(std::move(*prepared.batch));
    services_.changes.notify();

    auto run = std::make_shared<Run>();
    run->generation = g;
    run->target = target;
    // Copied back from state_, since prepared.batch was moved from above.
    run->batch = *state_.batch();
    run->deadline = services_.mainThread.now() + kDialWait;

    // Staged files carry the digests taken as they were written; a file sent as it is is read
    // for its own beside the dial, and the offer waits for both.
    if (auto digests = run->batch.stagedDigests()) {
        run->hashesDone = true;
        run->hashes = std::move(digests);
    } else {
        // Hashes a copy of the batch, so state_ may change meanwhile. The result may come before
        // or after the dial ends; maybeContinue takes either order.
        platform::Work<std::optional<std::vector<std::string>>>::run(
            work_, [copy = *state_.batch()] { return copy.fileHashes(); },
            [run, this](std::optional<std::vector<std::string>> hashes) {
                run->hashesDone = true;
                run->hashes = std::move(hashes);
                maybeContinue(run);
            });
    }

    // An already connected receiver needs no dial.
    for (const std::string& peer : services_.node.peerIds()) {
        if (isReceiver(*run, peer)) {
            // Only the dial is skipped: if digests are still being taken, the offer waits for
            // them.
            run->peer = peer;
            run->connectDone = true;
            maybeContinue(run);
            return;
        }
    }
    try {
        services_.node.connect(target.host, target.port);
    } catch (const std::exception& error) {
        sendLog().warning("The dial to the receiver did not start: %s", error.what());
        // No peer is set, so once the digests are in, the run goes to noReceiver like a dial that
        // failed later.
        run->connectDone = true;
        maybeContinue(run);
        return;
    }
    dialling_ = run;
    // The first look happens at once, not after 200 ms.
    pollForReceiver(run);
}

void SendAttempt::peerConnected(const std::string& peerId) {
    auto run = dialling_.lock();
    // Ignores an event that comes after the wait ended, belongs to a replaced attempt or names
    // another peer.
    if (!run || run->connectDone || state_.generation() != run->generation ||
        !isReceiver(*run, peerId))
        return;
    run->peer = peerId;
    run->connectDone = true;
    maybeContinue(run);
}

void SendAttempt::dialFailed(const std::string& host, uint16_t port, DialEnd end) {
    auto run = dialling_.lock();
    if (!run || run->connectDone || state_.generation() != run->generation) return;
    // An earlier dial to another address may be given up while this one waits; that must not end
    // this wait.
    if (run->target.host != host || run->target.port != port) return;
    run->dialEnd = end;
    run->connectDone = true;
    maybeContinue(run);
}

bool SendAttempt::isReceiver(const Run& run, const std::string& peerId) const {
    // A known id decides alone: another peer answering at the same address is refused.
    if (run.target.peerId) return peerId == *run.target.peerId;
    return services_.node.dialedAddress(peerId) == HostPort{run.target.host, run.target.port};
}

void SendAttempt::pollForReceiver(std::shared_ptr<Run> run) {
    if (run->connectDone) return;  // the connection event or the node's word came first
    // For a replaced attempt the search is skipped, and the run falls through to the end so that
    // its staging is removed.
    if (state_.generation() == run->generation) {
        for (const std::string& peer : services_.node.peerIds()) {
            if (isReceiver(*run, peer)) {
                run->peer = peer;
                break;
            }
        }
        const auto now = services_.mainThread.now();
        if (!run->peer && now < run->deadline) {
            // The last delay is cut to land on the deadline: with 120 ms left it is 120, not 200.
            // Rounding up turns a rest of 0.4 ms into 1 ms, where rounding down would give 0 and
            // poll again without a pause.
            auto delay = std::min<std::chrono::milliseconds>(
                kPollInterval, std::chrono::ceil<std::chrono::milliseconds>(run->deadline - now));
            lifetime_.postAfter(services_.mainThread, delay, [run, this] { pollForReceiver(run); });
            return;
        }
    }
    // Found, the wait ran out, or the attempt was replaced (the continuation cleans up).
    run->connectDone = true;
    maybeContinue(run);
}

void SendAttempt::maybeContinue(std::shared_ptr<Run> run) {
    // Whichever of dial and digests finishes second gets through, and continued keeps it to one
    // time. A replaced attempt waits for both as well, so its staging is not removed while its
    // files are still being read for digests.
    if (!run->connectDone || !run->hashesDone || run->continued) return;
    run->continued = true;
    continueAfterConnect(*run);
}

void SendAttempt::continueAfterConnect(Run& run) {
    if (state_.generation() != run.generation) {
        run.batch.removeStaging();  // a peer that connected stays connected
        return;
    }
    if (!run.peer) {
        noReceiver(run);
        return;
    }
    receiverPeerId_ = run.peer;
    if (run.target.isManual) {
        // From now until peerLeft, only this peer counts as the receiver at that address.
        if (auto key = HostPort::fromTexts(run.target.host, std::to_string(run.target.port))) {
            manualPeers_[*key] = *run.peer;
        }
        // A receiver that also announces itself gives the target its display name and kind in
        // place of the bare address.
        for (const filedrop::DiscoveredDevice& device : services_.browser.devices()) {
            if (device.peerId == run.peer) {
                state_.renameTarget(device.displayName, deviceKindFromType(device.deviceType));
                break;
            }
        }
    }
    offerBatch(run.batch, run.hashes, *run.peer);
}

// A code or typed address goes back to the device list with the reason; a listed device ends
// the attempt.
void SendAttempt::noReceiver(Run& run) {
    // The files go and state_ is told so before the outcome or the list is shown, so neither path
    // leaves a staged batch behind.
    run.batch.removeStaging();
    state_.unstaged();
    if (!run.target.isManual) {
        followUp_.finishSend(SendOutcome::unreachableBecause(run.dialEnd));
        return;
    }
    manualError_ = manualDialErrorText(run.target, run.dialEnd);
    state_.backToList();
    services_.changes.notify();
}

void SendAttempt::offerBatch(const SendBatch& batch,
                             const std::optional<std::vector<std::string>>& hashes,
                             const std::string& peerId) {
    try {
        std::vector<std::pair<std::string, uint64_t>> files;
        for (const SendFile& file : batch.files) files.emplace_back(file.name, file.size);
        // The manifest goes out before the files. The id that send returns is kept with the peer,
        // since isOffered matches a selection against both.
        services_.node.sendManifest(peerId, files, hashes, localDeviceName(services_.settings));
        const uint64_t transferId = services_.node.send(batch.path, peerId);
        followUp_.offered(peerId, transferId);
    } catch (const std::exception& error) {
        sendLog().warning("The recordings could not be offered: %s", error.what());
        // A failure in either call ends the attempt here, so awaitingAccept is reached only with
        // an offer made.
        followUp_.finishSend(SendOutcome::of(SendOutcome::Kind::offerFailed));
        return;
    }
    // Kept by name, so that a subset chosen by the receiver can be offered without hashing again.
    // The shorter of the two lists sets the bound.
    if (hashes) {
        offeredHashes_.clear();
        for (size_t i = 0; i < std::min(hashes->size(), batch.files.size()); ++i) {
            offeredHashes_.emplace(batch.files[i].name,
                                   (*hashes)[i]);  // a repeated name keeps its first
        }
    }
    state_.awaitingAccept();
    services_.changes.notify();
}

void SendAttempt::selectionReceived(const filedrop::Selection& selection, const std::string& from) {
    // A selection counts only while its offer is open, and only from the peer it was made to. A
    // late one for a withdrawn offer is ignored.
    if (state_.phase().kind != SendPhase::Kind::awaitingAccept ||
        !followUp_.isOffered(selection.id, from) || !state_.batch())
        return;
    // Only compared with the batch's own names; nothing the receiver names becomes a path.
    auto cut = state_.batch()->restage(selection.files);
    // A selection that yields no new batch leaves the current offer standing.
    if (!cut) return;
    // isOffered held above, so there is an offer to take. Its peer id is needed again for the new
    // offer below.
    const SendFollowUp::Offer old = *followUp_.withdrawOffer();
    try {
        services_.node.cancel(old.transferId, old.peerId);
    } catch (const std::exception& error) {
        // Only logged: the new offer is made even if the old one could not be cancelled.
        sendLog().warning("The offer before the receiver's choice was not withdrawn: %s",
                          error.what());
    }
    state_.restaged(std::move(*cut));
    // Starts as an empty list, not as no list. Digests match files by position, so one missing
    // name drops them all: with three files and the second unknown, the offer goes out without
    // digests.
    std::optional<std::vector<std::string>> hashes(std::in_place);
    for (const SendFile& file : state_.batch()->files) {
        auto known = offeredHashes_.find(file.name);
        if (known == offeredHashes_.end()) {
            hashes.reset();
            break;
        }
        hashes->push_back(known->second);
    }
    offerBatch(*state_.batch(), hashes, old.peerId);
}

}  // namespace bv
