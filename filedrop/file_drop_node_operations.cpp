/*
 * Carries out the node's outgoing operations by turning each request into libvell calls on handle_
 * and updating the node's own records to match. Result codes pass through throwIfFailed, so a
 * refused call leaves as a FileDropError before any record is touched. Sending and accepting
 * register a pending transfer; accepting and rejecting also take the offer out of offers_. Pause
 * and resume change the status of a transfer already listed. A null handle_ means the node is not
 * started, and it is tested before the library is called.
 */
#include "filedrop/file_drop_node.h"

#include "filedrop/wire_contract.h"
#include "vell/vell.h"

#include <algorithm>
#include <system_error>

namespace filedrop {

namespace {

// Code 0 gives no error and returns quietly; code 5, for example, throws noSuchPeer. Callers put
// their record changes after this call so that a failure skips them.
void throwIfFailed(int32_t code) {
    if (auto error = FileDropError::fromCode(code)) throw *error;
}

// Cancel, pause and resume: one library call on (peer, transfer), nothing else here.
using ControlCall = vell_error_t (*)(vell_node_t*, const char*, uint64_t);

void control(vell_node_t* handle, ControlCall call, uint64_t transferId,
             const std::string& peerId) {
    if (!handle) throw FileDropError::notStarted();
    throwIfFailed(call(handle, peerId.c_str(), transferId));
}

// The last component, as a file URL names it: "a/b/" gives "b".
std::string lastComponent(const std::filesystem::path& path) {
    // filename() of a path ending in a slash is empty, hence the trimming. The size test keeps a
    // bare "/" from being cut to nothing; its last component is still empty.
    std::string text = path.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text).filename().string();
}

}  // namespace

// A normal return says that the library reported code 0 for the request; isConnected asks about
// the link itself.
void FileDropNode::connect(const std::string& host, uint16_t port) {
    if (!handle_) throw FileDropError::notStarted();
    throwIfFailed(vell_connect(handle_, host.c_str(), port));
}

std::optional<std::pair<std::string, uint16_t>> FileDropNode::dialedAddress(
    const std::string& peerId) const {
    if (!handle_) return std::nullopt;
    uint16_t port = 0;
    char* host = vell_peer_dial_address(handle_, peerId.c_str(), &port);
    if (!host) return std::nullopt;
    // The pair copies the host text, so the library's string can be released right after. It must
    // go back through vell_string_free, and not be read afterwards.
    std::pair<std::string, uint16_t> address(host, port);
    vell_string_free(host);
    return address;
}

bool FileDropNode::isConnected(const std::string& peerId) const {
    // A transport number of zero or more means a link, -1 an unknown peer. The null test comes
    // first and stops the library call on a stopped node.
    return handle_ && vell_peer_transport(handle_, peerId.c_str()) >= 0;
}

void FileDropNode::disconnect(const std::string&) {
    throw FileDropError::unsupported(
        "libvell exposes no per-peer disconnect; use stop() to drop all peers");
}

void FileDropNode::sendManifest(const std::string& peerId,
                                const std::vector<std::pair<std::string, uint64_t>>& files,
                                const std::optional<std::vector<std::string>>& hashes,
                                const std::optional<std::string>& displayName) {
    // Building the text may throw invalidArgument, for sizes whose sum overflows or text that is
    // not UTF-8. That happens before the started check, so bad input is reported even on a stopped
    // node.
    std::string text = Manifest(files, hashes, displayName).jsonText();
    sendManifest(peerId, text);
}

void FileDropNode::sendManifest(const std::string& peerId, const std::string& jsonText) {
    if (!isValidUtf8(jsonText)) throw FileDropError::invalidArgument();
    if (!handle_) throw FileDropError::notStarted();
    throwIfFailed(vell_send_json(handle_, peerId.c_str(), WireContract::manifestMessageType,
                                 jsonText.c_str()));
}

void FileDropNode::sendSelection(const std::string& peerId, uint64_t transferId,
                                 const std::vector<std::string>& names) {
    std::string text = Selection(transferId, names).jsonText();  // refuses text that is not UTF-8
    if (!handle_) throw FileDropError::notStarted();
    throwIfFailed(
        vell_send_json(handle_, peerId.c_str(), WireContract::selectMessageType, text.c_str()));
}

uint64_t FileDropNode::send(const std::filesystem::path& path, const std::string& peerId) {
    if (!handle_) throw FileDropError::notStarted();
    std::error_code error;
    // The error_code overload keeps a missing path from throwing filesystem_error, so callers see
    // sendFailed instead. The one status answers both questions, existence and folder or not.
    auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status))
        throw FileDropError::sendFailed("nothing at " + path.string());
    bool folder = std::filesystem::is_directory(status);
    const std::string text = path.string();
    uint64_t id = folder ? vell_send_directory(handle_, peerId.c_str(), text.c_str())
                         : vell_send_file(handle_, peerId.c_str(), text.c_str());
    const std::string name = lastComponent(path);
    // These two calls return a transfer id rather than a result code, so throwIfFailed does not
    // apply: 0 is the refusal, and nothing has been recorded yet.
    if (id == 0) {
        throw FileDropError::sendFailed("libvell refused " + name + " for peer " + peerId +
                                        " (transfer id 0)");
    }
    uint64_t size = 0;
    if (!folder) {
        // file_size returns a huge value on failure, so it is used only when no error is set.
        // Otherwise, and for folders, the total stays 0 and the fraction reads 0 until completion.
        auto bytes = std::filesystem::file_size(path, error);
        if (!error) size = bytes;
    }
    transferMeta_[id] = {peerId, name, Direction::send};
    upsertTransfer(id, peerId, 0, size, TransferStatus::pending);
    return id;
}

void FileDropNode::accept(const Offer& given, const std::filesystem::path& destination) {
    if (!handle_) throw FileDropError::notStarted();
    const Offer offer = given;  // `given` may be an element of offers_, which this removes
    // Checked before the library is told, so a refused name leaves the offer in the list, still
    // open to be rejected.
    if (!isSafePeerName(offer.name)) throw FileDropError::invalidArgument();
    const std::string path = destination.string();
    throwIfFailed(vell_accept_file(handle_, offer.peerId.c_str(), offer.id, path.c_str()));
    size_t before = offers_.size();
    std::erase_if(offers_,
                  [&](const Offer& o) { return o.id == offer.id && o.peerId == offer.peerId; });
    // Observers are told only if an entry really went; accepting an offer that is no longer listed
    // causes no notice here.
    if (offers_.size() != before) changes_.notify();
    transferMeta_[offer.id] = {offer.peerId, offer.name, Direction::receive};
    upsertTransfer(offer.id, offer.peerId, 0, offer.size, TransferStatus::pending);
}

void FileDropNode::reject(const Offer& given) {
    if (!handle_) throw FileDropError::notStarted();
    const Offer offer = given;  // as in accept
    throwIfFailed(vell_reject_file(handle_, offer.peerId.c_str(), offer.id));
    size_t before = offers_.size();
    std::erase_if(offers_,
                  [&](const Offer& o) { return o.id == offer.id && o.peerId == offer.peerId; });
    if (offers_.size() != before) changes_.notify();
    // Erasing an id that has no entry does nothing, so an offer without metadata needs no special
    // case.
    transferMeta_.erase(offer.id);
}

void FileDropNode::cancel(uint64_t transferId, const std::string& peerId) {
    // Unlike pause and resume, this marks nothing: the listed status is unchanged by this call.
    control(handle_, &vell_cancel_file, transferId, peerId);
}

void FileDropNode::pause(uint64_t transferId, const std::string& peerId) {
    control(handle_, &vell_pause_file, transferId, peerId);
    markTransfer(transferId, peerId, TransferStatus::paused);
}

void FileDropNode::resume(uint64_t transferId, const std::string& peerId) {
    control(handle_, &vell_resume_file, transferId, peerId);
    markTransfer(transferId, peerId, TransferStatus::active);
}

// Applies a status after the library has agreed to the change. A finished transfer keeps its
// result: if it completed just before a pause took effect here, it stays completed. An unknown
// transfer or an unchanged status returns without a notice.
void FileDropNode::markTransfer(uint64_t id, const std::string& peerId, TransferStatus status) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(),
                           [&](const Transfer& t) { return t.id == id && t.peerId == peerId; });
    if (it == transfers_.end() || isFinal(it->status) || it->status == status) return;
    it->status = status;
    changes_.notify();
}

}  // namespace filedrop
