#pragma once

// The handle behind vell_node_t. Internal to the flat interface's sources.

#include <memory>
#include <string>

#include "p2p/node/node.h"
#include "vell/vell.h"

namespace libvell {
class MessageJson;
class PubSub;
class FileTransfer;
class PingService;
class ReconnectionService;
class HolePunch;
class Relay;
}  // namespace libvell

struct vell_node {
    std::unique_ptr<libvell::Node> node;
    // Subsystems are owned by the node; these point at them once enabled.
    libvell::PubSub* pubsub = nullptr;
    libvell::MessageJson* json = nullptr;
    libvell::FileTransfer* file_transfer = nullptr;
    libvell::PingService* ping = nullptr;
    libvell::ReconnectionService* reconnect = nullptr;
    libvell::HolePunch* punch = nullptr;
    libvell::Relay* relay = nullptr;
    std::string data_dir;
    bool dht_enabled = false;
    bool mdns_enabled = false;
    bool port_mapping_enabled = false;
    bool started = false;
};
