// The flat interface's local-network discovery.
#include <memory>

#include "p2p/capi/vell_handle.h"
#include "p2p/mdns/mdns_discovery.h"
#include "vell/vell.h"

extern "C" {

// Adds an MdnsDiscovery subsystem before the node starts, with mdns_enabled making a repeat call
// succeed without adding a second.
vell_error_t vell_enable_mdns(vell_node_t* node) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->mdns_enabled) return VELL_OK;
    node->node->add_subsystem(std::make_unique<libvell::MdnsDiscovery>());
    node->mdns_enabled = true;
    return VELL_OK;
}

}  // extern "C"
