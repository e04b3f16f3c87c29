#pragma once

// libvell's peer-to-peer node: a persistent identity, the security provider, a pool of reactors,
// the Dialer, the peer table, the message router, pluggable subsystems, the listening sockets and
// the service runtime: the ticker that times every service on reactor 0 and the blocking pool for
// work that waits (both found in services()).
//
// Threads:
// - Construction, add_subsystem, start, stop and destruction on one caller thread at a time;
//   never from a reactor thread or a handler (stop joins them).
// - Every ConnectionDelegate call, every frame handler and every peer-event handler runs on the
//   reactor thread that owns the connection, inline.
// - send, broadcast, peer_writable, peer, connected_peers, peers, connect and dial_direct from
//   any thread, handlers included.
// - Handler registration (on_peer_*, on_dial_failed) is safe at any time: the lists are copied
//   under their lock before a call. Router handlers (on_message, router()) are set before start.
// - Subsystems are attached once per Node, on the first start after they were added; start and
//   stop can be repeated.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/buffer_pool.h"
#include "p2p/base/name_resolver.h"
#include "p2p/base/network_monitor.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/connection.h"
#include "p2p/link/message_router.h"
#include "p2p/link/reactor_loop.h"
#include "p2p/link/security.h"
#include "p2p/node/dialer.h"
#include "p2p/node/listener_set.h"
#include "p2p/node/nat_status.h"
#include "p2p/node/node_config.h"
#include "p2p/node/node_identity.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/peer_table.h"
#include "p2p/node/reactor_pool.h"
#include "p2p/node/service_ticker.h"

namespace libvell {

class MessageJson;

class Node final : public ConnectionDelegate,
                   public PeerNetwork,
                   public DialService,
                   public CircuitService {
  public:
    static constexpr size_t kMaxAdvertised = 32;
    static constexpr size_t kMaxObserved = 16;
    // Spare send buffers kept, and the largest kept; a bigger one is freed after its send.
    static constexpr size_t kPooledPayloads = 64;
    static constexpr size_t kMaxPooledPayload = 256 * 1024;

    // `clock` gives steady-clock nanoseconds to the reactors' timers and to the peers' idle
    // times (a virtual clock in tests).
    explicit Node(NodeConfig config, Clock clock = {});
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    template <typename T>
    T* add_subsystem(std::unique_ptr<T> subsystem) {
        T* raw = subsystem.get();
        subsystems_.push_back(Attached{std::move(subsystem), false});
        return raw;
    }

    bool start();
    void stop();
    bool running() const { return running_.load(); }

    MessageJson* json() const;
    size_t send_low_water() const;
    const NodeConfig& config() const { return config_; }
    IdentitySource identity_source() const { return identity_source_; }
    size_t reactor_count() const { return pool_.size(); }
    ServiceTicker& ticker() { return *ticker_; }
    BlockingPool& blocking_pool() { return blocking_; }
    MessageRouter& router() { return router_; }
    PeerTable& peer_table() { return peers_; }
    Dialer& dialer() { return *dialer_; }
    NatStatus& nat_status() { return nat_; }
    EventBus& events() { return events_; }
    ServiceRegistry& services() { return services_; }
    size_t peer_count() const { return peers_.count(); }
    // Keeps the peer from being closed to make room while it is held (an offer of its waits
    // for an answer); each hold is released once.
    void hold_peer(const PeerId& peer, bool held) override { peers_.hold(peer, held); }
    // Tests feed the monitor their own address source and shorter times; takes effect on the
    // next start.
    void set_network_monitor_options(NetworkMonitor::Options options) {
        monitor_options_ = std::move(options);
    }
    void set_peer_limit(size_t limit) { peer_limit_.store(limit, std::memory_order_relaxed); }
    size_t peer_limit() const { return peer_limit_.load(std::memory_order_relaxed); }

    // PeerNetwork
    const PeerId& local_id() const override { return identity_.id; }
    uint16_t listen_port() const override { return listen_port_.load(std::memory_order_relaxed); }
    uint8_t transports() const override { return transports_.load(std::memory_order_relaxed); }
    const std::string& protocol() const override { return config_.protocol; }
    void connect(const Address& address) override;
    bool send(const PeerId& peer, MessageType type, ByteView bytes) override;
    bool broadcast(MessageType type, ByteView bytes) override;
    std::vector<PeerId> connected_peers() const override;
    std::vector<PeerInfo> peers() const override;
    void on_message(MessageType type, std::function<void(const Peer&, ByteView)> handler) override;
    void on_peer_connected(std::function<void(const Peer&)> handler) override;
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> handler) override;
    void on_dial_failed(std::function<void(const Address&)> handler) override;
    void on_peer_writable(std::function<void(const Peer&)> handler) override;
    bool peer_writable(const PeerId& peer) const override;
    void pause_reading(PeerRoute route, bool paused) override;

    void connect(const std::string& host, uint16_t port);
    bool send(const PeerId& peer, std::string_view channel, ByteView bytes);
    bool broadcast(std::string_view channel, ByteView bytes);
    std::optional<Peer> peer(const PeerId& id);
    void route_close(PeerRoute route);
    void report_dial_failed(const std::string& host, uint16_t port,
                            CloseReason reason = CloseReason::ConnectFailed);
    // A dial given up, with the host text as dialled (a name too) and how its last telling
    // attempt ended (Dialer).
    void on_dial_given_up(
        std::function<void(const std::string& host, uint16_t port, CloseReason)> handler);

    // DialService
    bool dial_direct(const Address& address, TransportKind kind,
                     const DialProfile& profile) override;
    // CircuitService
    std::optional<PeerRoute> adopt_circuit(const PeerId& via, std::unique_ptr<Link> link,
                                           ConnRole role, bool start) override;
    void wake_circuit(PeerRoute route, unsigned events) override;
    void close_circuit(PeerRoute route, CloseReason reason) override;

    // Addresses and identify.
    void rebuild_advertised_addresses(const std::vector<std::string>& texts);
    std::vector<Address> advertised_addresses() const;
    std::vector<Address> observed_addresses() const;
    void record_observed_address(const Address& address);
    bool is_own_endpoint(const Address& address) const;

    // ConnectionDelegate (reactor threads).
    bool admit_inbound() override;
    void on_established(Connection& conn) override;
    void on_frame(Connection& conn, const Frame& frame) override;
    void on_closed(Connection& conn, CloseReason reason) override;
    void on_writable_changed(Connection& conn, bool writable) override;
    void on_dial_aborted(uint8_t reactor_index, uint64_t id, const std::string& host,
                         uint16_t port) override;

  private:
    struct Attached {
        std::unique_ptr<Subsystem> subsystem;
        bool attached = false;
    };
    template <typename F>
    struct HandlerList {
        mutable std::mutex mutex;
        std::vector<F> handlers;
        void add(F f) {
            std::lock_guard lock(mutex);
            handlers.push_back(std::move(f));
        }
        std::vector<F> copy() const {
            std::lock_guard lock(mutex);
            return handlers;
        }
    };

    [[nodiscard]] ListenResult open_listeners();
    void close_sockets();
    void start_network_monitor();
    void stop_network_monitor();
    void on_network_changed(const std::vector<std::string>& addresses);
    AddressFamily family() const;
    void send_identify(Connection& conn);
    void handle_identify(Connection& conn, const Frame& frame);
    bool send_frame(const PeerId& peer, FrameHeader header, ByteView bytes);
    void recycle_payload(ChunkBuffer&& payload);
    // Counts an inbound connection against its address; false past max_peers_per_address, or
    // busy_peers_per_address once half the table is taken.
    bool count_inbound_address(const Connection& conn);
    void forget_inbound_address(const Connection& conn);
    Nanos idle_peer_ns() const;
    bool make_room_for(const Connection& conn);

    NodeConfig config_;
    Clock clock_;
    Identity identity_;
    IdentitySource identity_source_ = IdentitySource::Ephemeral;
    std::unique_ptr<SecurityProvider> provider_;
    PeerTable peers_;
    MessageRouter router_;
    EventBus events_;
    ServiceRegistry services_;
    // The buffers sends are built in on the callers' threads, sealed where they lie on the
    // reactor and given back once the connection has written them, so steady sending allocates
    // nothing. Declared before the reactors, whose send queues give buffers back to it.
    BufferPool payload_pool_{kPooledPayloads};
    ReactorPool pool_;
    // The service runtime: declared after the reactors, which outlive it.
    BlockingPool blocking_;
    // Host names of dials and of services' seeds, looked up on the pool.
    std::unique_ptr<NameResolver> resolver_;
    std::unique_ptr<ReactorLoop> service_loop_;
    std::unique_ptr<ServiceTicker> ticker_;
    std::unique_ptr<Dialer> dialer_;
    std::vector<Attached> subsystems_;

    std::unique_ptr<NetworkMonitor> monitor_;
    NetworkMonitor::Options monitor_options_;

    ListenerSet listeners_;
    std::atomic<uint16_t> listen_port_{0};
    std::atomic<uint8_t> transports_{0};
    std::atomic<bool> running_{false};
    std::atomic<size_t> peer_limit_{0};
    // Inbound peers by the address they came from, and the connections counted there.
    std::mutex inbound_mutex_;
    std::map<IpAddress, size_t> inbound_per_address_;
    std::map<std::pair<uint8_t, uint64_t>, IpAddress> inbound_counted_;

    HandlerList<std::function<void(const Peer&)>> connected_handlers_;
    HandlerList<std::function<void(const PeerId&, CloseReason)>> disconnected_handlers_;
    HandlerList<std::function<void(const Address&)>> dial_failed_handlers_;
    HandlerList<std::function<void(const std::string&, uint16_t, CloseReason)>>
        dial_given_up_handlers_;
    HandlerList<std::function<void(const Peer&)>> writable_handlers_;

    mutable std::mutex advertised_mutex_;
    std::vector<Address> advertised_;
    mutable std::mutex observed_mutex_;
    std::vector<Address> observed_;
    NatStatus nat_;
};

}  // namespace libvell
