// The flat interface's file functions over FileTransfer.

#include <memory>
#include <optional>
#include <string>

#include "p2p/capi/vell_handle.h"
#include "p2p/transfer/file_transfer.h"
#include "vell/vell.h"

using libvell::FileTransfer;
using libvell::PeerId;

namespace {

// Turns C calls into calls on the node's FileTransfer, which has to be enabled first and, like the
// callbacks, set up before the node starts. Sending returns a transfer id, and the calls that
// steer a transfer name it by peer and id, with resolve checking the peer text. Peer ids cross the
// interface as hex, and NULL or malformed text yields no id here. The BitTorrent entry points
// refuse every call.
std::optional<PeerId> parse_peer(const char* text) {
    if (text == nullptr) return std::nullopt;
    return PeerId::from_hex(text);
}

// Shared checks of the per-transfer functions: NULL id 1, not enabled 4, malformed id 1.
vell_error_t resolve(vell_node_t* node, const char* peer_id, PeerId& out) {
    // The order decides the code: a malformed id on a node without file transfer gives
    // VELL_ERR_NOT_ENABLED, a NULL id VELL_ERR_INVALID_ARG.
    if (peer_id == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->file_transfer == nullptr) return VELL_ERR_NOT_ENABLED;
    auto id = parse_peer(peer_id);
    if (!id) return VELL_ERR_INVALID_ARG;
    // Written only on success, so callers must not use out after an error.
    out = *id;
    return VELL_OK;
}

}  // namespace

extern "C" {

// The node takes ownership and the handle keeps a plain pointer for the other functions. A repeat
// call returns VELL_OK but ignores its staging_dir, so the first directory stays in force.
vell_error_t vell_enable_file_transfer(vell_node_t* node, const char* staging_dir) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->file_transfer != nullptr) return VELL_OK;
    node->file_transfer = node->node->add_subsystem(
        std::make_unique<FileTransfer>(std::string(staging_dir ? staging_dir : ".")));
    return VELL_OK;
}

// Transfer threads call these callbacks without a lock once the node runs, so replacing one
// then is refused instead of racing with them, as for the peer callbacks.
vell_error_t vell_on_file_offer(vell_node_t* node, vell_file_offer_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->file_transfer == nullptr) return VELL_ERR_NOT_ENABLED;
    // cb and user are captured by value and outlive this call; what user points to must stay valid
    // for as long as offers can arrive. Registering again replaces the earlier callback.
    node->file_transfer->on_offer = [cb, user](const FileTransfer::Offer& o) {
        // The named string keeps the hex text alive until cb returns, so a callback that needs it
        // later must copy it.
        const std::string peer = o.peer.to_hex();
        cb(user, peer.c_str(), o.id, o.name.c_str(), o.total_size, o.is_directory ? 1 : 0);
    };
    return VELL_OK;
}

vell_error_t vell_on_file_progress(vell_node_t* node, vell_file_progress_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->file_transfer == nullptr) return VELL_ERR_NOT_ENABLED;
    node->file_transfer->on_progress = [cb, user](const FileTransfer::Progress& p) {
        const std::string peer = p.peer.to_hex();
        // The state crosses as its plain enum number, so renumbering the C++ enum would change
        // what C callers see.
        cb(user, p.id, peer.c_str(), p.bytes_done, p.total_bytes, static_cast<int>(p.state));
    };
    return VELL_OK;
}

vell_error_t vell_on_file_complete(vell_node_t* node, vell_file_complete_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->file_transfer == nullptr) return VELL_ERR_NOT_ENABLED;
    // Success and failure both arrive through this one callback, told apart by the 1 or 0 made
    // from ok.
    node->file_transfer->on_complete = [cb, user](const PeerId& peer, uint64_t id, bool ok,
                                                  const std::string& path) {
        const std::string text = peer.to_hex();
        cb(user, id, text.c_str(), ok ? 1 : 0, path.c_str());
    };
    return VELL_OK;
}

// With no error code to return, 0 stands for a NULL argument, file transfer not enabled or a
// malformed id; otherwise the result is whatever send_file returns.
uint64_t vell_send_file(vell_node_t* node, const char* peer_id, const char* path) {
    if (peer_id == nullptr || path == nullptr || node->file_transfer == nullptr) return 0;
    auto peer = parse_peer(peer_id);
    if (!peer) return 0;
    return node->file_transfer->send_file(*peer, path);
}

// Refuses with 0 in the same cases as vell_send_file.
uint64_t vell_send_directory(vell_node_t* node, const char* peer_id, const char* path) {
    if (peer_id == nullptr || path == nullptr || node->file_transfer == nullptr) return 0;
    auto peer = parse_peer(peer_id);
    if (!peer) return 0;
    return node->file_transfer->send_directory(*peer, path);
}

vell_error_t vell_accept_file(vell_node_t* node, const char* peer_id, uint64_t transfer_id,
                              const char* save_path) {
    // save_path is tested before resolve runs, so a NULL path is reported as an invalid argument
    // even when file transfer is not enabled.
    if (peer_id == nullptr || save_path == nullptr) return VELL_ERR_INVALID_ARG;
    PeerId peer;
    if (vell_error_t e = resolve(node, peer_id, peer); e != VELL_OK) return e;
    node->file_transfer->accept(peer, transfer_id, save_path);
    // VELL_OK means the arguments were valid and the request was passed on; accept reports nothing
    // back here.
    return VELL_OK;
}

vell_error_t vell_reject_file(vell_node_t* node, const char* peer_id, uint64_t transfer_id) {
    PeerId peer;
    if (vell_error_t e = resolve(node, peer_id, peer); e != VELL_OK) return e;
    node->file_transfer->reject(peer, transfer_id);
    return VELL_OK;
}

vell_error_t vell_cancel_file(vell_node_t* node, const char* peer_id, uint64_t transfer_id) {
    PeerId peer;
    if (vell_error_t e = resolve(node, peer_id, peer); e != VELL_OK) return e;
    // A false result becomes VELL_ERR_NO_SUCH_PEER whatever its cause; pause and resume map theirs
    // the same way.
    return node->file_transfer->cancel(peer, transfer_id) ? VELL_OK : VELL_ERR_NO_SUCH_PEER;
}

vell_error_t vell_pause_file(vell_node_t* node, const char* peer_id, uint64_t transfer_id) {
    PeerId peer;
    if (vell_error_t e = resolve(node, peer_id, peer); e != VELL_OK) return e;
    return node->file_transfer->pause(peer, transfer_id) ? VELL_OK : VELL_ERR_NO_SUCH_PEER;
}

vell_error_t vell_resume_file(vell_node_t* node, const char* peer_id, uint64_t transfer_id) {
    PeerId peer;
    if (vell_error_t e = resolve(node, peer_id, peer); e != VELL_OK) return e;
    return node->file_transfer->resume(peer, transfer_id) ? VELL_OK : VELL_ERR_NO_SUCH_PEER;
}

// This and the other vell_bt_ functions keep the interface complete but read none of their
// arguments and leave the handle untouched.
vell_error_t vell_enable_bittorrent(vell_node_t*) {
    return VELL_ERR_NOT_ENABLED;
}
vell_error_t vell_bt_set_encryption(vell_node_t*, int) {
    return VELL_ERR_NOT_ENABLED;
}
vell_error_t vell_bt_set_utp(vell_node_t*, int) {
    return VELL_ERR_NOT_ENABLED;
}
vell_error_t vell_bt_add_magnet(vell_node_t*, const char*, const char*) {
    return VELL_ERR_NOT_ENABLED;
}
vell_error_t vell_bt_add_torrent_file(vell_node_t*, const char*, const char*) {
    return VELL_ERR_NOT_ENABLED;
}
vell_error_t vell_bt_remove_torrent(vell_node_t*, const char*, int) {
    return VELL_ERR_NOT_ENABLED;
}

}  // extern "C"
