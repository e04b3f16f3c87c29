#include "p2p/node/node.h"

#include <algorithm>
#include <cstdint>

#include "p2p/base/logger.h"
#include "p2p/base/network_utils.h"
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

Node::Node(NodeConfig config, Clock clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : Clock(monotonic_ns)) {
    LoadedIdentity loaded = load_or_create_identity(config_.data_dir);
    identity_ = loaded.identity;
    identity_source_ = loaded.source;
    provider_ = make_provider(identity_, config_);

    const size_t count = std::clamp<size_t>(config_.reactor_count, 1, ReactorPool::kMaxReactors);
    const BlockLimits limits{config_.unfinished_blocks_budget, config_.block_stall_ms,
                             config_.block_min_rate, config_.unfinished_blocks_reserve,
                             config_.reserved_block_size};
    auto parked =
        std::make_shared<ParkedBlocks>(limits.budget, limits.reserve, limits.reserve_block);
    for (size_t i = 0; i < count; ++i) {
        pool_.reactors.push_back(
            std::make_unique<Reactor>(static_cast<uint8_t>(i), *this, *provider_, clock_));
        pool_.reactors.back()->set_block_limits(limits, parked);
        const auto bound = [](size_t n) { return n == 0 ? SIZE_MAX : n; };
        pool_.reactors.back()->set_handshake_limits(
            {bound(config_.max_handshakes), bound(config_.max_handshakes_per_address),
             bound(config_.busy_handshakes_per_address), config_.busy_handshake_ms});
    }

    service_loop_ = std::make_unique<ReactorLoop>(pool_.at(0));
    ticker_ = std::make_unique<ServiceTicker>(*service_loop_);

    const TransportKind preferred =
        config_.preferred_transport == 0 ? TransportKind::Tcp : TransportKind::Udp;
    resolver_ = std::make_unique<NameResolver>(blocking_);
    dialer_ = std::make_unique<Dialer>(
        pool_, preferred, config_.enable_tcp, config_.enable_udp, config_.fallback_delay_ms,
        [this](const std::string& host, uint16_t port, CloseReason reason) {
            report_dial_failed(host, port, reason);
        },
        Clock{}, resolver_.get());
    peer_limit_.store(config_.max_peers, std::memory_order_relaxed);

    services_.provide<DialService>(this);
    services_.provide<CircuitService>(this);
    services_.provide<ExternalAddressService>(&nat_);
    services_.provide<ServiceTicker>(ticker_.get());
    services_.provide<EventLoop>(service_loop_.get());
    services_.provide<BlockingPool>(&blocking_);
    services_.provide<NameResolver>(resolver_.get());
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
    blocking_.start();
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

// Shutdown has one order: nothing new is dialled; the services stop, newest first (each removes
// its ticks and drops the work it queued); the ticker then holds nothing, and the blocking pool
// drops what still waits and joins what runs, so no job outlives the stop; the reactors stop last,
// closing the connections and forgetting timers and watched sockets.
void Node::stop() {
    if (!running_.exchange(false)) return;
    dialer_->stop();
    stop_network_monitor();
    for (auto it = subsystems_.rbegin(); it != subsystems_.rend(); ++it) it->subsystem->stop();
    ticker_->stop();
    blocking_.stop();
    for (auto& r : pool_.reactors) r->stop();
    close_sockets();
    transports_ = 0;
    VELL_LOG(INFO, "node", "Node " + identity_.id.short_hex() + " stopped");
}

void Node::close_sockets() {
    listeners_.close();
}

ListenResult Node::open_listeners() {
    const ListenConfig listen{.bind_address = config_.bind_address,
                              .family = family(),
                              .listen = config_.enable_listen,
                              .tcp = config_.enable_tcp,
                              .udp = config_.enable_udp,
                              .port = config_.listen_port};
    const ListenResult result = listeners_.open(listen);
    if (!result) return result;
    Reactor& first = pool_.at(0);
    if (listeners_.tcp_fd() >= 0) first.listen(listeners_.tcp_fd());
    if (listeners_.udp_fd() >= 0) first.listen_udp(listeners_.udp_fd(), listen.family);
    listen_port_ = listeners_.port();
    transports_ = listeners_.transports();
    return result;
}

// The monitor runs on reactor 0 and calls back there, and every subsystem hears the change from
// there at once: none waits in its handler (what a change sets off that may wait, port mappings
// renewed on the gateway say, goes to the blocking pool as the subsystem's own work), so no
// work already on the pool can hold a change back.
void Node::start_network_monitor() {
    if (!config_.network_monitor) return;
    monitor_ = std::make_unique<NetworkMonitor>(monitor_options_, *service_loop_);
    (void)monitor_->start(
        [this](const std::vector<std::string>& addresses) { on_network_changed(addresses); });
}

// When it returns, no change is told any more.
void Node::stop_network_monitor() {
    monitor_.reset();
}

void Node::on_network_changed(const std::vector<std::string>& addresses) {
    VELL_LOG(INFO, "node",
             "Network change: " + std::to_string(addresses.size()) +
                 " local address(es); notifying subsystems");
    rebuild_advertised_addresses(addresses);
    nat_.reset();
    events_.emit(NetworkChanged{addresses});
}

}  // namespace libvell
