// The flat interface's relay functions.
#include <memory>
#include <optional>

#include "p2p/capi/vell_handle.h"
#include "p2p/relay/relay.h"
#include "vell/vell.h"

using libvell::PeerId;
using libvell::Relay;

extern "C" {

vell_error_t vell_enable_relay(vell_node_t* node, int offer) {
    if (node == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    // Once the relay exists, a later call returns VELL_OK without looking at offer; the first
    // call's choice stands.
    if (node->relay != nullptr) return VELL_OK;
    Relay::Config config;
    config.offer_relay = offer != 0;
    node->relay = node->node->add_subsystem(std::make_unique<Relay>(config));
    return VELL_OK;
}

vell_error_t vell_connect_via_relay(vell_node_t* node, const char* peer_id) {
    if (node == nullptr || peer_id == nullptr) return VELL_ERR_INVALID_ARG;
    // Tested before the id is parsed, so a malformed id on a node without relay gives
    // VELL_ERR_NOT_ENABLED.
    if (node->relay == nullptr) return VELL_ERR_NOT_ENABLED;
    std::optional<PeerId> id = PeerId::from_hex(peer_id);
    if (!id) return VELL_ERR_INVALID_ARG;
    // A false result from the relay, whatever its reason, reaches the caller as
    // VELL_ERR_NO_SUCH_PEER.
    return node->relay->connect_via_relay(*id) ? VELL_OK : VELL_ERR_NO_SUCH_PEER;
}

}  // extern "C"
