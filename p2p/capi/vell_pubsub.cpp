// The flat interface's publish/subscribe and ping functions. Checks run in the order NULL
// arguments, then whether the service was enabled, then the rest.
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "p2p/capi/vell_handle.h"
#include "p2p/node/ping_service.h"
#include "p2p/node/pubsub.h"
#include "vell/vell.h"

using libvell::ByteView;
using libvell::PeerId;
using libvell::PingService;
using libvell::PubSub;

namespace {

// Passed to PingService when vell_enable_ping creates it.
constexpr int64_t kPingIntervalMs = 10000;

// Wraps the C callback and its user pointer in a PubSub handler. Both are captured as plain
// pointers, so whatever user points to must outlive the subscription. The handler's last PeerId is
// not passed on.
PubSub::Handler topic_adapter(vell_topic_cb cb, void* user) {
    return
        [cb, user](const PeerId& origin, const std::string& topic, ByteView data, const PeerId&) {
            // The hex string lives just for this call, so a callback that wants to keep the id
            // must copy it.
            const std::string id = origin.to_hex();
            cb(user, id.c_str(), topic.c_str(), data.data, data.size);
        };
}

}  // namespace

extern "C" {

vell_error_t vell_enable_pubsub(vell_node_t* node) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->pubsub != nullptr) return VELL_OK;
    // The inner node owns the service; the handle keeps what add_subsystem returns, and its being
    // non-null is what the other functions take as "enabled".
    node->pubsub = node->node->add_subsystem(std::make_unique<PubSub>());
    return VELL_OK;
}

vell_error_t vell_subscribe(vell_node_t* node, const char* topic, vell_topic_cb cb, void* user) {
    if (topic == nullptr || cb == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->pubsub == nullptr) return VELL_ERR_NOT_ENABLED;
    // A refusal by PubSub is reported with the same code as a NULL argument.
    if (!node->pubsub->subscribe(topic, topic_adapter(cb, user))) return VELL_ERR_INVALID_ARG;
    return VELL_OK;
}

vell_error_t vell_unsubscribe(vell_node_t* node, const char* topic) {
    if (topic == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->pubsub == nullptr) return VELL_ERR_NOT_ENABLED;
    if (!node->pubsub->unsubscribe(topic)) return VELL_ERR_INVALID_ARG;
    return VELL_OK;
}

vell_error_t vell_publish(vell_node_t* node, const char* topic, const uint8_t* data, size_t len) {
    if (topic == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->pubsub == nullptr) return VELL_ERR_NOT_ENABLED;
    // NULL data is published as an empty payload whatever len says, so the view never pairs a null
    // pointer with a length.
    if (!node->pubsub->publish(topic, ByteView(data, data == nullptr ? 0 : len)))
        return VELL_ERR_INVALID_ARG;
    return VELL_OK;
}

vell_error_t vell_enable_ping(vell_node_t* node) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->ping != nullptr) return VELL_OK;
    node->ping = node->node->add_subsystem(std::make_unique<PingService>(kPingIntervalMs));
    return VELL_OK;
}

// Returns -1 for a NULL or malformed id, for ping not enabled and for a peer without a measured
// time, so the caller can't tell these cases apart.
int64_t vell_peer_rtt_ms(vell_node_t* node, const char* peer_id) {
    if (peer_id == nullptr || node->ping == nullptr) return -1;
    std::optional<PeerId> id = PeerId::from_hex(peer_id);
    if (!id) return -1;
    return node->ping->last_rtt(*id).value_or(-1);
}

}  // extern "C"
