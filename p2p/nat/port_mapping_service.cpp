/*
 * Turns the node's listen port and transports into mapping requests on up to two gateway clients,
 * and folds their results into one public address plus a port per protocol. start() builds the
 * clients without the lock and publishes them under it; stop() takes them out under the lock and
 * stops them outside it. Results return through handle_result, which shares mutex_ with the
 * getters and the network-change handler. attach() has to come before start(): without a network
 * the port counts as 0 and nothing is started.
 */
#include "p2p/nat/port_mapping_service.h"

#include <vector>

#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"

namespace libvell {
namespace {

constexpr const char* kTag = "portmap";

const char* backend_text(PortMapBackend b) {
    return b == PortMapBackend::Upnp ? "UPnP" : "NAT-PMP";
}

}  // namespace

PortMappingService::PortMappingService(PortMappingConfig config) : config_(config) {}

PortMappingService::~PortMappingService() {
    // The clients' result callbacks capture this, so the clients are stopped while the members
    // they write to still exist.
    stop();
}

void PortMappingService::attach(NodeContext& context) {
    network_ = context.network;
    services_ = context.services;
    if (context.events != nullptr)
        context.events->on<NetworkChanged>([this](const NetworkChanged&) { on_network_changed(); });
}

// On the node's loop: the clients' own steps find the gateway again and renew on the pool.
void PortMappingService::on_network_changed() {
    if (!config_.enabled) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Before start() and after stop() there is no client, so the change is ignored.
    if (!upnp_ && !natpmp_) return;
    VELL_LOG(INFO, kTag, "Network changed — renewing port mappings");
    // The old address and ports belong to the former network. Clearing them makes
    // mapped_public_address() return nothing until a client reports again; double_nat_warned_
    // stays set, so the warning is not repeated.
    public_ip_.clear();
    external_ports_ = {};
    // mutex_ is held here and is not recursive, so renew() must not deliver a result from inside
    // the call: handle_result takes the same lock.
    if (upnp_) upnp_->renew();
    if (natpmp_) natpmp_->renew();
}

void PortMappingService::set_on_result(std::function<void(const PortMapResult&)> callback) {
    // A result already being handled may have copied the previous callback and can still call it
    // after this returns.
    std::lock_guard<std::mutex> lock(mutex_);
    on_result_ = std::move(callback);
}

void PortMappingService::start() {
    if (!config_.enabled) {
        VELL_LOG(DEBUG, kTag, "Automatic port forwarding disabled by config");
        return;
    }
    const uint16_t port = network_ != nullptr ? network_->listen_port() : 0;
    if (port == 0) {
        VELL_LOG(WARN, kTag, "Skipping port mapping: node has no listen port");
        return;
    }
    const uint8_t transports = network_->transports();
    std::vector<PortMapProtocol> protocols;
    // Bit 0 stands for TCP and bit 1 for UDP, so a value of 3 requests two mappings of the same
    // port.
    if (transports & 1) protocols.push_back(PortMapProtocol::TCP);
    if (transports & 2) protocols.push_back(PortMapProtocol::UDP);
    if (protocols.empty()) {
        VELL_LOG(WARN, kTag, "Skipping port mapping: node reports no running transport");
        return;
    }
    auto report = [this](const PortMapResult& r) { handle_result(r); };
    std::unique_ptr<UpnpClient> upnp;
    std::unique_ptr<NatPmpClient> natpmp;
    if (config_.use_upnp) {
        upnp = std::make_unique<UpnpClient>();
        upnp->attach(services_);
        upnp->lease_seconds = config_.lease_seconds;
        upnp->idle_timeout_ms = config_.upnp_idle_timeout_ms;
        upnp->on_result = report;
        for (PortMapProtocol p : protocols) upnp->add_mapping(p, port, 0, "vell");
    }
    if (config_.use_natpmp) {
        natpmp = std::make_unique<NatPmpClient>();
        natpmp->attach(services_);
        // A NAT-PMP lifetime of 0 asks for a mapping's removal, so 0 becomes an hour here, while
        // the UPnP client gets the configured 0 unchanged.
        natpmp->lease_seconds = config_.lease_seconds == 0 ? 3600 : config_.lease_seconds;
        natpmp->on_result = report;
        natpmp->preset_gateway = natpmp_gateway_;
        natpmp->try_waits_ms = config_.natpmp_try_waits_ms;
        for (PortMapProtocol p : protocols) natpmp->add_mapping(p, port, 0);
    }
    {
        // One lock spans the check and the publication, so of two overlapping starts just one
        // installs its clients.
        std::lock_guard<std::mutex> lock(mutex_);
        if (upnp_ || natpmp_) return;  // already running; the new clients go unstarted
        upnp_ = std::move(upnp);
        natpmp_ = std::move(natpmp);
        // Started under the lock, so results have to come from another thread or a later step; one
        // reported inside start() would block in handle_result.
        if (upnp_) upnp_->start();
        if (natpmp_) natpmp_->start();
    }
    std::string names;
    for (PortMapProtocol p : protocols) {
        if (!names.empty()) names += '+';
        names += to_string(p);
    }
    VELL_LOG(INFO, kTag,
             "Started automatic port forwarding for " + names + " port " + std::to_string(port) +
                 " (upnp=" + (config_.use_upnp ? "1" : "0") +
                 " natpmp=" + (config_.use_natpmp ? "1" : "0") +
                 " lease=" + std::to_string(config_.lease_seconds) + "s)");
}

void PortMappingService::stop() {
    std::unique_ptr<UpnpClient> upnp;
    std::unique_ptr<NatPmpClient> natpmp;
    {
        // Moving the clients out makes the getters and the network-change handler see none at
        // once, and lets a second stop() find nothing to stop.
        std::lock_guard<std::mutex> lock(mutex_);
        upnp = std::move(upnp_);
        natpmp = std::move(natpmp_);
    }
    if (upnp || natpmp) {
        VELL_LOG(INFO, kTag, "Removing port mappings and stopping backends");
        // Without the lock: a worker may be waiting for it in handle_result.
        if (upnp) upnp->stop();
        if (natpmp) natpmp->stop();
    }
    // Cleared after the clients have stopped, because a result handled during the shutdown can
    // still fill these fields.
    std::lock_guard<std::mutex> lock(mutex_);
    public_ip_.clear();
    external_ports_ = {};
}

void PortMappingService::handle_result(const PortMapResult& r) {
    // An empty address does not count as private: a backend may report a mapped port without
    // knowing the external address.
    const bool private_address =
        !r.external_ip.empty() && !network_utils::is_public_ip(r.external_ip);
    bool warn = false;
    std::function<void(const PortMapResult&)> callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Failures and private addresses leave the stored values alone. A success without an
        // address updates the port and keeps the earlier address; when both backends succeed, the
        // later result wins.
        if (r.success && !private_address) {
            if (!r.external_ip.empty()) public_ip_ = r.external_ip;
            external_port_slot(r.protocol) = r.external_port;
        } else if (r.success && !double_nat_warned_) {
            double_nat_warned_ = true;
            warn = true;
        }
        // Copied under the lock and called after its release, so the callback can use the getters
        // or replace itself without deadlocking.
        callback = on_result_;
    }
    const std::string b = backend_text(r.backend);
    const std::string p = to_string(r.protocol);
    const std::string address = printable(r.external_ip, 64);
    if (r.success && private_address) {
        VELL_LOG(INFO, kTag,
                 b + " mapped " + p + " port " + std::to_string(r.internal_port) + " -> external " +
                     address + ":" + std::to_string(r.external_port) +
                     " (gateway external IP is private — not a usable public address)");
        if (warn)
            VELL_LOG(WARN, kTag,
                     "Gateway reports a private external IP (" + address +
                         ") — likely double-NAT. Port forwarding alone won't make this host "
                         "publicly reachable.");
    } else if (r.success) {
        VELL_LOG(INFO, kTag,
                 b + " mapped " + p + " port " + std::to_string(r.internal_port) + " -> external " +
                     (address.empty() ? std::string("?") : address) + ":" +
                     std::to_string(r.external_port));
    } else {
        VELL_LOG(DEBUG, kTag, b + " mapping failed: " + r.error);
    }
    if (callback) callback(r);
}

std::optional<HostEndpoint> PortMappingService::mapped_public_address(
    PortMapProtocol protocol) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint16_t port = external_ports_[static_cast<size_t>(protocol)];
    // Both halves are needed: a port can be known while no public address has been reported yet.
    if (port == 0 || public_ip_.empty()) return std::nullopt;
    return HostEndpoint{public_ip_, port};
}

std::optional<std::vector<UpnpClient::Mapping>> PortMappingService::upnp_mappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // No client gives nullopt, whereas a running client without mappings gives an empty list.
    if (!upnp_) return std::nullopt;
    return upnp_->mappings();
}

std::optional<std::vector<NatPmpClient::Mapping>> PortMappingService::natpmp_mappings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!natpmp_) return std::nullopt;
    return natpmp_->mappings();
}

}  // namespace libvell
