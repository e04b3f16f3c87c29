#pragma once

// relay/ connects peers through a third node: the service in its three roles (relay, relay_ends),
// its frames (relay_wire) and one end of a circuit (circuit).
//
// Relayed connections. Two nodes that cannot reach each other exchange a secured connection
// through a third node that both are connected to: the relay forwards opaque data frames between
// two circuit ends, and the ends run the ordinary handshake and framing over the circuit, so the
// node sees the far peer as a connected peer with transport relay.
//
// One service, three roles: it reaches peers through relays (an attempt probes a few directly
// connected neighbours, opens a circuit through the newest that answered, and hands the circuit to
// the node as an outbound connection), it is reached through relays (a circuit a relay brings
// becomes an inbound connection), and, when offered, it carries circuits for others within its
// bounds (circuits in all and per opener, requests per second per peer, bytes and lifetime per
// circuit, and in each direction no more data than the receiving end has granted).
//
// A relay never lets one peer speak as another: the ends are named by the relay, so a relayed
// connection whose handshake proves a different identity than the one asked for (or announced)
// is closed with HandshakeFailed; a carried circuit only ever joins the two neighbours that the
// opener's request named, and frames are matched to circuits by the link they arrive on.
//
// Threads: frame and peer-event handlers on the node's reactor threads; the maintenance tick on
// the node's ticker (whose clock the state reads); connect_via_relay and the statistics from any
// thread. The state's
// mutex guards the tables and counters; it is never held while calling the node, a circuit or
// the hole-punching service, and no RelayLink is destroyed and no possibly-last Circuit reference
// dropped under it (a link's destructor takes it).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/link/link.h"
#include "p2p/node/path_services.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/periodic_tick.h"
#include "p2p/relay/circuit.h"

namespace libvell {

class Relay : public Subsystem, public RelayService {
  public:
    struct Config {
        bool use_relays = true;
        uint64_t probe_fanout = 3;
        uint64_t max_dialled_circuits = 8;
        uint64_t attempt_timeout_ms = 8000;
        uint64_t failure_cooldown_ms = 60000;
        bool accept_circuits = true;
        uint64_t max_accepted_circuits = 16;
        bool offer_relay = false;
        uint64_t max_carried_circuits = 32;
        uint64_t max_carried_per_opener = 2;
        uint64_t carried_byte_cap = 67108864;  // both directions together; 0: no cap
        uint64_t carried_lifetime_s = 600;     // 0: no limit
        uint64_t requests_per_window = 8;
        uint64_t request_window_ms = 1000;
        uint32_t circuit_window = 262144;
        bool upgrade_to_direct = true;
        uint64_t tick_ms = 250;
    };
    class Circuits;

    Relay();
    explicit Relay(Config config);
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;
    bool connect_via_relay(const PeerId& target) override;

    uint64_t circuits() const;
    uint64_t carried_circuits() const;
    uint64_t carried_bytes() const;
    uint64_t attempts() const;

    // Tests drive the state in virtual time.
    Circuits& state() { return *state_; }

  private:
    Config config_;
    std::shared_ptr<Circuits> state_;
    ServiceRegistry* services_ = nullptr;
    std::shared_ptr<PeriodicTick> tick_ = std::make_shared<PeriodicTick>();
};

// The relay's protocol state: the circuits it opened, accepted and carries, the opens under way
// and the request budgets, each event handed in with the time.
class Relay::Circuits : public std::enable_shared_from_this<Relay::Circuits> {
  public:
    // Frames one circuit end's data, credit and close for the neighbour that carries it, and
    // removes the end's leg when the circuit is released.
    class Carrier : public CircuitCarrier {
      public:
        Carrier(std::shared_ptr<Circuits> state, const PeerId& peer)
            : state_(std::move(state)), peer_(peer) {}
        bool send(uint32_t id, const ByteView* views, size_t count) override;
        void grant_credit(uint32_t id, uint32_t bytes) override;
        void close(uint32_t id, CloseReason reason) override;
        void release(uint32_t id) override;

      private:
        std::shared_ptr<Circuits> state_;
        PeerId peer_;
    };

    // Shared by both sides of a carried circuit. The credit figures mirror what each end's
    // receiver has granted (its window, then its credit frames) less the data forwarded to it, so
    // an opener that ignores credit cannot pile its bytes up in the relay's queue to the target.
    struct Meter {
        uint64_t bytes = 0;
        Nanos created = 0;
        uint64_t credit_to_opener = 0;
        uint64_t credit_to_target = 0;
        bool accepted = false;
    };
    struct Leg {
        std::shared_ptr<Circuit> circuit;
        PeerRoute route;
        PeerId remote;
        bool dialled = false;
    };
    struct Forward {
        PeerId peer;
        uint32_t id = 0;
        std::shared_ptr<Meter> meter;
        bool opener_side = false;
    };
    struct PeerLink {
        uint32_t next_id = 0;
        std::unordered_map<uint32_t, Leg> legs;
        std::unordered_map<uint32_t, Forward> forwards;
        uint64_t opened = 0;
        Nanos window_start = 0;
        uint64_t window_requests = 0;
    };
    struct Attempt {
        Nanos deadline = 0;
        std::vector<PeerId> relays;
        bool opening = false;
        PeerId relay;
        uint32_t circuit_id = 0;
    };
    struct TakenLeg {
        std::shared_ptr<Circuit> circuit;
        PeerRoute route;
        PeerId remote;
        bool found = false;
        bool dialled = false;
    };

    explicit Circuits(Relay::Config config) : config(std::move(config)) {}

    // Frame dispatch and the peer events (reactor threads).
    void handle(const PeerId& sender, ByteView payload);
    void on_peer_connected(const Peer& peer);
    void on_peer_disconnected(const PeerId& peer);
    void on_peer_writable(const PeerId& peer);
    // Maintenance: cooldowns, attempt deadlines and advances, carried lifetimes.
    void tick();
    void shutdown();

    bool begin_attempt(const PeerId& target);
    void advance(const PeerId& target);
    void finish_attempt(const PeerId& target, bool success);
    bool in_cooldown(const PeerId& target) const;

    uint64_t circuits() const;
    uint64_t carried_circuits() const;
    uint64_t attempt_count() const;
    // Sum of the opened counts over every link: what the per-opener bound sees.
    uint64_t opened_by(const PeerId& opener) const;

    Nanos now() const { return read_clock(clock); }
    // Tests move a link's id cursor to reach the wrap-around.
    void set_next_id_for_test(const PeerId& peer, uint32_t next) {
        std::lock_guard lock(mutex_);
        links_[peer].next_id = next;
    }

    const Relay::Config config;
    PeerNetwork* network = nullptr;
    CircuitService* circuit_service = nullptr;
    std::atomic<HolePunchService*> punch_service{nullptr};
    std::atomic<bool> running{false};
    std::atomic<uint64_t> carried_bytes_total{0};
    // The ticker's clock, set at attach; tests set a virtual one before the first frame.
    Clock clock;

  private:
    using Lock = std::unique_lock<std::mutex>;

    void handle_probe(const PeerId& asker, ByteView body);
    void handle_open(const PeerId& opener, uint32_t id, ByteView body);
    void handle_probe_ok(const PeerId& sender, ByteView body);
    void handle_incoming(const PeerId& relay, uint32_t id, ByteView body);
    void handle_circuit_frame(const PeerId& sender, uint8_t kind, uint32_t id, ByteView body);
    void forward_frame(const PeerId& sender, uint8_t kind, uint32_t id, ByteView body);
    void forward_grant(const PeerId& sender, uint8_t kind, uint32_t id, ByteView body);
    void forward_data(const PeerId& sender, uint32_t id, ByteView body);
    void forward_deny(const PeerId& sender, uint32_t id, ByteView body);

    // The steps of an open; each denies the opener itself when it fails.
    struct OpenRequest {
        PeerId target;
        uint32_t window = 0;  // the opener's, for the target's sends
    };
    std::optional<OpenRequest> read_open(const PeerId& opener, uint32_t id, ByteView body);
    bool admit_open(const PeerId& opener, uint32_t id);
    bool ends_reachable(const PeerId& opener, uint32_t id, const PeerId& target);
    std::optional<uint32_t> store_carried(const PeerId& opener, uint32_t id,
                                          const OpenRequest& request);
    bool ends_still_here(const PeerId& opener, uint32_t id, const PeerId& target);

    // The steps of a circuit offered to this node as its target.
    struct IncomingRequest {
        PeerId origin;
        uint32_t window = 0;
    };
    std::optional<IncomingRequest> read_incoming(const PeerId& relay, uint32_t id, ByteView body);
    std::shared_ptr<Circuit> take_in(const PeerId& relay, uint32_t id,
                                     const IncomingRequest& request);
    bool hand_to_node(const PeerId& relay, uint32_t id, const std::shared_ptr<Circuit>& circuit,
                      const PeerId& origin);
    void leg_frame(const PeerId& sender, uint8_t kind, uint32_t id, ByteView body);

    bool spend_request(const PeerId& peer);                                        // lock held
    std::optional<uint32_t> allocate_id(PeerLink& link, const PeerId& peer);       // lock held
    std::optional<Forward> erase_forward(const PeerId& peer, uint32_t id);         // lock held
    Forward* find_forward(const PeerId& peer, uint32_t id);                        // lock held
    bool room_for_carried(const PeerLink& opener_link) const;                      // lock held
    void release_attempt(const PeerId& target, const PeerId& relay, uint32_t id);  // lock held
    TakenLeg take_leg(const PeerId& peer, uint32_t id);
    TakenLeg take_leg_locked(const PeerId& peer, uint32_t id);  // lock held
    void close_carried(const PeerId& peer, uint32_t id, uint8_t reason, bool tell_other,
                       bool tell_peer);
    void deny(const PeerId& peer, uint32_t id, uint8_t reason);
    void send_frame(const PeerId& peer, uint8_t kind, uint32_t id, ByteView body = {});
    void wake(PeerRoute route, uint32_t events);
    // In the node's peer list with a transport other than relay.
    bool directly_connected(const std::vector<PeerInfo>& peers, const PeerId& id) const;
    bool listed(const std::vector<PeerInfo>& peers, const PeerId& id) const;

    mutable std::mutex mutex_;
    std::unordered_map<PeerId, PeerLink, PeerId::Hash> links_;
    std::unordered_map<PeerId, Attempt, PeerId::Hash> attempts_;
    std::unordered_map<PeerId, Nanos, PeerId::Hash> cooldowns_;
    uint64_t dialled_ = 0;
    uint64_t accepted_ = 0;
    uint64_t carried_ = 0;

    friend class Carrier;
};

// A circuit end presented to the connection layer as a link without a descriptor: its readiness
// arrives as wakes from the relay service. `expected` is the identity the handshake must prove.
class RelayLink : public Link {
  public:
    RelayLink(std::shared_ptr<Circuit> circuit, const PeerId& expected)
        : circuit_(std::move(circuit)), expected_(expected) {}
    ~RelayLink() override;

    TransportKind kind() const override { return TransportKind::Relay; }
    IoResult read(ByteSpan into) override { return circuit_->read(into); }
    IoResult write(const ByteView* views, size_t count) override {
        return circuit_->write(views, count);
    }
    bool connect_completed() override { return circuit_->state() == CircuitState::Open; }
    void want_write(bool want) override { circuit_->set_want_write(want); }
    std::optional<Address> remote_endpoint() const override { return std::nullopt; }
    int fd() const override { return -1; }
    void set_conn_id(uint64_t) override {}
    CloseReason close_reason() const override { return circuit_->close_reason(); }
    void close(CloseReason reason) override { circuit_->shutdown(reason); }
    std::optional<PeerId> expected_peer() const override { return expected_; }

  private:
    std::shared_ptr<Circuit> circuit_;
    PeerId expected_;
};

}  // namespace libvell
