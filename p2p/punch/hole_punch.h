#pragma once

// punch/ opens direct paths between peers behind NATs: the service (hole_punch) and its frames
// (punch_wire).
//
// UDP hole punching through a rendezvous. Two nodes behind NATs trade their external UDP
// endpoints (what their peers observed, from the ExternalAddressService) through a third node
// that both are connected to, then both dial each other's endpoints with the UDP stream at about
// the same moment, so each NAT has a mapping toward the other before the other's SYNs arrive.
// When punching cannot work (the own mapping is per destination, no endpoint to offer) or gives
// up, the peer is handed to the RelayService. Every node running the service can also be a
// rendezvous for others; all coordination is frame type 9 over existing connections.
//
// What a peer can make this node do is bounded: a rendezvous forwards at most a budget of
// requests per sender and window; a target accepts a budget of requests per origin and window,
// holds at most a quarter of its sessions for any one rendezvous, and dials only unicast
// endpoints (loopback and link-local ones only when its connection to the rendezvous is itself
// loopback or link-local). A punched dial must reach the peer it was fired for: a connection it
// brings up that authenticates as anyone else is closed.
//
// HolePunch::Sessions is the protocol: handed the time with every event, it keeps the sessions,
// cooldowns and budgets and calls out to the node through its interfaces, never holding its
// mutexes while doing so. HolePunch is the shell: registry, handlers, and the 250 ms tick on the
// node's ticker, whose clock the handlers read too.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/base/address.h"
#include "p2p/node/nat_status.h"
#include "p2p/node/path_services.h"
#include "p2p/node/peer_network.h"
#include "p2p/node/periodic_tick.h"

namespace libvell {

// May the node fire SYNs at `endpoint`, learned through a rendezvous whose connection runs to
// `rendezvous_ip` (family None when unknown)? Unicast only; loopback and link-local only when the
// rendezvous is reached the same way.
bool punch_endpoint_usable(const Address& endpoint, const IpAddress& rendezvous_ip);

class HolePunch : public Subsystem, public HolePunchService {
  public:
    struct Config {
        uint64_t rendezvous_fanout = 3;
        uint64_t max_endpoints = 4;
        uint64_t max_attempts = 3;
        uint64_t attempt_timeout_ms = 6000;
        uint64_t cooldown_ms = 60000;
        uint64_t max_sessions = 32;
        bool act_as_rendezvous = true;
        uint64_t forward_budget = 12;
        uint64_t forward_window_ms = 1000;
        bool refuse_symmetric = true;
        DialProfile dial_profile{8, 200, false};
        uint64_t tick_ms = 250;
        bool fallback_to_relay = true;
    };
    class Sessions;

    HolePunch();
    explicit HolePunch(Config config);
    ~HolePunch() override;
    HolePunch(const HolePunch&) = delete;
    HolePunch& operator=(const HolePunch&) = delete;

    void attach(NodeContext& context) override;
    void start() override;
    void stop() override;
    bool punch(const PeerId& target) override;

    size_t active_sessions() const;

    // Tests drive the state in virtual time.
    Sessions& state() { return *state_; }

  private:
    Config config_;
    std::shared_ptr<Sessions> state_;
    ServiceRegistry* services_ = nullptr;
    std::shared_ptr<PeriodicTick> tick_ = std::make_shared<PeriodicTick>();
};

class HolePunch::Sessions {
  public:
    using Time = Nanos;  // monotonic
    enum class Phase : uint8_t { ConnectSent = 0, ReplySent = 1, Punching = 2 };
    struct Session {
        bool initiator = false;
        Phase phase = Phase::ConnectSent;
        int32_t attempts = 0;
        std::vector<Address> endpoints;
        Time deadline = 0;
        PeerId via;
        bool has_via = false;
    };

    explicit Sessions(HolePunch::Config config) : config(config) {}

    bool punch(const PeerId& target, Time now);
    // A type-9 frame from `from` (reactor threads).
    void handle(const Peer& from, ByteView payload, Time now);
    void on_peer_connected(const Peer& peer, Time now);
    // One loop tick: ends sessions that succeeded or ran out, resends, escalates.
    void service_sessions(Time now);
    // Stop: sessions, cooldowns and the record of punched dials go; the budgets stay.
    void clear();

    size_t active_sessions() const;
    std::optional<Session> session(const PeerId& peer) const;
    bool in_cooldown(const PeerId& peer, Time now) const;

    const HolePunch::Config config;
    PeerNetwork* network = nullptr;
    DialService* dial = nullptr;
    ExternalAddressService* external = nullptr;
    std::atomic<RelayService*> relay{nullptr};
    std::atomic<bool> running{false};
    // Closes a connection that a punched dial brought up to the wrong peer; tests record it.
    std::function<void(const Peer&)> close_peer = [](const Peer& p) { p.disconnect(); };

  private:
    using Lock = std::unique_lock<std::mutex>;
    struct Window {
        Time start = 0;  // 0: no window yet
        uint64_t count = 0;
    };
    struct PunchedDial {
        PeerId peer;
        Time until = 0;
    };

    std::vector<PeerId> directly_connected() const;
    std::vector<Address> own_punch_addresses() const;
    bool send_connect(const PeerId& target, bool initiate, const std::optional<PeerId>& via);
    bool send_sync(const PeerId& target, const std::optional<PeerId>& via);
    size_t relay_to(const PeerId& target, ByteView inner, const std::optional<PeerId>& via);
    void handle_relay_request(const PeerId& sender, const PeerId& target, ByteView inner, Time now);
    void handle_relayed(const PeerId& rendezvous, const PeerId& origin, ByteView inner, Time now);
    void handle_connect(const PeerId& rendezvous, const PeerId& origin, bool request,
                        std::vector<Address> endpoints, Time now);
    void handle_sync(const PeerId& origin, Time now);
    void fire_punch(const PeerId& target, const std::vector<Address>& endpoints, Time now);
    void escalate_to_relay(const PeerId& peer);
    // The fixed-window budgets: forwards per sender at a rendezvous, requests per origin at a
    // target.
    bool spend(std::unordered_map<PeerId, Window, PeerId::Hash>& table, const PeerId& peer,
               Time now);
    IpAddress rendezvous_ip(const PeerId& rendezvous) const;
    size_t sessions_via(const PeerId& rendezvous) const;  // lock held

    mutable std::mutex mutex_;  // sessions, cooldowns, punched dials
    std::unordered_map<PeerId, Session, PeerId::Hash> sessions_;
    std::unordered_map<PeerId, Time, PeerId::Hash> cooldowns_;
    std::unordered_map<Address, PunchedDial> punched_;

    std::mutex budget_mutex_;  // the two budget tables
    std::unordered_map<PeerId, Window, PeerId::Hash> forwards_;
    std::unordered_map<PeerId, Window, PeerId::Hash> requests_;
};

}  // namespace libvell
