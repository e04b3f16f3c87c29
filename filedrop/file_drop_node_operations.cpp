#include "filedrop/file_drop_node.h"

#include "filedrop/wire_contract.h"
#include "p2p/node/capi/vell.h"

namespace filedrop {

namespace {

void throwIfFailed(int32_t code) {
    if (auto error = FileDropError::fromCode(code)) throw *error;
}

}  // namespace

void FileDropNode::connect(const std::string& host, uint16_t port) {
    if (!handle_) throw FileDropError::notStarted();
    throwIfFailed(vell_connect(handle_, host.c_str(), port));
}

void FileDropNode::disconnect(const std::string&) {
    throw FileDropError::unsupported(
        "libvell exposes no per-peer disconnect; use stop() to drop all peers");
}

void FileDropNode::sendManifest(const std::string& peerId,
                                const std::vector<std::pair<std::string, uint64_t>>& files,
                                const std::optional<std::vector<std::string>>& hashes,
                                const std::optional<std::string>& displayName) {
    std::string text = Manifest(files, hashes, displayName).jsonText();
    sendManifest(peerId, text);
}

void FileDropNode::sendManifest(const std::string& peerId, const std::string& jsonText) {
    if (!handle_) throw FileDropError::notStarted();
    throwIfFailed(vell_send_json(handle_, peerId.c_str(), WireContract::manifestMessageType,
                                 jsonText.c_str()));
}

void FileDropNode::sendSelection(const std::string& peerId, uint64_t transferId,
                                 const std::vector<std::string>& names) {
    if (!handle_) throw FileDropError::notStarted();
    std::string text = Selection(transferId, names).jsonText();
    throwIfFailed(
        vell_send_json(handle_, peerId.c_str(), WireContract::selectMessageType, text.c_str()));
}

}  // namespace filedrop
