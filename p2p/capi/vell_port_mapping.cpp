// The flat interface's automatic port forwarding.
#include <memory>

#include "p2p/capi/vell_handle.h"
#include "p2p/nat/port_mapping_service.h"
#include "vell/vell.h"

extern "C" {

vell_error_t vell_enable_port_mapping(vell_node_t* node, int upnp, int natpmp) {
    if (node == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    // A repeated call succeeds but its upnp and natpmp are ignored: the service keeps the config
    // of the first call.
    if (node->port_mapping_enabled) return VELL_OK;
    libvell::PortMappingConfig config;
    config.enabled = true;
    config.use_upnp = upnp != 0;
    config.use_natpmp = natpmp != 0;
    config.lease_seconds = 3600;
    // The inner node takes ownership, so the handle keeps just a flag to tell that the service
    // exists.
    node->node->add_subsystem(std::make_unique<libvell::PortMappingService>(config));
    node->port_mapping_enabled = true;
    return VELL_OK;
}

}  // extern "C"
