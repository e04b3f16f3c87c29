// Connecting, channel messages, peer callbacks, the peer list and typed JSON messages of the flat
// interface. Each registration wraps the C function and its user pointer in an adapter that
// builds the C arguments in temporaries that live for the call only.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "p2p/base/json.h"
#include "p2p/capi/vell_handle.h"
#include "p2p/link/conn_state.h"
#include "p2p/node/message_json.h"
#include "vell/vell.h"

using libvell::ByteView;
using libvell::CloseReason;
using libvell::Json;
using libvell::MessageJson;
using libvell::Peer;
using libvell::PeerId;
using libvell::PeerInfo;

namespace {

// Carries raw channel messages and typed JSON between C callers and the node, converting peer ids
// to and from hex on the way. Callbacks on the node itself are accepted only before the start,
// while the JSON functions need vell_enable_json first and do not test whether the node runs.
// Incoming events reach the caller through lambdas that hold the C function and its user pointer.
// Peer queries work on a copy of the node's peer list. NULL or malformed id text becomes an empty
// optional, which each caller maps to its own error value.
std::optional<PeerId> parse_id(const char* text) {
    if (text == nullptr) return std::nullopt;
    return PeerId::from_hex(text);
}

// Keeps the numbers given to C within 0 to 11, the range vell_close_reason_str has names for: 11
// passes unchanged, 12 becomes VELL_CLOSE_PEER_CLOSED.
int clamp_reason(CloseReason reason) {
    const int r = static_cast<int>(reason);
    return r >= 12 ? VELL_CLOSE_PEER_CLOSED : r;
}

// Shared by vell_on_json and vell_once_json. The body is turned back into text for C, with -1
// asking for the compact form without line breaks.
MessageJson::Handler json_adapter(vell_json_cb cb, void* user) {
    return [cb, user](const PeerId& sender, const Json& body) {
        const std::string id = sender.to_hex();
        const std::string text = body.dump(-1);
        cb(user, id.c_str(), text.c_str());
    };
}

// Searches the peer list from the start and returns a copy of the match. A malformed id and an
// unknown peer both give nullopt, so callers cannot tell them apart.
std::optional<PeerInfo> find_peer(vell_node_t* node, const char* peer_id) {
    std::optional<PeerId> id = parse_id(peer_id);
    if (!id) return std::nullopt;
    for (PeerInfo& p : node->node->peers())
        if (p.id == *id) return p;
    return std::nullopt;
}

// A type name the frame's 16-bit length field cannot hold is refused rather than cut.
bool type_fits(const char* type) {
    // strlen counts bytes, so a type name with multi-byte UTF-8 characters reaches the limit with
    // fewer characters.
    return std::strlen(type) <= MessageJson::kMaxTypeLength;
}

}  // namespace

extern "C" {

// VELL_OK only means that the request was handed to the node; a dial that is given up is reported
// through vell_on_dial_failed.
vell_error_t vell_connect(vell_node_t* node, const char* host, uint16_t port) {
    if (host == nullptr) return VELL_ERR_INVALID_ARG;
    node->node->connect(std::string(host), port);
    return VELL_OK;
}

// NULL data counts as length 0 whatever len says, so NULL with len 5 sends an empty message.
vell_error_t vell_send(vell_node_t* node, const char* peer_id, const char* channel,
                       const uint8_t* data, size_t len) {
    if (peer_id == nullptr || channel == nullptr) return VELL_ERR_INVALID_ARG;
    std::optional<PeerId> id = parse_id(peer_id);
    if (!id) return VELL_ERR_INVALID_ARG;
    // Looked up first to give an unknown peer its own code, since the result of send is dropped;
    // VELL_OK therefore does not confirm delivery.
    if (!node->node->peer(*id)) return VELL_ERR_NO_SUCH_PEER;
    (void)node->node->send(*id, std::string_view(channel),
                           ByteView(data, data == nullptr ? 0 : len));
    return VELL_OK;
}

// A malformed id gives 0, the same answer as a peer that is not writable.
int vell_peer_writable(vell_node_t* node, const char* peer_id) {
    std::optional<PeerId> id = parse_id(peer_id);
    return id && node->node->peer_writable(*id) ? 1 : 0;
}

vell_error_t vell_broadcast(vell_node_t* node, const char* channel, const uint8_t* data,
                            size_t len) {
    // No peer is looked up, so VELL_OK says nothing about how many received the message.
    if (channel == nullptr) return VELL_ERR_INVALID_ARG;
    (void)node->node->broadcast(std::string_view(channel),
                                ByteView(data, data == nullptr ? 0 : len));
    return VELL_OK;
}

// Channel handlers and peer callbacks are read by the reactor thread without a lock once the
// node runs, so registering one then is refused instead of racing with it.
vell_error_t vell_on(vell_node_t* node, const char* channel, vell_message_cb cb, void* user) {
    if (channel == nullptr || cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    node->node->router().on_channel(channel, [cb, user](const Peer& peer, ByteView bytes) {
        const std::string id = peer.id.to_hex();
        // The payload is passed on uncopied with its size and gets no terminator, so the callback
        // must not treat it as a C string.
        cb(user, id.c_str(), bytes.data, bytes.size);
    });
    return VELL_OK;
}

vell_error_t vell_on_peer_connected(vell_node_t* node, vell_peer_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    node->node->on_peer_connected([cb, user](const Peer& peer) {
        const std::string id = peer.id.to_hex();
        cb(user, id.c_str());
    });
    return VELL_OK;
}

vell_error_t vell_on_peer_disconnected(vell_node_t* node, vell_disconnect_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    node->node->on_peer_disconnected([cb, user](const PeerId& peer, CloseReason reason) {
        const std::string id = peer.to_hex();
        cb(user, id.c_str(), clamp_reason(reason));
    });
    return VELL_OK;
}

// No peer id is passed, only the host and port of the dial that was given up.
vell_error_t vell_on_dial_failed(vell_node_t* node, vell_dial_failed_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    node->node->on_dial_given_up(
        [cb, user](const std::string& host, uint16_t port, CloseReason reason) {
            cb(user, host.c_str(), port, clamp_reason(reason));
        });
    return VELL_OK;
}

vell_error_t vell_on_peer_writable(vell_node_t* node, vell_peer_cb cb, void* user) {
    if (cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    node->node->on_peer_writable([cb, user](const Peer& peer) {
        const std::string id = peer.id.to_hex();
        cb(user, id.c_str());
    });
    return VELL_OK;
}

// Returns one allocated hex string per peer, to be released with vell_free_peer_ids. NULL with a
// count of 0 means either no peers or a failed array allocation.
char** vell_peer_ids(vell_node_t* node, size_t* count) {
    const std::vector<PeerInfo> peers = node->node->peers();
    if (count != nullptr) *count = peers.size();
    if (peers.empty()) return nullptr;
    // calloc leaves every slot NULL, so a string that cannot be allocated below stays a NULL entry
    // that vell_free_peer_ids can still pass to free.
    char** ids = static_cast<char**>(std::calloc(peers.size(), sizeof(char*)));
    if (ids == nullptr) {
        if (count != nullptr) *count = 0;
        return nullptr;
    }
    for (size_t i = 0; i < peers.size(); ++i) {
        const std::string hex = peers[i].id.to_hex();
        // The count is not lowered when this fails, so callers should check each entry before
        // reading it.
        ids[i] = static_cast<char*>(std::malloc(hex.size() + 1));
        if (ids[i] != nullptr) std::memcpy(ids[i], hex.c_str(), hex.size() + 1);
    }
    return ids;
}

// count must be the one vell_peer_ids reported: a smaller one leaks strings, a larger one reads
// past the array.
void vell_free_peer_ids(char** ids, size_t count) {
    if (ids == nullptr) return;
    for (size_t i = 0; i < count; ++i) std::free(ids[i]);
    std::free(ids);
}

// Gives -1 for a malformed id as well as for a peer that is not in the list.
int vell_peer_transport(vell_node_t* node, const char* peer_id) {
    std::optional<PeerInfo> p = find_peer(node, peer_id);
    return p ? static_cast<int>(p->transport) : -1;
}

int vell_peer_transports(vell_node_t* node, const char* peer_id) {
    std::optional<PeerInfo> p = find_peer(node, peer_id);
    return p ? static_cast<int>(p->transports) : -1;
}

// A dial port of 0 counts as having no dial address and gives NULL. The returned host is malloc
// memory, which vell_string_free releases.
char* vell_peer_dial_address(vell_node_t* node, const char* peer_id, uint16_t* port) {
    std::optional<PeerInfo> p = find_peer(node, peer_id);
    if (!p || p->dial_port == 0) return nullptr;
    char* host = static_cast<char*>(std::malloc(p->dial_host.size() + 1));
    if (host == nullptr) return nullptr;
    std::memcpy(host, p->dial_host.c_str(), p->dial_host.size() + 1);
    // Written only once the host copy exists, so *port keeps its old value whenever NULL is
    // returned.
    if (port != nullptr) *port = p->dial_port;
    return host;
}

vell_error_t vell_enable_json(vell_node_t* node) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->json != nullptr) return VELL_OK;
    // MessageJson is built from the node's own configuration; the node owns it and the handle
    // keeps the pointer that the functions below test.
    node->json = node->node->add_subsystem(std::make_unique<MessageJson>(node->node->config()));
    return VELL_OK;
}

vell_error_t vell_set_json_limit(vell_node_t* node, size_t bytes) {
    if (node->json == nullptr) return VELL_ERR_NOT_ENABLED;
    node->json->set_max_body(bytes);
    return VELL_OK;
}

// 0 is also the answer when JSON is not enabled.
size_t vell_json_limit(vell_node_t* node) {
    return node->json == nullptr ? 0 : node->json->max_body();
}

vell_error_t vell_on_json(vell_node_t* node, const char* type, vell_json_cb cb, void* user) {
    if (type == nullptr || cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->json == nullptr) return VELL_ERR_NOT_ENABLED;
    node->json->on(type, json_adapter(cb, user));
    return VELL_OK;
}

vell_error_t vell_once_json(vell_node_t* node, const char* type, vell_json_cb cb, void* user) {
    if (type == nullptr || cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->json == nullptr) return VELL_ERR_NOT_ENABLED;
    node->json->once(type, json_adapter(cb, user));
    return VELL_OK;
}

// Returns VELL_OK whether or not a handler was registered for the type.
vell_error_t vell_off_json(vell_node_t* node, const char* type) {
    if (type == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->json == nullptr) return VELL_ERR_NOT_ENABLED;
    node->json->off(type);
    return VELL_OK;
}

// Checks run from cheap to costly, and the peer is looked up last: bad JSON for an unknown peer
// gives VELL_ERR_INVALID_ARG, not VELL_ERR_NO_SUCH_PEER.
vell_error_t vell_send_json(vell_node_t* node, const char* peer_id, const char* type,
                            const char* json) {
    if (peer_id == nullptr || type == nullptr || json == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->json == nullptr) return VELL_ERR_NOT_ENABLED;
    std::optional<PeerId> id = parse_id(peer_id);
    if (!id || !type_fits(type)) return VELL_ERR_INVALID_ARG;
    // The final false turns parse exceptions off, so bad text yields a discarded value instead of
    // an exception crossing into C.
    Json body = Json::parse(json, nullptr, false);
    if (body.is_discarded()) return VELL_ERR_INVALID_ARG;
    if (!node->node->peer(*id)) return VELL_ERR_NO_SUCH_PEER;
    node->json->send(*id, type, body);
    return VELL_OK;
}

vell_error_t vell_broadcast_json(vell_node_t* node, const char* type, const char* json) {
    if (type == nullptr || json == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->json == nullptr) return VELL_ERR_NOT_ENABLED;
    if (!type_fits(type)) return VELL_ERR_INVALID_ARG;
    Json body = Json::parse(json, nullptr, false);
    if (body.is_discarded()) return VELL_ERR_INVALID_ARG;
    // Without a peer id this picks the send overload for broadcasts.
    node->json->send(std::string(type), body);
    return VELL_OK;
}

}  // extern "C"
