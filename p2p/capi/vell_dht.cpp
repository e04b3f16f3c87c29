// The flat interface's DHT discovery.
#include <memory>
#include <string>

#include "p2p/capi/vell_handle.h"
#include "p2p/dht/dht_discovery.h"
#include "vell/vell.h"

extern "C" {

// Hands a configured DhtDiscovery to a node that has not started; dht_enabled makes a repeat call
// succeed without adding a second one.
vell_error_t vell_enable_dht(vell_node_t* node, uint16_t port, const char* key) {
    if (node == nullptr) return VELL_ERR_INVALID_ARG;
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->dht_enabled) return VELL_OK;
    libvell::DhtDiscovery::Config config;
    config.dht_port = port;
    config.data_dir = node->data_dir;
    // A std::string must not be built from a null pointer.
    config.hash_key = key != nullptr ? key : "";
    node->node->add_subsystem(std::make_unique<libvell::DhtDiscovery>(std::move(config)));
    node->dht_enabled = true;
    return VELL_OK;
}

}  // extern "C"
