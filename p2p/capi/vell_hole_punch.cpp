// The flat interface's hole-punching functions.
#include <memory>
#include <optional>

#include "p2p/capi/vell_handle.h"
#include "p2p/punch/hole_punch.h"
#include "vell/vell.h"

using libvell::HolePunch;
using libvell::PeerId;

extern "C" {

// Adds a HolePunch subsystem before the node starts, keeps a pointer to it in the handle and later
// passes punch requests to it. A repeat enable succeeds but ignores its rendezvous argument.
vell_error_t vell_enable_hole_punch(vell_node_t* node, int rendezvous) {
    if (node == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->punch != nullptr) return VELL_OK;
    HolePunch::Config config;
    config.act_as_rendezvous = rendezvous != 0;
    node->punch = node->node->add_subsystem(std::make_unique<HolePunch>(config));
    return VELL_OK;
}

vell_error_t vell_punch_peer(vell_node_t* node, const char* peer_id) {
    if (node == nullptr || peer_id == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->punch == nullptr) return VELL_ERR_NOT_ENABLED;
    std::optional<PeerId> id = PeerId::from_hex(peer_id);
    if (!id) return VELL_ERR_INVALID_ARG;
    // VELL_OK says that punch took the request; it does not say that a connection exists.
    return node->punch->punch(*id) ? VELL_OK : VELL_ERR_NO_SUCH_PEER;
}

}  // extern "C"
