// The flat interface's reconnection functions.
#include <memory>
#include <optional>
#include <string>

#include "p2p/base/address.h"
#include "p2p/base/network_utils.h"
#include "p2p/capi/vell_handle.h"
#include "p2p/reconnect/reconnection_service.h"
#include "vell/vell.h"

using libvell::Address;
using libvell::IpAddress;
using libvell::ReconnectionService;

namespace {

// An IP literal first (brackets are not part of one), else the name resolved to IPv4, then IPv6.
std::optional<Address> parse_endpoint(const std::string& host, uint16_t port) {
    // A literal returns here without a name lookup.
    if (std::optional<IpAddress> ip = IpAddress::parse(host)) return Address(*ip, port);
    std::string resolved = libvell::network_utils::resolve_hostname(host);
    // IPv6 is looked up only when the IPv4 lookup gave nothing, so a name with both kinds of
    // address yields the IPv4 one.
    if (resolved.empty()) resolved = libvell::network_utils::resolve_hostname_v6(host);
    // The lookup result is text and goes through the same parser as a literal; text that doesn't
    // parse ends as nullopt.
    if (std::optional<IpAddress> ip = IpAddress::parse(resolved)) return Address(*ip, port);
    return std::nullopt;
}

// Shared checks: NULL host 1, not enabled 4, no address 1.
vell_error_t endpoint(vell_node_t* node, const char* host, uint16_t port, Address& out) {
    if (host == nullptr) return VELL_ERR_INVALID_ARG;
    // Tested before parsing, so a node without the service never starts a name lookup.
    if (node->reconnect == nullptr) return VELL_ERR_NOT_ENABLED;
    std::optional<Address> a = parse_endpoint(host, port);
    if (!a) return VELL_ERR_INVALID_ARG;
    // Written on success only; callers must look at the return code before they use out.
    out = *a;
    return VELL_OK;
}

}  // namespace

extern "C" {

vell_error_t vell_enable_reconnect(vell_node_t* node) {
    if (node->started) return VELL_ERR_ALREADY_STARTED;
    if (node->reconnect != nullptr) return VELL_OK;
    ReconnectionService::Config config;
    // Without a data directory peer_store_path keeps the default that Config gives it.
    if (!node->data_dir.empty()) config.peer_store_path = node->data_dir + "/peers.json";
    node->reconnect =
        node->node->add_subsystem(std::make_unique<ReconnectionService>(std::move(config)));
    return VELL_OK;
}

vell_error_t vell_add_reconnect(vell_node_t* node, const char* host, uint16_t port) {
    Address a;
    const vell_error_t rc = endpoint(node, host, port, a);
    if (rc == VELL_OK) node->reconnect->add(a);
    // VELL_OK means that the host gave an address and it was handed to the service, not that a
    // connection exists.
    return rc;
}

vell_error_t vell_remove_reconnect(vell_node_t* node, const char* host, uint16_t port) {
    Address a;
    // The name is resolved again here, so the entry removed is the one for the address it resolves
    // to now.
    const vell_error_t rc = endpoint(node, host, port, a);
    if (rc == VELL_OK) node->reconnect->remove(a);
    return rc;
}

}  // extern "C"
