#include "p2p/node/node.h"

#include <algorithm>

#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"
#include "p2p/base/udp_socket.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/noise_security.h"
#include "p2p/link/plaintext_security.h"
#include "p2p/node/message_json.h"

namespace libvell {

namespace {

std::unique_ptr<SecurityProvider> make_provider(const Identity& identity,
                                                const NodeConfig& config) {
    Identity copy = identity;  // the key pair wipes this copy when it goes
    if (config.security == 0) return std::make_unique<NoiseSecurity>(copy, config.protocol);
    return std::make_unique<PlaintextSecurity>(copy, config.protocol);
}

std::string transports_text(uint8_t transports) {
    std::string text;
    if (transports & 1) text += "tcp";
    if ((transports & 3) == 3) text += "+";
    if (transports & 2) text += "udp";
    return text;
}

}  // namespace

Node::Node(NodeConfig config) : config_(std::move(config)) {
    LoadedIdentity loaded = load_or_create_identity(config_.data_dir);
    identity_ = loaded.identity;
    identity_source_ = loaded.source;
    provider_ = make_provider(identity_, config_);

    const size_t count = std::clamp<size_t>(config_.reactor_count, 1, ReactorPool::kMaxReactors);
    for (size_t i = 0; i < count; ++i)
        pool_.reactors.push_back(
            std::make_unique<Reactor>(static_cast<uint8_t>(i), *this, *provider_));

    const TransportKind preferred =
        config_.preferred_transport == 0 ? TransportKind::Tcp : TransportKind::Udp;
    dialer_ = std::make_unique<Dialer>(
        pool_, preferred, config_.enable_tcp, config_.enable_udp, config_.fallback_delay_ms,
        [this](const std::string& host, uint16_t port, CloseReason reason) {
            report_dial_failed(host, port, reason);
        });
    peer_limit_.store(config_.max_peers, std::memory_order_relaxed);

    services_.provide<DialService>(this);
    services_.provide<CircuitService>(this);
    services_.provide<ExternalAddressService>(&nat_);
}

Node::~Node() {
    stop();
    identity_.keypair.clear();
}

MessageJson* Node::json() const {
    for (const Attached& a : subsystems_)
        if (auto* j = dynamic_cast<MessageJson*>(a.subsystem.get())) return j;
    return nullptr;
}

size_t Node::send_low_water() const {
    return config_.send_queue_limit == 0 ? size_t{2097152} : config_.send_queue_limit / 4;
}

AddressFamily Node::family() const {
    const std::string& bind = config_.bind_address;
    if (bind.empty() || bind == "::") return AddressFamily::DualStack;
    if (bind.find(':') != std::string::npos) return AddressFamily::IPv6;
    return AddressFamily::IPv4;
}

bool Node::start() {
    if (running_.exchange(true)) return false;
    init_socket_library();
    dialer_->start();
    if (!open_listeners()) {
        running_ = false;
        return false;
    }
    rebuild_advertised_addresses(network_utils::get_local_interface_addresses());
    NodeContext context{this, &events_, &services_};
    // Each subsystem registers its handlers once per Node: a second attach would append them
    // again and every handler would run twice after a restart.
    for (Attached& a : subsystems_) {
        if (a.attached) continue;
        a.subsystem->attach(context);
        a.attached = true;
    }
    for (auto& r : pool_.reactors) r->start();
    for (Attached& a : subsystems_) a.subsystem->start();
    start_network_monitor();
    VELL_LOG(INFO, "node",
             "Node " + identity_.id.short_hex() + " started on port " +
                 std::to_string(listen_port()) + " (" + transports_text(transports()) + ", " +
                 std::to_string(pool_.size()) + " reactor(s), " +
                 std::to_string(subsystems_.size()) + " subsystem(s))");
    return true;
}

void Node::stop() {
    if (!running_.exchange(false)) return;
    dialer_->stop();
    stop_network_monitor();
    for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) it->subsystem->stop();
    for (auto& r : pool_.reactors) r->stop();
    close_sockets();
    transports_ = 0;
    VELL_LOG(INFO, "node", "Node " + identity_.id.short_hex() + " stopped");
}

void Node::close_sockets() {
    close_socket(tcp_fd_, false);
    close_socket(udp_fd_, false);
    tcp_fd_ = -1;
    udp_fd_ = -1;
}

bool Node::open_listeners() {
    const AddressFamily fam = family();
    const std::string& bind = config_.bind_address;
    Reactor& first = pool_.at(0);
    if (!config_.enable_listen) {
        if (!config_.enable_udp) return true;
        udp_fd_ = create_udp_socket(0, bind, fam, UdpPortMode::Shared);
        if (udp_fd_ >= 0)
            first.listen_udp(udp_fd_, fam);
        else
            VELL_LOG(WARN, "node", "Could not open a UDP socket; dials will fall back to TCP");
        return true;
    }
    if (!config_.enable_tcp && !config_.enable_udp) {
        VELL_LOG(ERROR, "node", "enable_listen is set but neither transport is enabled");
        return false;
    }
    const uint16_t configured = config_.listen_port;
    for (int a = 0;; ++a) {
        uint32_t port = configured != 0 ? configured + a : 0;
        int tcp = -1, udp = -1;
        if ((a % 2) == 1 && config_.enable_tcp && config_.enable_udp && port == 0) {
            udp = create_udp_socket(0, bind, fam, UdpPortMode::Shared);
            if (udp >= 0) port = get_bound_port(udp);
        }
        bool next = false;
        if (config_.enable_tcp) {
            tcp = create_tcp_server(static_cast<int>(port), 128, bind, fam);
            if (tcp < 0) {
                const bool retry = a != 4 && last_error_was_port_unavailable();
                close_socket(udp, false);
                if (!retry) {
                    VELL_LOG(ERROR, "node",
                             "Failed to listen on " + bind + ":" + std::to_string(port));
                    return false;
                }
                VELL_LOG(WARN, "node",
                         "TCP port " + std::to_string(port) + " is unavailable, trying another");
                next = true;
            } else if (port == 0) {
                port = get_bound_port(tcp);
            }
        }
        if (!next && config_.enable_udp && udp < 0) {
            udp = create_udp_socket(static_cast<int>(port), bind, fam, UdpPortMode::Shared);
            if (udp < 0) {
                const bool retry = a != 4 && last_error_was_port_unavailable();
                if (config_.enable_tcp && retry) {
                    close_socket(tcp, false);
                    next = true;
                } else if (config_.enable_tcp) {
                    VELL_LOG(WARN, "node",
                             "UDP port " + std::to_string(port) +
                                 " unavailable; this node runs TCP-only");
                } else if (retry) {
                    VELL_LOG(
                        WARN, "node",
                        "UDP port " + std::to_string(port) + " is unavailable, trying another");
                    next = true;
                } else {
                    VELL_LOG(ERROR, "node",
                             "Failed to listen on UDP " + bind + ":" + std::to_string(port));
                    return false;
                }
            } else if (port == 0) {
                port = get_bound_port(udp);
            }
        }
        if (!next) {
            if (configured != 0 && configured != port)
                VELL_LOG(WARN, "node",
                         "Configured port " + std::to_string(configured) +
                             " was unavailable; listening on " + std::to_string(port) + " instead");
            tcp_fd_ = tcp;
            udp_fd_ = udp;
            listen_port_ = static_cast<uint16_t>(port);
            uint8_t bits = 0;
            if (tcp >= 0) {
                first.listen(tcp);
                bits |= 1;
            }
            if (udp >= 0) {
                first.listen_udp(udp, fam);
                bits |= 2;
            }
            transports_ = bits;
            return true;
        }
        if (configured != 0 && static_cast<uint32_t>(configured) + a + 1 > 65535) {
            VELL_LOG(
                ERROR, "node",
                "No free port found from " + std::to_string(configured) + " upward for " + bind);
            return false;
        }
    }
}

void Node::start_network_monitor() {
    if (!config_.network_monitor) return;
    {
        std::lock_guard lock(maintenance_mutex_);
        maintenance_stop_ = false;
    }
    maintenance_ = std::thread(&Node::maintenance_loop, this);
    monitor_ = std::make_unique<NetworkMonitor>(monitor_options_);
    (void)monitor_->start([this](const std::vector<std::string>& addresses) {
        {
            std::lock_guard lock(maintenance_mutex_);
            pending_addresses_ = addresses;
            addresses_changed_ = true;
        }
        maintenance_cv_.notify_one();
    });
}

void Node::stop_network_monitor() {
    monitor_.reset();
    {
        std::lock_guard lock(maintenance_mutex_);
        maintenance_stop_ = true;
    }
    maintenance_cv_.notify_one();
    if (maintenance_.joinable()) maintenance_.join();
}

void Node::maintenance_loop() {
    for (;;) {
        std::vector<std::string> addresses;
        {
            std::unique_lock lock(maintenance_mutex_);
            maintenance_cv_.wait(lock, [this] { return addresses_changed_ || maintenance_stop_; });
            if (maintenance_stop_) return;
            addresses.swap(pending_addresses_);
            addresses_changed_ = false;
        }
        VELL_LOG(INFO, "node",
                 "Network change: " + std::to_string(addresses.size()) +
                     " local address(es); notifying subsystems");
        rebuild_advertised_addresses(addresses);
        nat_.reset();
        events_.emit(NetworkChanged{addresses});
    }
}

}  // namespace libvell
