// vell-test-labels: unit threaded
// The relay service on a network of fakes, in virtual time: what the relay role forwards, drops
// and refuses, its budgets and bounds, the ids it allocates, how carried circuits end; and the
// own circuit ends: attempts, refusals, time-outs and cooldowns, circuits brought in, and the
// upgrade of a relayed peer.
#include "p2p/relay/relay.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "p2p/base/byte_order.h"
#include "p2p/relay/relay_wire.h"

namespace libvell {
namespace {

namespace wire = relay_wire;

PeerId id_of(uint8_t n) {
    PeerId id;
    id.bytes.fill(n);
    return id;
}

struct Sent {
    PeerId to;
    uint8_t kind;
    uint32_t id;
    std::vector<uint8_t> body;
};

// A node's network as the relay sees it: a peer list the test sets, every relay frame recorded.
class FakeNet : public PeerNetwork {
  public:
    PeerId self;
    std::vector<PeerInfo> infos;
    std::vector<Sent> sent;
    bool send_result = true;
    std::function<void(const Peer&, ByteView)> relay_handler;
    std::vector<std::function<void(const Peer&)>> connected, writable;
    std::vector<std::function<void(const PeerId&, CloseReason)>> disconnected;

    void add(const PeerId& id, TransportKind t = TransportKind::Tcp) {
        PeerInfo info;
        info.id = id;
        info.transport = t;
        infos.push_back(info);
    }
    void drop(const PeerId& id) {
        infos.erase(std::remove_if(infos.begin(), infos.end(),
                                   [&](const PeerInfo& p) { return p.id == id; }),
                    infos.end());
        for (auto& h : disconnected) h(id, CloseReason::PeerReset);
    }
    void deliver(const PeerId& from, const std::vector<uint8_t>& payload) {
        relay_handler(Peer{from, {}, nullptr}, ByteView(payload));
    }
    void deliver(const PeerId& from, uint8_t kind, uint32_t id, std::vector<uint8_t> body = {}) {
        deliver(from, wire::build(kind, id, ByteView(body)));
    }
    std::vector<Sent> take() { return std::exchange(sent, {}); }

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const Address&) override {}
    bool send(const PeerId& to, MessageType type, ByteView b) override {
        EXPECT_EQ(type, MessageType::Relay);
        auto f = wire::parse(b);
        EXPECT_TRUE(f.has_value());
        if (f) sent.push_back(Sent{to, f->kind, f->id, {f->body.begin(), f->body.end()}});
        return send_result;
    }
    bool broadcast(MessageType, ByteView) override { return false; }
    std::vector<PeerId> connected_peers() const override {
        std::vector<PeerId> out;
        for (auto& i : infos) out.push_back(i.id);
        return out;
    }
    std::vector<PeerInfo> peers() const override {
        std::vector<PeerInfo> now = infos;
        // What happens on another thread just after the caller looked.
        if (auto then = std::exchange(after_peers, {})) then();
        return now;
    }
    mutable std::function<void()> after_peers;
    void on_message(MessageType type, std::function<void(const Peer&, ByteView)> h) override {
        if (type == MessageType::Relay) relay_handler = std::move(h);
    }
    void on_peer_connected(std::function<void(const Peer&)> h) override {
        connected.push_back(std::move(h));
    }
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> h) override {
        disconnected.push_back(std::move(h));
    }
    void on_dial_failed(std::function<void(const Address&)>) override {}
    void on_peer_writable(std::function<void(const Peer&)> h) override {
        writable.push_back(std::move(h));
    }
    bool peer_writable(const PeerId&) const override { return true; }

  private:
    std::string protocol_ = "test";
};

// The node's side of adopted circuits: keeps the links, records wakes and closes.
class FakeCircuits : public CircuitService {
  public:
    struct Adopted {
        PeerId via;
        std::unique_ptr<Link> link;
        ConnRole role;
        bool start;
    };
    std::map<uint64_t, Adopted> links;
    std::vector<std::pair<uint64_t, unsigned>> wakes;
    std::vector<std::pair<uint64_t, CloseReason>> closes;
    bool refuse = false;
    uint64_t next = 1;

    std::optional<PeerRoute> adopt_circuit(const PeerId& via, std::unique_ptr<Link> link,
                                           ConnRole role, bool start) override {
        if (refuse) return std::nullopt;
        const uint64_t id = next++;
        links[id] = Adopted{via, std::move(link), role, start};
        return PeerRoute{0, id};
    }
    void wake_circuit(PeerRoute route, unsigned events) override {
        wakes.emplace_back(route.id, events);
    }
    void close_circuit(PeerRoute route, CloseReason reason) override {
        closes.emplace_back(route.id, reason);
    }
};

struct Punches : HolePunchService {
    std::vector<PeerId> asked;
    bool punch(const PeerId& p) override {
        asked.push_back(p);
        return true;
    }
};

struct Rig {
    FakeNet net;
    FakeCircuits circuits;
    Punches punches;
    EventBus bus;
    ServiceRegistry registry;
    std::unique_ptr<Relay> relay;
    Nanos now = monotonic_ns();

    explicit Rig(uint8_t self, Relay::Config config = {}, bool with_circuits = true) {
        net.self = id_of(self);
        config.tick_ms = 3600000;  // the test ticks by hand
        relay = std::make_unique<Relay>(config);
        relay->state().clock = [this] { return now; };
        if (with_circuits) registry.provide<CircuitService>(&circuits);
        registry.provide<HolePunchService>(&punches);
        NodeContext ctx{&net, &bus, &registry};
        relay->attach(ctx);
        relay->start();
    }
    Relay::Circuits& state() { return relay->state(); }
    void advance(std::chrono::milliseconds ms) { now += from_ms(ms.count()); }
};

std::vector<uint8_t> target_body(const PeerId& target, uint32_t window = 262144) {
    std::vector<uint8_t> b(target.bytes.begin(), target.bytes.end());
    append_u32_be(b, window);
    return b;
}

Relay::Config offering() {
    Relay::Config c;
    c.offer_relay = true;
    return c;
}

const PeerId A = id_of(0x10), T = id_of(0x30), M = id_of(0x40);
constexpr uint8_t kR = 0x20;  // the relay sits between A and T in id order

// ---- the relay role ----

struct Carried {
    Rig rig;
    uint32_t t_id = 0;  // the circuit's id on the relay's link to T
    Carried(Relay::Config c = offering()) : rig(kR, c) {
        rig.net.add(A);
        rig.net.add(T);
    }
    // Opens circuit `a_id` from A and returns the incoming that T got (its id).
    uint32_t open(uint32_t a_id, const PeerId& from = A, const PeerId& to = T) {
        rig.net.deliver(from, wire::Open, a_id, target_body(to));
        std::vector<Sent> s = rig.net.take();
        if (s.size() != 1 || s[0].kind != wire::Incoming) return 0;
        EXPECT_EQ(s[0].to, to);
        EXPECT_EQ(std::vector<uint8_t>(s[0].body.begin(), s[0].body.begin() + 32),
                  std::vector<uint8_t>(from.bytes.begin(), from.bytes.end()));
        return s[0].id;
    }
};

TEST(RelayRole, ForwardsBothWaysAndDropsMalformedFrames) {
    Carried c;
    const uint32_t t_id = c.open(2);
    ASSERT_NE(t_id, 0u);
    EXPECT_EQ(c.rig.relay->carried_circuits(), 1u);

    // Accept and credit go back to A under A's id; data both ways, translated.
    c.rig.net.deliver(T, wire::Accept, t_id, {0, 4, 0, 0});
    c.rig.net.deliver(A, wire::Credit, 2, {0, 0, 1, 0});
    std::vector<Sent> s = c.rig.net.take();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].to, A);
    EXPECT_EQ(s[0].kind, wire::Accept);
    EXPECT_EQ(s[0].id, 2u);
    EXPECT_EQ(s[1].to, T);
    EXPECT_EQ(s[1].id, t_id);

    std::vector<uint8_t> full =
        wire::build(wire::Data, 2, ByteView(std::vector<uint8_t>(16384, 1)));
    std::vector<uint8_t> too_long = full;
    too_long.push_back(1);
    std::vector<uint8_t> v2 = full;
    v2[0] = 2;
    std::vector<uint8_t> kind0 = full, kind10 = full;
    kind0[1] = 0;
    kind10[1] = 10;
    const std::vector<uint8_t> dropped[] = {{1, 5, 0, 0, 0}, too_long, v2,
                                            kind0,           kind10,   wire::build(wire::Data, 2)};
    for (const auto& payload : dropped) c.rig.net.deliver(A, payload);
    EXPECT_TRUE(c.rig.net.take().empty());
    c.rig.net.deliver(A, full);
    s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, T);
    EXPECT_EQ(s[0].body.size(), 16384u);
    EXPECT_EQ(c.rig.relay->carried_bytes(), 16384u);

    // An empty close passes on as abortive, an empty deny with reason 255; both end the circuit.
    c.rig.net.deliver(T, wire::Close, t_id);
    s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, A);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{1});
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
    const uint32_t t2 = c.open(4);
    c.rig.net.deliver(T, wire::Deny, t2);
    s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, wire::Deny);
    EXPECT_EQ(s[0].id, 4u);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{255});
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
}

// A body one byte short of its kind's fields is dropped (a short open is refused, above); bytes
// past a grant's four are not passed on.
TEST(RelayRole, BodiesCutShortAreDroppedByKind) {
    Carried c;
    const uint32_t t_id = c.open(2);
    ASSERT_NE(t_id, 0u);
    const std::vector<uint8_t> whole_id(T.bytes.begin(), T.bytes.end());
    struct Case {
        const char* what;
        PeerId from;
        uint8_t kind;
        uint32_t id;
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {"probe", A, wire::Probe, 0, {whole_id.begin(), whole_id.end() - 1}},
        {"accept", T, wire::Accept, t_id, {0, 4, 0}},
        {"credit", A, wire::Credit, 2, {0, 0, 1}},
        {"data", A, wire::Data, 2, {}},
    };
    for (const Case& k : cases) {
        c.rig.net.deliver(k.from, k.kind, k.id, k.body);
        EXPECT_TRUE(c.rig.net.take().empty()) << k.what;
    }
    c.rig.net.deliver(A, wire::Probe, 0, whole_id);
    c.rig.net.deliver(T, wire::Accept, t_id, {0, 4, 0, 0, 9});
    std::vector<Sent> s = c.rig.net.take();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].kind, wire::ProbeOk);
    EXPECT_EQ(s[0].body, whole_id);
    EXPECT_EQ(s[1].to, A);
    EXPECT_EQ(s[1].kind, wire::Accept);
    EXPECT_EQ(s[1].body, (std::vector<uint8_t>{0, 4, 0, 0}));
}

TEST(RelayRole, RefusesWithTheReasonOfEachSituation) {
    struct Case {
        const char* what;
        std::function<void(Carried&)> setup;
        std::vector<uint8_t> body;
        uint8_t reason;  // 255: no answer at all
    };
    const PeerId self = id_of(kR);
    const Case cases[] = {
        {"not offered", {}, target_body(T), wire::NotOffered},
        {"35-byte body", {}, std::vector<uint8_t>(35, 0x30), wire::NotOffered},
        {"target is the opener", {}, target_body(A), wire::NoTarget},
        {"target is the relay", {}, target_body(self), wire::NoTarget},
        {"target not connected", {}, target_body(M), wire::NoTarget},
        {"target only relayed", [](Carried& c) { c.rig.net.add(M, TransportKind::Relay); },
         target_body(M), wire::RelayedEnd},
        {"opener only relayed",
         [](Carried& c) { c.rig.net.infos[0].transport = TransportKind::Relay; }, target_body(T),
         wire::RelayedEnd},
        {"budget spent",
         [](Carried& c) {
             for (int i = 0; i < 8; ++i)
                 c.rig.net.deliver(A, wire::Probe, 0, {T.bytes.begin(), T.bytes.end()});
             c.rig.net.take();
         },
         target_body(T), wire::AtLimit},
        {"two carried for this opener",
         [](Carried& c) {
             c.open(20);
             c.open(22);
         },
         target_body(T), wire::AtLimit},
        {"id already in use", [](Carried& c) { c.open(2); }, target_body(T), 255},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::unique_ptr<Carried> c;
        if (std::string(k.what) == "not offered") {
            c = std::make_unique<Carried>(Relay::Config{});
        } else {
            c = std::make_unique<Carried>();
            if (k.setup) k.setup(*c);
        }
        c->rig.net.deliver(A, wire::Open, 2, k.body);
        std::vector<Sent> s = c->rig.net.take();
        if (k.reason == 255) {
            EXPECT_TRUE(s.empty());
            continue;
        }
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].to, A);
        EXPECT_EQ(s[0].kind, wire::Deny);
        EXPECT_EQ(s[0].id, 2u);
        EXPECT_EQ(s[0].body, std::vector<uint8_t>{k.reason});
    }
}

TEST(RelayRole, ProbeBudgetAndCarriedBound) {
    Relay::Config config = offering();
    config.max_carried_circuits = 3;
    Carried c(config);
    const std::vector<uint8_t> probe(T.bytes.begin(), T.bytes.end());
    for (int i = 0; i < 9; ++i) c.rig.net.deliver(A, wire::Probe, 0, probe);
    EXPECT_EQ(c.rig.net.take().size(), 8u);  // the ninth in the window gets nothing
    c.rig.advance(std::chrono::milliseconds(1000));
    c.rig.net.deliver(A, wire::Probe, 0, probe);
    std::vector<Sent> s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, wire::ProbeOk);
    EXPECT_EQ(s[0].body, probe);
    // Silent when relaying would not help or is refused.
    c.rig.net.deliver(A, wire::Probe, 0, {M.bytes.begin(), M.bytes.end()});
    c.rig.net.add(M, TransportKind::Relay);
    c.rig.net.deliver(A, wire::Probe, 0, {M.bytes.begin(), M.bytes.end()});
    EXPECT_TRUE(c.rig.net.take().empty());

    // At the carried bound: probes unanswered, opens refused with AtLimit.
    const PeerId B = id_of(0x50), C = id_of(0x60);
    c.rig.net.add(B);
    c.rig.net.add(C);
    c.rig.advance(std::chrono::milliseconds(1000));
    ASSERT_NE(c.open(2), 0u);
    ASSERT_NE(c.open(2, B), 0u);
    ASSERT_NE(c.open(2, C), 0u);
    c.rig.net.deliver(A, wire::Probe, 0, probe);
    EXPECT_TRUE(c.rig.net.take().empty());
    c.rig.net.deliver(A, wire::Open, 4, target_body(T));
    s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{wire::AtLimit});
}

TEST(RelayRole, IdsFollowParityAndWrapBeforeTheTop) {
    Carried c;  // relay 0x20: below T (0x30) so even ids towards T, above A (0x10) so odd to A
    EXPECT_EQ(c.open(2), 2u);
    c.rig.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(c.open(4), 4u);
    // An id cursor near 2^32 - 256 wraps back to the first id of the parity, skipping ids in use.
    c.rig.state().set_next_id_for_test(T, 4294967038u);
    c.rig.net.deliver(T, wire::Close, 2, {0});  // frees 2 (and A's count)
    c.rig.net.take();
    c.rig.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(c.open(6), 4294967038u);
    c.rig.advance(std::chrono::milliseconds(1000));
    c.rig.net.deliver(T, wire::Close, 4294967038u, {0});
    c.rig.net.take();
    EXPECT_EQ(c.open(8), 2u);

    // Towards a peer with a lower id the relay takes odd ids, from 3.
    Rig r(kR, offering());
    r.net.add(A);
    r.net.add(T);
    r.net.deliver(T, wire::Open, 2, target_body(A));
    std::vector<Sent> s = r.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].id, 3u);
}

TEST(RelayRole, ByteCapAndLifetimeCloseTowardsBothEnds) {
    Relay::Config config = offering();
    config.carried_byte_cap = 100;
    config.carried_lifetime_s = 600;
    Carried c(config);
    const uint32_t t_id = c.open(2);
    c.rig.net.deliver(T, wire::Accept, t_id, {0, 4, 0, 0});
    c.rig.net.take();
    c.rig.net.deliver(A, wire::Data, 2, std::vector<uint8_t>(60, 1));
    c.rig.net.deliver(T, wire::Data, t_id, std::vector<uint8_t>(40, 1));  // exactly 100: passes
    EXPECT_EQ(c.rig.net.take().size(), 2u);
    c.rig.net.deliver(A, wire::Data, 2, std::vector<uint8_t>(1, 1));
    std::vector<Sent> s = c.rig.net.take();
    ASSERT_EQ(s.size(), 2u);
    for (const Sent& x : s) {
        EXPECT_EQ(x.kind, wire::Close);
        EXPECT_EQ(x.body, std::vector<uint8_t>{1});
    }
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);

    // Lifetime: closed at 600 s whatever its traffic, not a moment before.
    c.rig.advance(std::chrono::milliseconds(1000));
    const uint32_t t2 = c.open(4);
    ASSERT_NE(t2, 0u);
    c.rig.advance(std::chrono::seconds(599));
    c.rig.state().tick();
    EXPECT_TRUE(c.rig.net.take().empty());
    c.rig.advance(std::chrono::seconds(1));
    c.rig.state().tick();
    s = c.rig.net.take();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
}

// The relay holds each direction of a circuit to the credit its receiving end granted: an opener
// that ignores it loses its own circuit, and nothing else through the target notices.
TEST(RelayRole, DataBeyondTheGrantedCreditClosesOnlyThatCircuit) {
    const PeerId B = id_of(0x50);
    Carried c;
    c.rig.net.add(B);
    const auto data = [&](const PeerId& from, uint32_t id, size_t n) {
        c.rig.net.deliver(from, wire::Data, id, std::vector<uint8_t>(n, 7));
        return c.rig.net.take();
    };
    const auto closed_both_ways = [](const std::vector<Sent>& s, const PeerId& x, const PeerId& y) {
        return s.size() == 2 && s[0].kind == wire::Close && s[1].kind == wire::Close &&
               s[0].body == std::vector<uint8_t>{1} && s[1].body == std::vector<uint8_t>{1} &&
               ((s[0].to == x && s[1].to == y) || (s[0].to == y && s[1].to == x));
    };

    // Before the target accepts, the opener has no credit at all.
    c.rig.net.deliver(A, wire::Open, 2, target_body(T, 1000));
    ASSERT_EQ(c.rig.net.take().size(), 1u);
    EXPECT_TRUE(closed_both_ways(data(A, 2, 1), A, T));
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);

    // A well-behaved exchange uses every byte granted, both ways, and goes on after credit.
    c.rig.advance(std::chrono::milliseconds(1000));
    c.rig.net.deliver(A, wire::Open, 4, target_body(T, 1000));
    const uint32_t t_id = c.rig.net.take().at(0).id;
    ASSERT_NE(t_id, 0u);
    c.rig.net.deliver(T, wire::Accept, t_id, {0, 0, 0x01, 0xf4});  // 500
    c.rig.net.deliver(T, wire::Accept, t_id, {0, 1, 0, 0});        // a second one opens nothing
    c.rig.net.deliver(A, wire::Accept, 4, {0, 1, 0, 0});           // nor one from the opener
    c.rig.net.take();
    EXPECT_EQ(data(A, 4, 300).size(), 1u);
    EXPECT_EQ(data(A, 4, 200).size(), 1u);
    EXPECT_EQ(data(T, t_id, 1000).size(), 1u);
    c.rig.net.deliver(T, wire::Credit, t_id, {0, 0, 0, 100});
    c.rig.net.deliver(A, wire::Credit, 4, {0, 0, 0, 10});
    EXPECT_EQ(c.rig.net.take().size(), 2u);
    EXPECT_EQ(data(A, 4, 100).size(), 1u);
    EXPECT_EQ(data(T, t_id, 10).size(), 1u);
    EXPECT_EQ(c.rig.relay->carried_bytes(), 1610u);

    // A second opener's circuit to the same target, then the first overruns: only it ends.
    const uint32_t b_id = c.open(2, B);
    c.rig.net.deliver(T, wire::Accept, b_id, {0, 0, 0x40, 0});
    c.rig.net.take();
    EXPECT_TRUE(closed_both_ways(data(A, 4, 1), A, T));
    EXPECT_TRUE(data(A, 4, 1).empty()) << "the circuit is gone";
    EXPECT_EQ(c.rig.relay->carried_circuits(), 1u);
    EXPECT_EQ(c.rig.state().opened_by(A), 0u);
    std::vector<Sent> s = data(B, 2, 16384);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, T);
    EXPECT_EQ(s[0].kind, wire::Data);
    // The target side is held to the opener's window the same way.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(data(T, b_id, 16384).size(), 1u);
    EXPECT_TRUE(closed_both_ways(data(T, b_id, 1), B, T));
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
}

// A target that goes while the relay sets its circuit up: the relay looked it up, its
// disconnection is handled, and only then is the circuit stored. It must not stay behind.
TEST(RelayRole, AnEndThatLeavesDuringTheOpenReleasesTheCircuit) {
    Carried c;
    c.rig.net.after_peers = [&] { c.rig.net.drop(T); };
    c.rig.net.deliver(A, wire::Open, 2, target_body(T));
    std::vector<Sent> s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, A);
    EXPECT_EQ(s[0].kind, wire::Deny);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{wire::NoTarget});
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
    EXPECT_EQ(c.rig.state().opened_by(A), 0u);

    // The opener going the same way: nothing is sent to anyone.
    c.rig.net.add(T);
    c.rig.advance(std::chrono::milliseconds(1000));
    c.rig.net.after_peers = [&] { c.rig.net.drop(A); };
    c.rig.net.deliver(A, wire::Open, 4, target_body(T));
    EXPECT_TRUE(c.rig.net.take().empty());
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
}

// Circuits that end from the target's side must give the opener its share back, or two such
// circuits would lock the opener out of this relay for good.
TEST(RelayRole, TargetSideEndsReleaseTheOpenersShare) {
    Carried c;
    const PeerId T2 = id_of(0x31);
    c.rig.net.add(T2);
    auto ends = std::vector<std::function<void(uint32_t)>>{
        [&](uint32_t t_id) { c.rig.net.deliver(T, wire::Close, t_id, {0}); },
        [&](uint32_t t_id) { c.rig.net.deliver(T, wire::Deny, t_id, {3}); },
        [&](uint32_t t_id) { c.rig.net.deliver(T, wire::Data, t_id, {}); },  // ignored: stays
    };
    uint32_t a_id = 2;
    for (int round = 0; round < 3; ++round) {
        c.rig.advance(std::chrono::milliseconds(1000));
        const uint32_t first = c.open(a_id += 2);
        const uint32_t second = c.open(a_id += 2);
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        EXPECT_EQ(c.rig.state().opened_by(A), 2u);
        ends[0](first);
        ends[1](second);
        c.rig.net.take();
        EXPECT_EQ(c.rig.state().opened_by(A), 0u);
    }
    // The target disconnecting: the opener hears an abortive close and gets its share back too.
    c.rig.advance(std::chrono::milliseconds(1000));
    const uint32_t to_t = c.open(a_id += 2);
    ASSERT_NE(c.open(a_id += 2, A, T2), 0u);
    ASSERT_NE(to_t, 0u);
    c.rig.net.drop(T);
    std::vector<Sent> s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, A);
    EXPECT_EQ(s[0].kind, wire::Close);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{1});
    EXPECT_EQ(c.rig.relay->carried_circuits(), 1u);
    EXPECT_EQ(c.rig.state().opened_by(A), 1u);
    // The opener disconnecting ends the other one towards T2.
    c.rig.net.drop(A);
    s = c.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, T2);
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);

    // After stop, frames are ignored and the figures read 0, the byte total kept.
    c.rig.relay->stop();
    c.rig.net.deliver(T2, wire::Open, 3, target_body(T));
    EXPECT_TRUE(c.rig.net.take().empty());
    EXPECT_EQ(c.rig.relay->carried_circuits(), 0u);
    EXPECT_EQ(c.rig.relay->circuits(), 0u);
    EXPECT_EQ(c.rig.relay->attempts(), 0u);
}

// ---- own circuit ends ----

struct Dialling {
    Rig rig{0x10};  // A
    const PeerId R1 = id_of(0x21), R2 = id_of(0x22), R3 = id_of(0x23), R4 = id_of(0x24);
    Dialling() {
        for (const PeerId& r : {R1, R2, R3, R4}) rig.net.add(r);
    }
    void probe_ok(const PeerId& from, const PeerId& target = T) {
        rig.net.deliver(from, wire::ProbeOk, 0, {target.bytes.begin(), target.bytes.end()});
    }
};

TEST(RelayEnds, AttemptProbesOpensTheNewestAndMovesOnAfterARefusal) {
    Dialling d;
    EXPECT_FALSE(d.rig.relay->connect_via_relay(d.rig.net.self));
    EXPECT_FALSE(d.rig.relay->connect_via_relay(d.R1));  // already connected
    ASSERT_TRUE(d.rig.relay->connect_via_relay(T));
    EXPECT_FALSE(d.rig.relay->connect_via_relay(T));  // one attempt at a time
    std::vector<Sent> s = d.rig.net.take();
    ASSERT_EQ(s.size(), 3u);  // the first three neighbours
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s[i].to, id_of(uint8_t(0x21 + i)));
        EXPECT_EQ(s[i].kind, wire::Probe);
    }

    d.probe_ok(d.R1);
    d.probe_ok(d.R1);  // already listed: ignored
    d.probe_ok(d.R2);  // waits while R1's circuit opens
    d.probe_ok(d.R3);
    d.probe_ok(d.R1, M);  // no attempt for M: ignored
    s = d.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, d.R1);
    EXPECT_EQ(s[0].kind, wire::Open);
    EXPECT_EQ(s[0].id, 2u);
    EXPECT_EQ(s[0].body, target_body(T));
    ASSERT_EQ(d.rig.circuits.links.size(), 1u);
    FakeCircuits::Adopted& first = d.rig.circuits.links.begin()->second;
    EXPECT_EQ(first.role, ConnRole::Outbound);
    EXPECT_FALSE(first.start);
    EXPECT_EQ(first.link->kind(), TransportKind::Relay);
    EXPECT_EQ(first.link->fd(), -1);
    EXPECT_FALSE(first.link->remote_endpoint().has_value());
    EXPECT_FALSE(first.link->connect_completed());
    EXPECT_EQ(first.link->expected_peer(), T);

    // R1 refuses: the waiting connection closes with ConnectFailed and the newest answer, R3, is
    // tried next.
    d.rig.net.deliver(d.R1, wire::Deny, 2, {wire::AtLimit});
    EXPECT_EQ(d.rig.circuits.closes.back(),
              std::make_pair(uint64_t(1), CloseReason::ConnectFailed));
    s = d.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, d.R3);
    EXPECT_EQ(s[0].kind, wire::Open);
    EXPECT_EQ(d.rig.relay->circuits(), 1u);  // the refused leg left with its deny

    // R3 accepts: the waiting connection is woken writable and now reports connected.
    d.rig.net.deliver(d.R3, wire::Accept, s[0].id, {0, 4, 0, 0});
    EXPECT_EQ(d.rig.circuits.wakes.back(), std::make_pair(uint64_t(2), 2u));
    EXPECT_TRUE(d.rig.circuits.links[2].link->connect_completed());

    // A close byte 0 from the far end lets the connection drain and read end of stream; the
    // link's own close tells R3 byte 0 for a normal close, once.
    d.rig.net.deliver(d.R3, wire::Data, s[0].id, {1, 2, 3});
    d.rig.net.deliver(d.R3, wire::Close, s[0].id, {0});
    Link& link = *d.rig.circuits.links[2].link;
    uint8_t buf[8];
    EXPECT_EQ(link.read(ByteSpan(buf, 8)).bytes, 3u);
    EXPECT_EQ(link.read(ByteSpan(buf, 8)).status, IoStatus::EndOfStream);
    d.rig.net.take();
    link.close(CloseReason::PeerClosed);
    link.close(CloseReason::PeerClosed);
    s = d.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{0});
}

// At an own end too, a body short of its kind's fields changes nothing (a short incoming is
// refused, below).
TEST(RelayEnds, BodiesCutShortAreDroppedByKind) {
    Dialling d;
    ASSERT_TRUE(d.rig.relay->connect_via_relay(T));
    d.rig.net.take();
    d.rig.net.deliver(d.R1, wire::ProbeOk, 0, {T.bytes.begin(), T.bytes.end() - 1});
    EXPECT_TRUE(d.rig.net.take().empty());
    d.probe_ok(d.R1);
    std::vector<Sent> s = d.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].kind, wire::Open);
    const uint32_t id = s[0].id;
    Link& link = *d.rig.circuits.links.at(1).link;

    d.rig.net.deliver(d.R1, wire::Accept, id, {0, 0, 0});
    EXPECT_FALSE(link.connect_completed());
    d.rig.net.deliver(d.R1, wire::Accept, id, {0, 0, 0, 0});  // open, with no credit yet
    ASSERT_TRUE(link.connect_completed());
    const uint8_t byte = 1;
    const ByteView view(&byte, 1);
    link.want_write(true);
    EXPECT_EQ(link.write(&view, 1).status, IoStatus::WouldBlock);
    const size_t wakes = d.rig.circuits.wakes.size();
    d.rig.net.deliver(d.R1, wire::Credit, id, {0, 0, 8});
    d.rig.net.deliver(d.R1, wire::Data, id, {});
    EXPECT_EQ(d.rig.circuits.wakes.size(), wakes);
    uint8_t buf[8];
    EXPECT_EQ(link.read(ByteSpan(buf, 8)).status, IoStatus::WouldBlock);
    d.rig.net.deliver(d.R1, wire::Credit, id, {0, 0, 0, 8});
    EXPECT_EQ(d.rig.circuits.wakes.size(), wakes + 1);
}

TEST(RelayEnds, AttemptTimesOutIntoACooldown) {
    Dialling d;
    ASSERT_TRUE(d.rig.relay->connect_via_relay(T));
    d.rig.advance(std::chrono::milliseconds(7999));
    d.rig.state().tick();
    EXPECT_EQ(d.rig.relay->attempts(), 1u);
    d.rig.advance(std::chrono::milliseconds(1));
    d.rig.state().tick();
    EXPECT_EQ(d.rig.relay->attempts(), 0u);
    EXPECT_FALSE(d.rig.relay->connect_via_relay(T));
    d.rig.advance(std::chrono::milliseconds(59999));
    EXPECT_FALSE(d.rig.relay->connect_via_relay(T));
    d.rig.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(d.rig.relay->connect_via_relay(T));
}

TEST(RelayEnds, RelayDisconnectingResetsItsLegsAndTheAttemptGoesOn) {
    Dialling d;
    ASSERT_TRUE(d.rig.relay->connect_via_relay(T));
    d.probe_ok(d.R1);
    d.probe_ok(d.R2);
    d.rig.net.take();
    d.rig.net.drop(d.R1);
    EXPECT_EQ(d.rig.circuits.closes.back(), std::make_pair(uint64_t(1), CloseReason::PeerReset));
    EXPECT_EQ(d.rig.circuits.links[1].link->close_reason(), CloseReason::PeerReset);
    std::vector<Sent> s = d.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, d.R2);

    // Destroying the waiting link releases its leg and clears the opening circuit, so the next
    // tick tries the relay that answered meanwhile.
    d.probe_ok(d.R3);
    EXPECT_TRUE(d.rig.net.take().empty());
    d.rig.circuits.links.erase(2);
    EXPECT_EQ(d.rig.relay->circuits(), 0u);
    d.rig.state().tick();
    s = d.rig.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].to, d.R3);

    // The peer coming up ends the attempt without a cooldown.
    for (auto& h : d.rig.net.connected) h(Peer{T, {}, nullptr});
    EXPECT_EQ(d.rig.relay->attempts(), 0u);
    EXPECT_FALSE(d.rig.state().in_cooldown(T));
}

TEST(RelayEnds, IncomingCircuitsAreCheckedBeforeTheyAreTakenIn) {
    const PeerId R = id_of(0x20);
    struct Case {
        const char* what;
        Relay::Config config;
        std::function<void(Rig&)> setup;
        std::vector<uint8_t> body;
        uint8_t reason;  // 255: accepted
    };
    Relay::Config no_accept;
    no_accept.accept_circuits = false;
    Relay::Config one;
    one.max_accepted_circuits = 1;
    const Case cases[] = {
        {"accepted", {}, {}, target_body(A), 255},
        {"accepting off", no_accept, {}, target_body(A), wire::TargetRefused},
        {"short body", {}, {}, std::vector<uint8_t>(35, 1), wire::TargetRefused},
        {"origin is this node", {}, {}, target_body(T), wire::TargetRefused},
        {"origin directly connected",
         {},
         [](Rig& r) { r.net.add(A); },
         target_body(A),
         wire::TargetRefused},
        {"relay itself relayed",
         {},
         [&](Rig& r) { r.net.infos[0].transport = TransportKind::Relay; },
         target_body(A),
         wire::RelayedEnd},
        {"at the accepted bound", one,
         [](Rig& r) { r.net.deliver(id_of(0x20), wire::Incoming, 5, target_body(M)); },
         target_body(A), wire::AtLimit},
        {"node refuses the link",
         {},
         [](Rig& r) { r.circuits.refuse = true; },
         target_body(A),
         wire::AtLimit},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig(0x30, k.config);  // T
        rig.net.add(R);
        if (k.setup) k.setup(rig);
        rig.net.take();
        rig.net.deliver(R, wire::Incoming, 3, k.body);
        std::vector<Sent> s = rig.net.take();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].to, R);
        EXPECT_EQ(s[0].id, 3u);
        if (k.reason == 255) {
            EXPECT_EQ(s[0].kind, wire::Accept);
            EXPECT_EQ(s[0].body, (std::vector<uint8_t>{0, 4, 0, 0}));
            ASSERT_EQ(rig.circuits.links.size(), 1u);
            auto& adopted = rig.circuits.links.begin()->second;
            EXPECT_EQ(adopted.role, ConnRole::Inbound);
            EXPECT_TRUE(adopted.start);
            EXPECT_TRUE(adopted.link->connect_completed());
            EXPECT_EQ(adopted.link->expected_peer(), A);
            // A second incoming under the same id changes nothing.
            rig.net.deliver(R, wire::Incoming, 3, k.body);
            EXPECT_TRUE(rig.net.take().empty());
        } else {
            EXPECT_EQ(s[0].kind, wire::Deny);
            EXPECT_EQ(s[0].body, std::vector<uint8_t>{k.reason});
        }
    }
    // Without a circuit service the node cannot take a circuit in: refused as at its limit.
    Rig bare(0x30, {}, false);
    bare.net.add(R);
    bare.net.deliver(R, wire::Incoming, 3, target_body(A));
    std::vector<Sent> s = bare.net.take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, std::vector<uint8_t>{wire::AtLimit});
    EXPECT_FALSE(bare.relay->connect_via_relay(A));
}

TEST(RelayEnds, RelayedPeerIsOfferedToHolePunchingOnce) {
    Rig rig(0x10);
    rig.net.add(id_of(0x20));
    rig.net.add(T, TransportKind::Relay);
    for (auto& h : rig.net.connected) h(Peer{T, {}, nullptr});
    for (auto& h : rig.net.connected) h(Peer{id_of(0x20), {}, nullptr});  // direct: not asked
    EXPECT_EQ(rig.punches.asked, std::vector<PeerId>{T});
}

}  // namespace
}  // namespace libvell
