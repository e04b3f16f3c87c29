/*
 * Turns the library's C callbacks into changes of the node's published state. Each entry point
 * runs on a library thread, takes the bridge's current generation, copies its arguments and queues
 * a closure for the main thread, where the matching handler does the work; progress reports pass
 * the bridge's throttle first. Two side tables carry facts from one event to a later one:
 * pendingManifests_ from a manifest to the same peer's next offer, transferMeta_ from an offer to
 * the first report of its transfer. Handlers change the lists and notify observers before they
 * call the delegate, so a delegate reads state that already includes the event.
 */
#include "filedrop/file_drop_node.h"

#include "vell/vell.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>

namespace filedrop {

namespace {

// The pointer is the raw `this` that registerCallbacks passed, so it keeps nothing alive. It stays
// valid because the destructor stops the library node, which waits for running callbacks, before
// the storage goes.
FileDropNode* nodeFrom(void* user) {
    return static_cast<FileDropNode*>(user);
}

}  // namespace

// Entry points. Each reads the gate first, then copies what it needs: the library's buffers
// are not valid once the callback returns.

void FileDropNode::onPeerConnected(void* user, const char* peerId) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    // Empty once the gate is closed. The generation travels with the queued work, so an event
    // admitted before a stop() is still dropped if it reaches the main thread after a new start().
    auto generation = node->bridge_.admit();
    if (!generation || !peerId) return;
    node->queue(*generation,
                [id = std::string(peerId)](FileDropNode& n) { n.handlePeerConnected(id); });
}

void FileDropNode::onPeerDisconnected(void* user, const char* peerId, int reason) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !peerId) return;
    node->queue(*generation, [id = std::string(peerId), reason](FileDropNode& n) {
        n.handlePeerDisconnected(id, reason);
    });
}

void FileDropNode::onDialFailed(void* user, const char* host, uint16_t port, int reason) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !host) return;
    node->queue(*generation, [host = std::string(host), port, reason](FileDropNode& n) {
        n.handleDialFailed(host, port, reason);
    });
}

void FileDropNode::onFileOffer(void* user, const char* peerId, uint64_t transferId,
                               const char* name, uint64_t size, int isDirectory) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !peerId) return;
    // A null name still queues the offer, with an empty name, and leaves the decision to
    // handleOffer's name check. A null peer id drops it, since there would be nobody to answer.
    node->queue(*generation,
                [id = std::string(peerId), transferId, name = std::string(name ? name : ""), size,
                 directory = isDirectory != 0](FileDropNode& n) {
                    n.handleOffer(id, transferId, name, size, directory);
                });
}

void FileDropNode::onFileProgress(void* user, uint64_t transferId, const char* peerId,
                                  uint64_t done, uint64_t total, int state) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !peerId) return;
    bool flushLater = false;
    // The throttle decides here, on the library thread, so a withheld report costs the main thread
    // no job. flushLater tells whether this particular report has to schedule the delayed flush.
    if (!node->bridge_.shouldPublish(transferId, done, total, state, &flushLater)) {
        if (flushLater) node->flushHeldProgress(*generation, transferId, peerId);
        return;
    }
    node->queue(*generation, [id = std::string(peerId), transferId, done, total,
                              status = transferStatusFromState(state)](FileDropNode& n) {
        n.handleProgress(transferId, id, done, total, status);
    });
}

// A report the throttle held back is published once its interval has passed, unless a later
// one passed first: a transfer that goes quiet still shows its last figures.
void FileDropNode::flushHeldProgress(uint64_t generation, uint64_t transferId, const char* peerId) {
    // Held weakly, unlike the jobs of queue(): a waiting timer must not prolong the node's life
    // just to show old figures.
    std::weak_ptr<FileDropNode> weak = weak_from_this();
    // The division turns nanoseconds into whole milliseconds and cuts off any rest: an interval of
    // 50'500'000 would wait 50 ms.
    const auto delay = std::chrono::milliseconds(CallbackBridge::kMinimumInterval / 1'000'000);
    mainThread_.postAfter(delay, [weak, generation, transferId, id = std::string(peerId)] {
        std::shared_ptr<FileDropNode> self = weak.lock();
        if (!self || !self->bridge_.isCurrent(generation)) return;
        // The closure carries no figures of its own. It takes what the bridge holds for this
        // transfer when the timer fires, and an empty result means there is nothing left to
        // publish.
        if (auto held = self->bridge_.takeHeld(transferId))
            self->handleProgress(transferId, id, held->done, held->total,
                                 transferStatusFromState(held->state));
    });
}

void FileDropNode::onFileComplete(void* user, uint64_t transferId, const char* peerId, int ok,
                                  const char* message) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !peerId) return;
    // A null message stays an empty optional while "" becomes a present, empty text, so the
    // delegate can tell the two apart.
    std::optional<std::string> text;
    if (message) text = message;
    node->queue(*generation,
                [id = std::string(peerId), transferId, success = ok != 0, text = std::move(text)](
                    FileDropNode& n) { n.handleCompletion(transferId, id, success, text); });
}

void FileDropNode::onManifestJson(void* user, const char* peerId, const char* json) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !peerId || !json) return;
    // Only the raw text is copied here. Decoding waits for handleManifest, so malformed input is
    // dealt with on the main thread.
    node->queue(*generation, [id = std::string(peerId), text = std::string(json)](FileDropNode& n) {
        n.handleManifest(id, text);
    });
}

void FileDropNode::onSelectJson(void* user, const char* peerId, const char* json) {
    if (!user) return;
    FileDropNode* node = nodeFrom(user);
    auto generation = node->bridge_.admit();
    if (!generation || !peerId || !json) return;
    node->queue(*generation, [id = std::string(peerId), text = std::string(json)](FileDropNode& n) {
        n.handleSelection(id, text);
    });
}

// Main-thread handlers.

void FileDropNode::handlePeerConnected(const std::string& peerId) {
    std::optional<FileDropTransport> transport;
    // The event does not carry the transport, so the library is asked when the handler runs.
    // Without a library node the transport stays empty, and the peer is listed all the same.
    if (handle_) transport = transportFromNumber(vell_peer_transport(handle_, peerId.c_str()));
    Peer peer(peerId, transport, std::chrono::system_clock::now());
    auto it =
        std::find_if(peers_.begin(), peers_.end(), [&](const Peer& p) { return p.id == peerId; });
    // A second connect event for a listed peer replaces its entry in place, with a new time, so
    // each id appears once and the order of the list holds.
    if (it != peers_.end()) {
        *it = peer;
    } else {
        peers_.push_back(peer);
    }
    changes_.notify();
    log().info("peer connected: %s over %s", peerId.c_str(),
               transport ? transportName(*transport) : "unknown");
    // The delegate gets the local copy, not the element in peers_, so the reference stays good
    // even if the delegate calls stop() and the list is cleared.
    if (auto d = delegate()) d->peerConnected(*this, peer);
}

namespace {

// Reason numbers without a case here, including ones a later library might add, count as `other`.
Disconnection disconnectionOf(int32_t reason) {
    switch (reason) {
        case VELL_CLOSE_PEER_CLOSED:
        case VELL_CLOSE_PEER_RESET:
            return Disconnection::closed;
        case VELL_CLOSE_IDLE_TIMEOUT:
        case VELL_CLOSE_SLOW_CONSUMER:
            return Disconnection::silent;
        default:
            return Disconnection::other;
    }
}

}  // namespace

void FileDropNode::handlePeerDisconnected(const std::string& peerId, int32_t reason) {
    std::string text = closeReasonText(reason);
    size_t before = peers_.size();
    std::erase_if(peers_, [&](const Peer& p) { return p.id == peerId; });
    if (peers_.size() != before) changes_.notify();
    // A manifest left from the ended connection would otherwise be attached to the first offer
    // after a reconnect. Offers and transfers are not touched here; they end through
    // handleCompletion.
    pendingManifests_.erase(peerId);
    log().info("peer disconnected: %s \xE2\x80\x94 %s", peerId.c_str(), text.c_str());
    if (auto d = delegate()) d->peerDisconnected(*this, peerId, text, disconnectionOf(reason));
}

void FileDropNode::handleDialFailed(const std::string& host, uint16_t port, int32_t reason) {
    // Stands for every reason the switch does not name.
    DialFailure failure = DialFailure::nothingAccepted;
    switch (reason) {
        case VELL_CLOSE_IDLE_TIMEOUT:
            failure = DialFailure::silent;
            break;
        case VELL_CLOSE_HANDSHAKE_FAILED:
        case VELL_CLOSE_PROTOCOL_ERROR:
            failure = DialFailure::notUnderstood;
            break;
        case VELL_CLOSE_PEER_CLOSED:
        case VELL_CLOSE_PEER_RESET:
            failure = DialFailure::closed;
            break;
        default:
            break;
    }
    log().info("dial to port %u failed \xE2\x80\x94 %s", static_cast<unsigned>(port),
               closeReasonText(reason).c_str());
    if (auto d = delegate()) d->dialFailed(*this, host, port, failure);
}

void FileDropNode::handleManifest(const std::string& peerId, const std::string& text) {
    std::optional<Manifest> manifest = Manifest::decode(text);
    if (!manifest) {
        log().info("unparseable manifest from %s; its next offer will show no file list",
                   peerId.c_str());
        return;
    }
    if (manifest->v != 1) {
        log().info("manifest v%" PRId64 " from %s, expected v1; ignoring", manifest->v,
                   peerId.c_str());
        return;
    }
    // One slot per peer: a second manifest before any offer replaces the first.
    pendingManifests_[peerId] = std::move(*manifest);
}

void FileDropNode::handleOffer(const std::string& peerId, uint64_t id, const std::string& name,
                               uint64_t size, bool isDirectory) {
    // Checked before anything is stored, so a refused name reaches neither offers_ nor
    // transferMeta_, and the failed completion that follows lists a transfer without that name.
    if (!isSafePeerName(name)) {
        refuseOffer(peerId, id);
        return;
    }
    Offer offer;
    offer.id = id;
    offer.peerId = peerId;
    offer.name = name;
    offer.size = size;
    offer.isDirectory = isDirectory;
    // Manifest and offer are matched by peer and order alone, so the manifest has to arrive first.
    // It is used up here: a second offer without a manifest of its own has no file count, which is
    // logged as "unknown", not 0.
    if (auto it = pendingManifests_.find(peerId); it != pendingManifests_.end()) {
        Manifest manifest = std::move(it->second);
        pendingManifests_.erase(it);
        offer.fileCount = static_cast<int64_t>(manifest.files.size());
        offer.fileNames.emplace();
        offer.fileSizes.emplace();
        std::vector<std::string> hashes;
        bool everyHash = true;
        for (const Manifest::Entry& entry : manifest.files) {
            offer.fileNames->push_back(entry.name);
            offer.fileSizes->push_back(entry.size);
            if (entry.sha256) {
                hashes.push_back(*entry.sha256);
            } else {
                everyHash = false;
            }
        }
        // Hashes are all or nothing, because they line up with fileNames by position. With three
        // files and hashes for the first and third, a list of two would pair the third file's hash
        // with the second name, so none is given. A manifest with no files yields an empty list.
        if (everyHash) offer.fileHashes = std::move(hashes);
        if (manifest.dn && !manifest.dn->empty()) offer.senderName = manifest.dn;
    }
    // A repeated offer replaces the earlier one and moves to the end, so an id and peer pair is
    // listed once.
    std::erase_if(offers_, [&](const Offer& o) { return o.id == id && o.peerId == peerId; });
    offers_.push_back(offer);
    changes_.notify();
    // Progress and completion events carry no name, so upsertTransfer takes name and direction
    // from here when it first lists the transfer.
    transferMeta_[id] = {peerId, name, Direction::receive};
    std::string count = offer.fileCount ? std::to_string(*offer.fileCount) : "unknown";
    log().info("offer %" PRIu64 " from %s: %s, %" PRIu64 " bytes, %s file(s)", id, peerId.c_str(),
               name.c_str(), size, count.c_str());
    if (auto d = delegate()) d->offerReceived(*this, offer);
}

void FileDropNode::refuseOffer(const std::string& peerId, uint64_t id) {
    // The manifest sent for this offer must not describe the peer's next one.
    pendingManifests_.erase(peerId);
    log().info("offer %" PRIu64 " from %s refused: unsafe name", id, peerId.c_str());
    // The library's completion for the refused offer arrives as an ordinary failed transfer.
    if (handle_) (void)vell_reject_file(handle_, peerId.c_str(), id);
}

void FileDropNode::handleProgress(uint64_t id, const std::string& peerId, uint64_t done,
                                  uint64_t total, TransferStatus status) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.id == id && t.peerId == peerId; });
    // The delegate is skipped too, so it hears of no progress after the end of a transfer that is
    // still listed. A transfer not yet listed passes this check and is added below.
    if (it != transfers_.end() && isFinal(it->status)) return;
    Transfer transfer = upsertTransfer(id, peerId, done, total, status);
    if (auto d = delegate()) d->transferProgressed(*this, transfer);
}

void FileDropNode::handleCompletion(uint64_t id, const std::string& peerId, bool success,
                                    const std::optional<std::string>& message) {
    TransferStatus status = success ? TransferStatus::completed : TransferStatus::failed;
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.id == id && t.peerId == peerId; });
    if (it != transfers_.end()) {
        // The last progress report may have been held back: a transfer last shown at 980 of 1000
        // bytes ends at 1000 of 1000. A failed one keeps its last figures.
        if (success) it->bytesTransferred = it->totalBytes;
        it->status = status;
        changes_.notify();
    } else {
        // No report was published before the end, as with a refused offer, so the transfer is
        // first listed already finished, with both byte counts 0.
        upsertTransfer(id, peerId, 0, 0, status);
    }
    size_t offersBefore = offers_.size();
    // Once the transfer has ended, whatever the outcome, its offer can no longer be answered.
    std::erase_if(offers_, [&](const Offer& o) { return o.id == id && o.peerId == peerId; });
    if (offers_.size() != offersBefore) changes_.notify();
    // Has to come after upsertTransfer above, which reads this entry; erased earlier, the transfer
    // would be listed without its name.
    transferMeta_.erase(id);
    bridge_.forget(id);
    if (message) {
        log().info("transfer %" PRIu64 " with %s %s \xE2\x86\x92 %s", id, peerId.c_str(),
                   success ? "completed" : "failed", message->c_str());
    } else {
        log().info("transfer %" PRIu64 " with %s %s", id, peerId.c_str(),
                   success ? "completed" : "failed");
    }
    if (auto d = delegate()) d->transferFinished(*this, id, peerId, success, message);
}

void FileDropNode::handleSelection(const std::string& peerId, const std::string& text) {
    std::optional<Selection> selection = Selection::decode(text);
    // The order matters: `v` may be read only once decoding has succeeded.
    if (!selection || selection->v != 1) {
        log().info("unusable file selection from %s; ignoring", peerId.c_str());
        return;
    }
    log().info("file selection from %s for offer %" PRIu64 ": %zu file(s)", peerId.c_str(),
               selection->id, selection->files.size());
    // A selection changes none of the published lists, so observers are not notified and the
    // delegate alone receives it.
    if (auto d = delegate()) d->selectionReceived(*this, *selection, peerId);
}

Transfer FileDropNode::upsertTransfer(uint64_t id, const std::string& peerId, uint64_t done,
                                      uint64_t total, TransferStatus status) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.id == id && t.peerId == peerId; });
    if (it != transfers_.end()) {
        it->bytesTransferred = done;
        // A total of 0 means not known in this report: 3000 of 0 on a transfer listed with 5000
        // gives 3000 of 5000.
        if (total != 0) it->totalBytes = total;
        it->status = status;
        changes_.notify();
        return *it;
    }
    Transfer transfer;
    transfer.id = id;
    transfer.peerId = peerId;
    // The entry is present when handleOffer recorded this id. Without one the transfer counts as
    // incoming and its name is left unset.
    if (auto meta = transferMeta_.find(id); meta != transferMeta_.end()) {
        transfer.name = meta->second.name;
        transfer.direction = meta->second.direction;
    } else {
        transfer.direction = Direction::receive;
    }
    transfer.bytesTransferred = done;
    // A new entry takes a total of 0 as it comes; the first later report with a real total fills
    // it in.
    transfer.totalBytes = total;
    transfer.status = status;
    transfers_.push_back(transfer);
    changes_.notify();
    return transfer;
}

}  // namespace filedrop
