#pragma once

// The node service for automatic port forwarding: at start it asks the gateway, through a UPnP
// client, a NAT-PMP client or both (as configured), to forward the node's listen port for the
// transports the node runs (TCP, UDP), records the public address and ports a gateway reports,
// warns once when the gateway's own external address is private (double NAT), removes the
// mappings when the node stops, and after each network change has its clients find the gateway
// again and renew every mapping (they keep running; nothing is removed first).
//
// Threads: start and stop run on the thread that starts or stops the node's services; the
// network change arrives on the node's loop (reactor 0) and returns at once; results arrive on the
// clients' steps (the node's blocking pool in a node).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "p2p/base/host_endpoint.h"
#include "p2p/nat/natpmp_client.h"
#include "p2p/nat/port_mapping.h"
#include "p2p/nat/upnp_client.h"
#include "p2p/node/peer_network.h"

namespace libvell {

struct PortMappingConfig {
    bool enabled = true;
    bool use_upnp = true;
    bool use_natpmp = true;
    uint32_t lease_seconds = 3600;
    // The longest silence of a UPnP gateway within one HTTP exchange.
    int upnp_idle_timeout_ms = UpnpClient::kIdleTimeoutMs;
    // How long each of the three tries of a NAT-PMP request waits for its reply.
    std::vector<int> natpmp_try_waits_ms = {250, 500, 1000};
};

class PortMappingService : public Subsystem {
  public:
    explicit PortMappingService(PortMappingConfig config);
    ~PortMappingService() override;
    PortMappingService(const PortMappingService&) = delete;
    PortMappingService& operator=(const PortMappingService&) = delete;

    // Keeps the network and registers the network-change handler (the node attaches once).
    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;

    // Both clients report here, from their steps on the pool.
    void handle_result(const PortMapResult& result);
    // The public address and external port of the protocol's last successful mapping, when a
    // gateway reported a public address.
    std::optional<HostEndpoint> mapped_public_address(PortMapProtocol protocol) const;

    // Called after every result, from a client's step on the pool. Set before start.
    void set_on_result(std::function<void(const PortMapResult&)> callback);

    // What is running, for tests: the registered mappings of each client (empty without one).
    std::optional<std::vector<UpnpClient::Mapping>> upnp_mappings() const;
    std::optional<std::vector<NatPmpClient::Mapping>> natpmp_mappings() const;
    // For tests: NAT-PMP clients of this service talk to this gateway instead of searching.
    void set_natpmp_gateway_for_test(std::string gateway) { natpmp_gateway_ = std::move(gateway); }

  private:
    void on_network_changed();
    uint16_t& external_port_slot(PortMapProtocol protocol) {
        return external_ports_[static_cast<size_t>(protocol)];
    }

    const PortMappingConfig config_;
    PeerNetwork* network_ = nullptr;
    // The node's runtime for the clients, when it has one; else each brings its own.
    const ServiceRegistry* services_ = nullptr;
    std::string natpmp_gateway_;

    mutable std::mutex mutex_;
    std::function<void(const PortMapResult&)> on_result_;
    std::unique_ptr<UpnpClient> upnp_;
    std::unique_ptr<NatPmpClient> natpmp_;
    std::string public_ip_;
    std::array<uint16_t, 2> external_ports_{};
    bool double_nat_warned_ = false;
};

}  // namespace libvell
