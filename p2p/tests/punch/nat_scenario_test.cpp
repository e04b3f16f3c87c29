// vell-test-labels: unit threaded
// Two nodes behind NATs meet through a public rendezvous, every service on one virtual clock: A's
// link to the rendezvous drops and reconnection restores it, B's endpoint comes from a DHT search,
// hole punching through the rendezvous fails against B's per-destination NAT, and A falls back to
// a relay through the same rendezvous, over which bytes cross both ways. DHT clients on the same
// loop (on loopback sockets) find B's port through R's client. Then B has its gateway
// forward its port, renews the mapping at half its lease and at once after a network change, and
// A dials B's mapped port directly. The services run as in a node, each ticked by a ServiceTicker
// on one manual loop whose clock moves in step with the DHT's simulated network; the port
// mapping's steps go to a blocking pool that the world lets finish at every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/logger.h"
#include "p2p/dht/dht_client.h"
#include "p2p/nat/port_mapping_client.h"
#include "p2p/node/service_ticker.h"
#include "p2p/punch/hole_punch.h"
#include "p2p/reconnect/reconnection_service.h"
#include "p2p/relay/relay.h"
#include "p2p/tests/dht/sim_network.h"
#include "p2p/tests/support/manual_loop.h"

namespace libvell {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Time = std::chrono::steady_clock::time_point;

enum class Nat : uint8_t {
    None,       // a public host: anyone may dial it
    Cone,       // one external port for every destination; replies from where it sent only
    Symmetric,  // a new external port for every destination
};

class World;
class Host;

// B's gateway as port mapping sees it: the host's NAT forwards what is mapped.
class Gateway : public PortMappingClient {
  public:
    static constexpr Nanos kRenewAfter = from_seconds(30);

    explicit Gateway(Host& host)
        : PortMappingClient(PortMapBackend::NatPmp, "gateway", "Gateway"), host_(host) {}
    ~Gateway() override { stop(); }
    void forward(uint16_t port) { register_mapping(PortMapProtocol::TCP, port, 0, ""); }

    int searches = 0;
    int maps = 0;

  private:
    bool find_gateway() override {
        ++searches;
        return true;
    }
    bool begin_pass(bool) override { return true; }
    MapOutcome map(Mapping& mapping) override;
    bool unmap(const Mapping& mapping, int) override;
    Nanos idle_wait() const override { return from_seconds(1800); }

    Host& host_;
};

// One node as its services see it: its connections, its NAT, its dials, the circuits the relay
// hands it. Frames, dials and connections go through the world with a delay.
class Host : public PeerNetwork,
             public DialService,
             public ExternalAddressService,
             public CircuitService {
  public:
    struct Circuit {
        std::unique_ptr<Link> link;
        PeerId expected;
        bool wrote = false;
        std::vector<uint8_t> got;
    };

    Host(World& world, uint8_t n, Address endpoint, Nat nat);

    World& world;
    PeerId self;
    Address endpoint;  // public: the NAT's for the rendezvous, the host's own when Nat::None
    Nat nat;
    std::map<PeerId, PeerInfo> links;
    std::vector<std::pair<Address, Time>> punch_dials;
    std::map<uint64_t, Circuit> circuits;
    std::vector<Address> failed_dials;
    std::map<uint16_t, uint16_t> forwarded;  // by the NAT: external port to ours

    EventBus bus;
    ServiceRegistry registry;
    HolePunch punch;
    std::unique_ptr<Relay> relay;
    ReconnectionService reconnect;
    Gateway gateway{*this};

    // Whether a dial to `address` reaches this host unasked.
    bool takes_dial(const Address& address) const {
        if (nat == Nat::None) return address == endpoint;
        return address.ip == endpoint.ip && forwarded.count(address.port) != 0;
    }

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return endpoint.port; }
    uint8_t transports() const override { return 3; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const Address& address) override;
    bool send(const PeerId& to, MessageType type, ByteView bytes) override;
    bool broadcast(MessageType, ByteView) override { return false; }
    std::vector<PeerId> connected_peers() const override {
        std::vector<PeerId> out;
        for (const auto& [id, info] : links) out.push_back(id);
        return out;
    }
    std::vector<PeerInfo> peers() const override {
        std::vector<PeerInfo> out;
        for (const auto& [id, info] : links) out.push_back(info);
        return out;
    }
    void on_message(MessageType type, std::function<void(const Peer&, ByteView)> h) override {
        handlers_[type] = std::move(h);
    }
    void on_peer_connected(std::function<void(const Peer&)> h) override {
        connected_.push_back(std::move(h));
    }
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> h) override {
        disconnected_.push_back(std::move(h));
    }
    void on_dial_failed(std::function<void(const Address&)> h) override {
        dial_failed_.push_back(std::move(h));
    }
    void on_peer_writable(std::function<void(const Peer&)>) override {}
    bool peer_writable(const PeerId&) const override { return true; }

    bool dial_direct(const Address& address, TransportKind kind, const DialProfile&) override;

    std::vector<Address> external_udp_endpoints() const override { return {endpoint}; }
    NatMapping udp_mapping() const override {
        return nat == Nat::Symmetric ? NatMapping::EndpointDependent
                                     : NatMapping::EndpointIndependent;
    }

    std::optional<PeerRoute> adopt_circuit(const PeerId&, std::unique_ptr<Link> link, ConnRole,
                                           bool) override {
        const uint64_t route = next_route_++;
        const PeerId expected = *link->expected_peer();
        circuits[route] = Circuit{std::move(link), expected, false, {}};
        return PeerRoute{0, route};
    }
    void wake_circuit(PeerRoute, unsigned) override {}
    void close_circuit(PeerRoute route, CloseReason) override { circuits.erase(route.id); }

    // Each end writes its own id once its circuit is open and reads the other's: the stand-in for
    // the handshake that the node runs over a circuit.
    void pump_circuits();
    bool proved(const PeerId& peer) const {
        for (const auto& [route, c] : circuits)
            if (c.expected == peer && c.got.size() == PeerId::size() &&
                std::equal(c.got.begin(), c.got.end(), peer.bytes.begin()))
                return true;
        return false;
    }

    void deliver(const PeerId& from, MessageType type, const std::vector<uint8_t>& bytes) {
        if (links.count(from) == 0) return;  // the link went while the frame was under way
        auto it = handlers_.find(type);
        if (it != handlers_.end()) it->second(Peer{from, {}, nullptr}, ByteView(bytes));
    }
    void linked(const PeerInfo& info) {
        links[info.id] = info;
        for (auto& h : connected_) h(Peer{info.id, {}, nullptr});
    }
    void unlinked(const PeerId& id) {
        if (links.erase(id) == 0) return;
        for (auto& h : disconnected_) h(id, CloseReason::PeerReset);
    }
    void dial_failed(const Address& a) {
        failed_dials.push_back(a);
        for (auto& h : dial_failed_) h(a);
    }

  private:
    std::string protocol_ = "test";
    std::map<MessageType, std::function<void(const Peer&, ByteView)>> handlers_;
    std::vector<std::function<void(const Peer&)>> connected_;
    std::vector<std::function<void(const PeerId&, CloseReason)>> disconnected_;
    std::vector<std::function<void(const Address&)>> dial_failed_;
    uint64_t next_route_ = 1;
};

class World {
  public:
    static constexpr milliseconds kStep{10};
    static constexpr milliseconds kLatency{20};  // one way, host to host

    // The DHT clients stop as a node stops them, from off the loop.
    ~World() {
        loop.call_off_loop([this] { dht_clients.clear(); });
    }
    World() : dht(dht_options()), loop(dht.now()), ticker(loop) {
        runtime.provide<EventLoop>(&loop);
        runtime.provide<ServiceTicker>(&ticker);
        runtime.provide<BlockingPool>(&pool);
    }

    dht::sim::Network dht;
    // The services' loop: frames, dials and ticks; its clock moves with the DHT's.
    testing::ManualLoop loop;
    ServiceTicker ticker;
    // Where the port mapping's steps run; one worker, so they run in the order they came.
    BlockingPool pool{1};
    bool pool_used = false;  // from the first service that hands it steps
    ServiceRegistry runtime;
    std::vector<std::unique_ptr<Host>> hosts;
    // Clients on real loopback sockets, run on the loop and read when the world pumps them.
    std::vector<std::unique_ptr<DhtClient>> dht_clients;
    std::vector<std::pair<Time, std::string>> trace;

    Time now() const { return Time(std::chrono::nanoseconds(loop.now())); }
    void after(milliseconds delay, std::function<void()> fn) {
        (void)loop.schedule(from_ms(delay.count()), std::move(fn));
    }
    void note(std::string what) { trace.emplace_back(now(), std::move(what)); }
    Host* at(const Address& endpoint) {
        for (auto& h : hosts)
            if (h->endpoint == endpoint || h->takes_dial(endpoint)) return h.get();
        return nullptr;
    }
    DhtClient& add_dht_client(const std::string& ip) {
        auto client = std::make_unique<DhtClient>(0, ip, "", AddressFamily::IPv4, loop);
        loop.call_off_loop([&] { EXPECT_TRUE(client->start()) << ip; });
        return *dht_clients.emplace_back(std::move(client));
    }
    // Lets the steps handed to the pool finish, and runs what they posted back to the loop.
    void settle() {
        for (int i = 0; i < 2; ++i) {
            std::promise<void> done;
            EXPECT_TRUE(pool.submit_network([&done] { done.set_value(); }));
            done.get_future().wait();
            loop.advance(0);
        }
    }
    Host* by_id(const PeerId& id) {
        for (auto& h : hosts)
            if (h->self == id) return h.get();
        return nullptr;
    }

    void link(Host& from, Host& to, TransportKind transport, const Address& dialled) {
        PeerInfo out;
        out.id = to.self;
        out.role = ConnRole::Outbound;
        out.transport = transport;
        out.dialled = dialled;
        PeerInfo in;
        in.id = from.self;
        in.role = ConnRole::Inbound;
        in.transport = transport;
        from.linked(out);
        to.linked(in);
    }
    void cut(Host& a, Host& b) {
        a.unlinked(b.self);
        b.unlinked(a.self);
    }

    // Advances the clock in steps: the DHT's datagrams and ticks, then the loop's frames, dials
    // and service ticks that are due, then the circuits.
    bool run_until(const std::function<bool()>& done, milliseconds limit) {
        const Time end = now() + limit;
        while (now() < end) {
            if (done()) return true;
            // The steps the loop hands to the pool wait until the clock has moved, so that they
            // read the same time in every run.
            std::promise<void> moved;
            if (pool_used) {
                EXPECT_TRUE(pool.submit([held = moved.get_future().share()] { held.wait(); }));
            }
            dht.run_for(from_ms(kStep.count()));
            loop.advance(from_ms(kStep.count()));
            moved.set_value();
            if (pool_used) settle();
            for (int i = 0; i < 64 && loop.poll_watched(); ++i) {
            }
            EXPECT_EQ(dht.now(), loop.now());
            for (auto& h : hosts) h->pump_circuits();
        }
        return done();
    }

  private:
    static dht::sim::Options dht_options() {
        dht::sim::Options o;
        o.seed = 46;
        return o;
    }
};

Relay::Config relay_config(Nat nat) {
    Relay::Config c;
    c.offer_relay = nat == Nat::None;
    return c;
}

Host::Host(World& w, uint8_t n, Address ep, Nat kind)
    : world(w),
      endpoint(ep),
      nat(kind),
      punch(HolePunch::Config{}),
      relay(std::make_unique<Relay>(relay_config(kind))) {
    self.bytes.fill(n);
    // What a node offers its services.
    registry.provide<ServiceTicker>(&world.ticker);
    registry.provide<CircuitService>(this);
    registry.provide<DialService>(this);
    registry.provide<ExternalAddressService>(this);
    NodeContext context{this, &bus, &registry};
    relay->attach(context);
    punch.attach(context);
    punch.state().close_peer = [this](const Peer& p) {
        if (Host* other = world.by_id(p.id)) world.cut(*this, *other);
    };
    reconnect.attach(context);
    // What the service's own handler reads through the node.
    on_peer_connected([this](const Peer& p) { reconnect.adopt(links[p.id]); });
    relay->start();
    punch.start();
    reconnect.start();
    // As the port-mapping service does on a node.
    gateway.attach(&world.runtime);
    bus.on<NetworkChanged>([this](const NetworkChanged&) { gateway.renew(); });
}

PortMappingClient::MapOutcome Gateway::map(Mapping& mapping) {
    ++maps;
    host_.forwarded[mapping.external_port] = mapping.internal_port;
    mapping.active = true;
    mapping.renew_at = now() + kRenewAfter;
    return MapOutcome::Mapped;
}

bool Gateway::unmap(const Mapping& mapping, int) {
    host_.forwarded.erase(mapping.external_port);
    return true;
}

void Host::connect(const Address& address) {
    world.after(2 * World::kLatency, [this, address] {
        Host* to = world.at(address);
        // Only a public host, or a port its NAT forwards, takes a dial that it did not ask for.
        if (to == nullptr || !to->takes_dial(address) || links.count(to->self) != 0) {
            dial_failed(address);
            return;
        }
        world.link(*this, *to, TransportKind::Tcp, address);
    });
}

bool Host::send(const PeerId& to, MessageType type, ByteView bytes) {
    if (links.count(to) == 0) return false;
    Host* other = world.by_id(to);
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    world.after(World::kLatency, [other, from = self, type, copy = std::move(copy)] {
        other->deliver(from, type, copy);
    });
    return true;
}

bool Host::dial_direct(const Address& address, TransportKind kind, const DialProfile&) {
    EXPECT_EQ(kind, TransportKind::Udp);
    punch_dials.emplace_back(address, world.now());
    world.after(World::kLatency, [this, address] {
        Host* to = world.at(address);
        if (to == nullptr || links.count(to->self) != 0) return;
        // The far NAT lets our datagrams in only when it has sent towards our endpoint lately;
        // a per-destination NAT on either side sends from a port nobody was told about.
        bool asked = false;
        for (const auto& [a, t] : to->punch_dials)
            asked |= a == endpoint && world.now() - t < seconds(2);
        if (!asked || nat == Nat::Symmetric || to->nat == Nat::Symmetric) return;
        world.link(*this, *to, TransportKind::Udp, address);
    });
    return true;
}

void Host::pump_circuits() {
    for (auto& [route, c] : circuits) {
        if (!c.wrote && c.link->connect_completed()) {
            const ByteView id(self.data(), PeerId::size());
            c.wrote = c.link->write(&id, 1).status == IoStatus::Ok;
        }
        uint8_t buffer[64];
        const IoResult r = c.link->read(ByteSpan(buffer, sizeof buffer));
        if (r.status == IoStatus::Ok) c.got.insert(c.got.end(), buffer, buffer + r.bytes);
    }
    // Both ends proved who they are: the node would now list the peer with transport relay.
    for (auto& [route, c] : circuits) {
        Host* other = world.by_id(c.expected);
        if (other == nullptr || links.count(other->self) != 0 || !proved(other->self) ||
            !other->proved(self))
            continue;
        PeerInfo mine, theirs;
        mine.id = other->self;
        mine.transport = theirs.transport = TransportKind::Relay;
        theirs.id = self;
        world.note("relayed " + self.short_hex() + " " + other->self.short_hex());
        linked(mine);
        other->linked(theirs);
        return;
    }
}

struct Outcome {
    std::vector<std::pair<Time, std::string>> trace;
    bool ok = false;
};

Outcome meet() {
    World w;
    Outcome out;
    // The DHT: B's engine announces the port B's NAT shows, A's engine looks it up.
    constexpr int kEngines = 24, kEngineOfB = 1, kEngineOfA = 2;
    for (int i = 0; i < kEngines; ++i) w.dht.add_engine();
    w.dht.fill_tables(8);
    const Address r_ep("192.0.2.1", 4001);
    const Address a_ep("198.51.100.7", 4002);
    const Address b_ep(w.dht.address(kEngineOfB).ip, 4003);
    Host& R = *w.hosts.emplace_back(std::make_unique<Host>(w, 0x20, r_ep, Nat::None));
    Host& A = *w.hosts.emplace_back(std::make_unique<Host>(w, 0x10, a_ep, Nat::Cone));
    Host& B = *w.hosts.emplace_back(std::make_unique<Host>(w, 0x30, b_ep, Nat::Symmetric));
    // Both reach the rendezvous; then A's link to it drops, and reconnection dials it again.
    A.reconnect.add(r_ep);
    B.reconnect.add(r_ep);
    auto both_on_r = [&] { return R.links.count(A.self) && R.links.count(B.self); };
    EXPECT_TRUE(w.run_until(both_on_r, seconds(5)));
    w.note("on rendezvous");
    w.cut(A, R);
    EXPECT_TRUE(w.run_until(both_on_r, seconds(10)));
    w.note("reconnected");

    const NodeId key = NodeId{0x46};
    bool announced = false;
    std::vector<Address> found;
    w.dht.node(kEngineOfB)
        .announce_peer(
            key, b_ep.port, false, nullptr, [&](const std::vector<Address>&) { announced = true; },
            w.loop.now());
    EXPECT_TRUE(w.run_until([&] { return announced; }, seconds(30)));
    bool searched = false;
    w.dht.node(kEngineOfA)
        .find_peers(
            key, nullptr,
            [&](const std::vector<Address>& peers) {
                found = peers;
                searched = true;
            },
            w.loop.now());
    EXPECT_TRUE(w.run_until([&] { return searched; }, seconds(30)));
    w.note("searched");
    EXPECT_NE(std::find(found.begin(), found.end(), b_ep), found.end());

    // The same through DHT clients on the services' loop: R's is the router, B's announces B's
    // port, A's finds it.
    DhtClient& r_dht = w.add_dht_client("127.0.0.21");
    DhtClient& b_dht = w.add_dht_client("127.0.0.23");
    DhtClient& a_dht = w.add_dht_client("127.0.0.22");
    const HostEndpoint router{"127.0.0.21", r_dht.get_port()};
    EXPECT_TRUE(b_dht.bootstrap({router}));
    EXPECT_TRUE(a_dht.bootstrap({router}));
    EXPECT_TRUE(w.run_until(
        [&] { return b_dht.get_routing_table_size() > 0 && a_dht.get_routing_table_size() > 0; },
        seconds(5)));
    bool client_announced = false;
    EXPECT_TRUE(b_dht.announce_peer(
        key, b_ep.port,
        [&](const std::vector<Address>&, const NodeId&) { client_announced = true; }));
    EXPECT_TRUE(w.run_until([&] { return client_announced; }, seconds(30)));
    std::vector<Address> client_found;
    EXPECT_TRUE(a_dht.find_peers(key, [&](const std::vector<Address>& peers, const NodeId&) {
        client_found.insert(client_found.end(), peers.begin(), peers.end());
    }));
    EXPECT_TRUE(w.run_until(
        [&] {
            return std::find(client_found.begin(), client_found.end(),
                             Address("127.0.0.23", b_ep.port)) != client_found.end();
        },
        seconds(30)));
    w.note("searched through DHT clients");

    // A dials what the search found: B's NAT takes no dial it did not ask for.
    A.connect(b_ep);
    EXPECT_TRUE(w.run_until([&] { return !A.failed_dials.empty(); }, seconds(5)));
    EXPECT_EQ(A.failed_dials.back(), b_ep);
    w.note("direct dial failed");

    // The punch: rounds through R until it gives up, then a circuit through R.
    EXPECT_TRUE(A.punch.punch(B.self));
    EXPECT_TRUE(w.run_until([&] { return A.links.count(B.self) != 0; }, seconds(60)));
    w.note("met");
    EXPECT_EQ(A.links[B.self].transport, TransportKind::Relay);
    EXPECT_EQ(B.links[A.self].transport, TransportKind::Relay);
    EXPECT_GT(R.relay->carried_bytes(), 0u);
    EXPECT_EQ(R.relay->carried_circuits(), 1u);
    // Every round dialled B's endpoint, and B's side dialled A's; none got through.
    const size_t rounds = HolePunch::Config{}.max_attempts;
    EXPECT_GE(std::count_if(A.punch_dials.begin(), A.punch_dials.end(),
                            [&](const auto& d) { return d.first == b_ep; }),
              std::ptrdiff_t(rounds));
    EXPECT_FALSE(B.punch_dials.empty());

    // B has its gateway forward its port: mapped on the pool, renewed on the loop's clock at half
    // the lease, and again at once (with a new gateway search) after a network change.
    B.gateway.forward(b_ep.port);
    w.pool_used = true;
    EXPECT_TRUE(B.gateway.start());
    EXPECT_TRUE(w.run_until([&] { return B.forwarded.count(b_ep.port) != 0; }, seconds(1)));
    w.note("mapped");
    EXPECT_EQ(B.gateway.maps, 1);
    EXPECT_TRUE(w.run_until([&] { return B.gateway.maps == 2; }, seconds(31)));
    w.note("renewed");
    B.bus.emit(NetworkChanged{});
    EXPECT_TRUE(w.run_until([&] { return B.gateway.maps == 3; }, World::kStep));
    EXPECT_EQ(B.gateway.searches, 2);
    w.note("renewed after a network change");
    // A dials the mapped port once the relayed link is gone.
    A.circuits.clear();
    B.circuits.clear();
    w.cut(A, B);
    A.connect(Address(b_ep.ip, b_ep.port));
    EXPECT_TRUE(w.run_until([&] { return A.links.count(B.self) != 0; }, seconds(1)));
    w.note("dialled the mapped port");
    EXPECT_EQ(A.links[B.self].transport, TransportKind::Tcp);
    B.gateway.stop();
    EXPECT_TRUE(B.forwarded.empty()) << "stop removes the mapping";
    out.trace = w.trace;
    out.ok = !::testing::Test::HasFailure();
    return out;
}

class Quiet : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = Logger::getInstance().min_level();
        Logger::getInstance().set_min_level(WARN);
    }
    void TearDown() override { Logger::getInstance().set_min_level(saved_); }
    int saved_ = WARN;
};

using NatScenario = Quiet;

TEST_F(NatScenario, NodesBehindNatsMeetThroughARendezvousAndFallBackToARelay) {
    const Outcome first = meet();
    ASSERT_TRUE(first.ok);
    // The punch gets its rounds of the attempt time-out before the relay takes over.
    const auto at = [&](const std::string& what) {
        for (const auto& [t, w] : first.trace)
            if (w.rfind(what, 0) == 0) return t;
        ADD_FAILURE() << what << " never happened";
        return Time{};
    };
    const HolePunch::Config punch;
    EXPECT_GE(at("relayed") - at("direct dial failed"),
              milliseconds(punch.attempt_timeout_ms * punch.max_attempts));
    // The renewal comes due on the loop's clock, half the lease after the mapping.
    EXPECT_GE(at("renewed") - at("mapped"), std::chrono::nanoseconds(Gateway::kRenewAfter));
    EXPECT_LT(at("renewed") - at("mapped"),
              std::chrono::nanoseconds(Gateway::kRenewAfter) + World::kStep);
    EXPECT_LE(at("renewed after a network change") - at("renewed"), 2 * World::kStep);
    // One clock and no threads: the same run again takes the same steps at the same times.
    const Outcome second = meet();
    EXPECT_EQ(first.trace, second.trace);
}

}  // namespace
}  // namespace libvell
