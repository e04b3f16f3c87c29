// vell-test-labels: unit
// Hole punching on a network of fakes, in virtual time: the frame checks, the rendezvous and its
// budget, the session table and its bounds, the tie-break of a mutual punch, the rounds, cooldown
// and escalation of an initiator that hears nothing, which endpoints a target agrees to dial, and
// the close of a punched connection that another peer answered.
#include "p2p/punch/hole_punch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "p2p/punch/punch_wire.h"
#include "p2p/tests/support/log_capture.h"

namespace libvell {
namespace {

namespace wire = punch_wire;
using Time = HolePunch::Sessions::Time;
using Phase = HolePunch::Sessions::Phase;
using std::chrono::milliseconds;

// Every byte of the id is n, so ids sort by n and the short form in the logs repeats it:
// id_of(0x30) is logged as 30303030, the text the log checks look for.
PeerId id_of(uint8_t n) {
    PeerId id;
    id.bytes.fill(n);
    return id;
}

Address ep(const char* host, uint16_t port) {
    return Address(host, port);
}

// Holds its own copy of the bytes, because the view handed to send need not outlive the call while
// the frame waits on the wire.
struct Frame {
    PeerId from, to;
    std::vector<uint8_t> payload;
};

// A node's network as the service sees it: a peer list the test sets, every frame queued.
class FakeNet : public PeerNetwork {
  public:
    PeerId self;
    std::vector<PeerInfo> infos;
    // Null until Node points it at the mesh's queue. The send below uses it without a check, so a
    // FakeNet can't send on its own.
    std::deque<Frame>* wire = nullptr;

    // Duplicates are not checked: a second add of one id lists it twice. The returned reference
    // points into the vector, so a further add may leave it dangling.
    PeerInfo& add(const PeerId& id, TransportKind t = TransportKind::Udp,
                  Address remote = ep("203.0.113.9", 4000)) {
        PeerInfo info;
        info.id = id;
        info.transport = t;
        info.role = ConnRole::Outbound;
        info.dialled = remote;
        infos.push_back(info);
        return infos.back();
    }
    void drop(const PeerId& id) {
        infos.erase(std::remove_if(infos.begin(), infos.end(),
                                   [&](const PeerInfo& p) { return p.id == id; }),
                    infos.end());
    }

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 2; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const Address&) override {}
    bool send(const PeerId& to, MessageType type, ByteView b) override {
        EXPECT_EQ(type, MessageType::HolePunch);
        // Queued before the peer list is consulted, so even a send to an unlisted peer, which
        // returns false, leaves a frame. An empty wire therefore proves that the service did not
        // try to send at all.
        wire->push_back(Frame{self, to, {b.begin(), b.end()}});
        for (const PeerInfo& p : infos)
            if (p.id == to) return true;
        return false;
    }
    bool broadcast(MessageType, ByteView) override { return false; }
    std::vector<PeerId> connected_peers() const override {
        std::vector<PeerId> out;
        for (const PeerInfo& i : infos) out.push_back(i.id);
        return out;
    }
    // Returns a copy, so the service sees an edit of infos only when it asks again; no event goes
    // with such an edit.
    std::vector<PeerInfo> peers() const override { return infos; }
    void on_message(MessageType, std::function<void(const Peer&, ByteView)>) override {}
    void on_peer_connected(std::function<void(const Peer&)>) override {}
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)>) override {}
    void on_dial_failed(std::function<void(const Address&)>) override {}
    void on_peer_writable(std::function<void(const Peer&)>) override {}
    bool peer_writable(const PeerId&) const override { return true; }

  private:
    std::string protocol_ = "test";
};

// Records dials and reports each as started. No connection ever follows by itself: a test that
// wants one adds the peer to the FakeNet and calls on_peer_connected.
struct Dials : DialService {
    std::vector<Address> dialled;
    // Only the profile of the latest dial is kept.
    DialProfile profile;
    bool dial_direct(const Address& a, TransportKind kind, const DialProfile& p) override {
        EXPECT_EQ(kind, TransportKind::Udp);
        dialled.push_back(a);
        profile = p;
        return true;
    }
};

struct External : ExternalAddressService {
    std::vector<Address> endpoints;
    NatMapping mapping = NatMapping::EndpointIndependent;
    std::vector<Address> external_udp_endpoints() const override { return endpoints; }
    NatMapping udp_mapping() const override { return mapping; }
};

struct Relays : RelayService {
    std::vector<PeerId> asked;
    // The answer given to the service; the peer is noted in asked either way. A refusal is what
    // lets a test see the cooldown.
    bool accept = true;
    bool connect_via_relay(const PeerId& p) override {
        asked.push_back(p);
        return accept;
    }
};

// The session state wired to fakes in place of a running node. It keeps raw pointers to its
// neighbours here, so they are declared before it and are destroyed after it.
struct Node {
    FakeNet net;
    Dials dials;
    External ext;
    Relays relays;
    HolePunch::Sessions state;
    // Peers the service asked to have closed. The request is only recorded: the peer stays in
    // net.infos.
    std::vector<PeerId> closed;

    Node(uint8_t self, std::deque<Frame>& wire, HolePunch::Config config) : state(config) {
        net.self = id_of(self);
        net.wire = &wire;
        ext.endpoints = {Address("198.51.100." + std::to_string(self), 5000)};
        state.network = &net;
        state.dial = &dials;
        state.external = &ext;
        state.relay.store(&relays);
        state.running.store(true);
        // Captures this, and the state holds pointers to the members above, so a Node must stay
        // where it was built. Mesh keeps each one behind a unique_ptr for that reason.
        state.close_peer = [this](const Peer& p) { closed.push_back(p.id); };
    }
};

// Nodes whose frames wait on one wire until the test delivers them, one message delay each.
struct Mesh {
    // Declared before the nodes, which hold a pointer to it, so it outlives them.
    std::deque<Frame> wire;
    std::map<PeerId, std::unique_ptr<Node>> nodes;
    // The only clock: it moves when a test calls tick or adds to it, and delivering frames takes
    // no time.
    Time now = from_ms(3'600'000);

    // The reference stays valid as more nodes are added, since the map holds pointers and the node
    // itself does not move.
    Node& add(uint8_t self, HolePunch::Config config = {}) {
        auto n = std::make_unique<Node>(self, wire, config);
        Node& ref = *n;
        nodes[id_of(self)] = std::move(n);
        return ref;
    }
    Node& at(uint8_t n) { return *nodes.at(id_of(n)); }
    // Both ends list each other as UDP peers at the default address of FakeNet::add. Both nodes
    // must exist already, since at throws for an unknown id.
    void link(uint8_t a, uint8_t b) {
        at(a).net.add(id_of(b));
        at(b).net.add(id_of(a));
    }
    // Empties the wire without delivering, for tests that inspect what was sent or that play a
    // peer which never hears anything.
    std::vector<Frame> take() {
        std::vector<Frame> out(wire.begin(), wire.end());
        wire.clear();
        return out;
    }
    // Delivers every queued frame and whatever they cause, until the wire is quiet.
    void pump() {
        // The guard ends a test in which two nodes would answer each other for ever; it allows
        // 1000 deliveries.
        for (int guard = 0; guard < 1000 && !wire.empty(); ++guard) {
            // Copied and popped before delivery: the handler may queue replies on this same wire,
            // and it reads the payload through a view that must stay valid during the call.
            Frame f = wire.front();
            wire.pop_front();
            // A frame for an id without a node vanishes, as with a peer that is silent.
            auto it = nodes.find(f.to);
            if (it != nodes.end())
                it->second->state.handle(Peer{f.from, {}, nullptr}, ByteView(f.payload), now);
        }
    }
    // One jump and one service call per node, however long the step, so a step past several
    // deadlines still gives the sessions a single turn. Frames sent meanwhile stay queued until
    // pump or take.
    void tick(milliseconds step) {
        now += from_ms(step.count());
        for (auto& [id, n] : nodes) n->state.service_sessions(now);
    }
};

// The frame a target gets from a rendezvous, with the origin's id in the header. Tests use it to
// address a target without running the other two nodes.
std::vector<uint8_t> relayed(const PeerId& origin, const std::vector<uint8_t>& inner) {
    return wire::build(wire::kRelayed, origin, ByteView(inner));
}

// The order matters: A is lower than T, which decides who stays initiator when both punch at once.
constexpr uint8_t kA = 0x10, kR = 0x20, kT = 0x30;
const PeerId A = id_of(kA), R = id_of(kR), T = id_of(kT);

// A (initiator) and T (target), both connected to R.
struct Triangle : Mesh {
    // A and T are not linked to each other, so whatever passes between them has to go through R.
    // All three nodes share one config.
    explicit Triangle(HolePunch::Config c = {}) {
        add(kA, c);
        add(kR, c);
        add(kT, c);
        link(kA, kR);
        link(kT, kR);
    }
};

TEST(HolePunch, BothEndsDialEachOtherThroughTheRendezvousAndTheLoopSeesTheDirectPeer) {
    testing::LogCapture log;
    Triangle m;
    ASSERT_TRUE(m.at(kA).state.punch(T, m.now));
    m.pump();
    // A's endpoints reached T, T's reply reached A, A's SYNC reached T: both fired.
    EXPECT_EQ(m.at(kA).dials.dialled, std::vector<Address>{ep("198.51.100.48", 5000)});
    EXPECT_EQ(m.at(kT).dials.dialled, std::vector<Address>{ep("198.51.100.16", 5000)});
    const DialProfile p = m.at(kA).dials.profile;
    // The dial profile for a punch sends its SYNs at a steady pace: eight attempts, 200 ms apart
    // at the start, with no backoff.
    EXPECT_EQ(p.syn_attempts, 8u);
    EXPECT_EQ(p.initial_rto_ms, 200u);
    EXPECT_FALSE(p.syn_backoff);
    EXPECT_EQ(m.at(kA).state.session(T)->phase, Phase::Punching);
    EXPECT_EQ(m.at(kT).state.session(A)->phase, Phase::Punching);
    EXPECT_TRUE(m.at(kA).state.session(T)->initiator);
    EXPECT_FALSE(m.at(kT).state.session(A)->initiator);
    EXPECT_TRUE(log.has("Punch rendezvous started with 30303030"));
    EXPECT_TRUE(log.has("Punching to 30303030 at 1 endpoint(s)"));

    // A relayed connection leaves the session; a direct one ends it. The loop notices a direct
    // peer that replaced a relayed one without an event.
    m.at(kA).net.add(T, TransportKind::Relay);
    m.at(kA).state.on_peer_connected(Peer{T, {}, nullptr}, m.now);
    EXPECT_EQ(m.at(kA).state.active_sessions(), 1u);
    // Changed in place with no event, so only the service call inside tick can find out.
    m.at(kA).net.infos.back().transport = TransportKind::Udp;
    m.tick(milliseconds(250));
    EXPECT_EQ(m.at(kA).state.active_sessions(), 0u);
    EXPECT_TRUE(log.has("Punch to 30303030 succeeded"));
    // T's side learns it the other way, through the event. The peer is listed first because the
    // event here carries only an id and the transport stands in the list.
    m.at(kT).net.add(A);
    m.at(kT).state.on_peer_connected(Peer{A, {}, nullptr}, m.now);
    EXPECT_EQ(m.at(kT).state.active_sessions(), 0u);
    EXPECT_FALSE(m.at(kA).state.punch(T, m.now));  // now directly connected
}

TEST(HolePunch, PunchRefusesAndEscalatesAsItsCaseRequires) {
    struct Case {
        const char* what;
        std::function<void(Mesh&)> setup;
        PeerId target;
        // Whether the refusal must hand the target to the relay service. Refusals that a relay
        // would not help, such as our own id or a direct connection, must not ask for one.
        bool escalates;
    };
    const Case cases[] = {
        {"own id", [](Mesh&) {}, A, false},
        {"directly connected", [](Mesh& m) { m.at(kA).net.add(T, TransportKind::Tcp); }, T, false},
        {"endpoint-dependent mapping",
         [](Mesh& m) { m.at(kA).ext.mapping = NatMapping::EndpointDependent; }, T, true},
        {"no endpoint", [](Mesh& m) { m.at(kA).ext.endpoints.clear(); }, T, true},
        {"only the target connected",
         [](Mesh& m) {
             // R has to go first, or it would serve as the rendezvous. What is left is the target
             // itself, which can't introduce us to itself.
             m.at(kA).net.infos.clear();
             m.at(kA).net.add(T, TransportKind::Relay);
         },
         T, true},
        {"not running", [](Mesh& m) { m.at(kA).state.running.store(false); }, T, false},
    };
    for (const Case& c : cases) {
        // A fresh mesh for each case, so that relay requests and session state don't carry over
        // into the next count.
        Triangle m;
        c.setup(m);
        EXPECT_FALSE(m.at(kA).state.punch(c.target, m.now)) << c.what;
        EXPECT_EQ(m.at(kA).relays.asked.size(), c.escalates ? 1u : 0u) << c.what;
        EXPECT_EQ(m.at(kA).state.active_sessions(), 0u) << c.what;
    }
    testing::LogCapture log;
    Triangle m;
    m.at(kA).ext.mapping = NatMapping::EndpointDependent;
    EXPECT_FALSE(m.at(kA).state.punch(T, m.now));
    EXPECT_TRUE(
        log.has("Not punching to 30303030: our own mapping is per-destination "
                "(symmetric NAT)"));
    HolePunch::Config lenient;
    // With the refusal switched off, the same mapping no longer stops the punch.
    lenient.refuse_symmetric = false;
    Triangle l(lenient);
    l.at(kA).ext.mapping = NatMapping::EndpointDependent;
    EXPECT_TRUE(l.at(kA).state.punch(T, l.now));
    EXPECT_FALSE(l.at(kA).state.punch(T, l.now));  // a session exists
}

TEST(HolePunch, AdvertisesFourEndpointsThroughThreeRendezvous) {
    Mesh m;
    Node& a = m.add(kA);
    // Five candidates for three places; the ids run from 1 so that the frames below can be matched
    // by index.
    for (uint8_t p = 1; p <= 5; ++p) a.net.add(id_of(p));
    a.net.add(T, TransportKind::Relay);
    // Puts T at the front and then removes its old entry, giving T, 1, 2, 3, 4, 5. Were the target
    // not passed over, the first frame would go to T instead of peer 1.
    a.net.infos.insert(a.net.infos.begin(), a.net.infos.back());  // the target listed first
    a.net.infos.pop_back();
    for (int i = 1; i <= 6; ++i)
        a.ext.endpoints.push_back(ep(("198.51.100." + std::to_string(100 + i)).c_str(), 7000));
    ASSERT_TRUE(a.state.punch(T, m.now));
    const std::vector<Frame> sent = m.take();
    // Fatal on a mismatch, because the loop below indexes three frames.
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].to, id_of(i + 1));
        std::optional<wire::Payload> p = wire::parse(ByteView(sent[i].payload));
        ASSERT_TRUE(p);
        EXPECT_EQ(p->kind, wire::kToRendezvous);
        EXPECT_EQ(p->id, T);
        std::optional<wire::Connect> c = wire::parse_connect(p->inner);
        ASSERT_TRUE(c);
        EXPECT_FALSE(c->reply);
        // The node has seven endpoints, its own .16 and then .101 to .106; the first four in that
        // order are sent: .16, .101, .102 and .103.
        ASSERT_EQ(c->endpoints.size(), 4u);
        EXPECT_EQ(c->endpoints,
                  std::vector<Address>(a.ext.endpoints.begin(), a.ext.endpoints.begin() + 4));
    }
}

// What a target does with requests: T connected to R (at `rendezvous_at`), the request from
// origin O carries `endpoints`, then O's SYNC; the addresses T dialled.
std::vector<Address> target_dials(const std::vector<Address>& endpoints,
                                  Address rendezvous_at = ep("203.0.113.9", 4000)) {
    Mesh m;
    Node& t = m.add(kT);
    // The address in R's peer entry is what the loopback and link-local decisions are judged by.
    t.net.add(R, TransportKind::Udp, rendezvous_at);
    // No node has this id. T's reply stays on the wire and nobody needs to answer it, since the
    // SYNC is handed in directly.
    const PeerId origin = id_of(0x50);
    t.state.handle(Peer{R, {}, nullptr},
                   ByteView(relayed(origin, wire::build_connect(false, endpoints))), m.now);
    t.state.handle(Peer{R, {}, nullptr}, ByteView(relayed(origin, wire::build_sync())), m.now);
    return t.dials.dialled;
}

TEST(HolePunch, DialsOnlyUnicastEndpointsThatTheRendezvousPathJustifies) {
    const Address remote = ep("203.0.113.9", 4000), loopback = ep("127.0.0.1", 4000),
                  link_local = ep("169.254.3.4", 4000);
    struct Case {
        const char* endpoint;
        Address rendezvous;
        bool dialled;
    };
    const Case cases[] = {
        {"198.51.100.7", remote, true},
        {"192.168.1.20", remote, true},
        {"2001:db8::7", remote, true},
        {"224.0.0.1", remote, false},
        {"239.255.255.250", remote, false},
        {"255.255.255.255", remote, false},
        {"0.1.2.3", remote, false},
        {"0.0.0.0", remote, false},
        {"::", remote, false},
        {"ff02::1", remote, false},
        {"127.0.0.1", remote, false},
        {"::1", remote, false},
        {"::ffff:127.0.0.1", remote, false},
        {"127.0.0.1", loopback, true},
        {"169.254.9.9", remote, false},
        {"169.254.9.9", link_local, true},
        {"fe80::1", remote, false},
    };
    for (const Case& c : cases) {
        const std::vector<Address> got = target_dials({ep(c.endpoint, 6000)}, c.rendezvous);
        EXPECT_EQ(got.size(), c.dialled ? 1u : 0u)
            << c.endpoint << " via " << c.rendezvous.to_string();
    }
    // A rendezvous whose address is unknown (relayed, or not identified yet) justifies no loopback.
    EXPECT_TRUE(target_dials({ep("127.0.0.1", 6000)}, Address()).empty());
    // Port 0 is skipped and the rest used; at most four are dialled.
    std::vector<Address> six;
    for (int i = 1; i <= 6; ++i)
        six.push_back(ep(("198.51.100." + std::to_string(i)).c_str(), 6000));
    std::vector<Address> with_port0 = six;
    // Placed first to show that it takes up none of the four places: the result is .1 to .4, where
    // counting it would give .1 to .3. Seven endpoints still fit the eight that a CONNECT may
    // carry.
    with_port0.insert(with_port0.begin(), ep("198.51.100.99", 0));
    const std::vector<Address> got = target_dials(with_port0);
    EXPECT_EQ(got, std::vector<Address>(six.begin(), six.begin() + 4));
}

TEST(HolePunch, DropsMalformedFramesWhole) {
    const std::vector<uint8_t> one = wire::build_connect(false, {ep("198.51.100.7", 6000)});
    const PeerId origin = id_of(0x50);
    // Applies one edit to a fresh copy of a valid frame, so each case differs from an accepted
    // frame only in what it names. Offsets: 0 version, 1 kind, 2 to 33 the id, 34 inner kind, 35
    // reply flag, 36 count, 37 the first address length.
    auto with = [&](std::function<void(std::vector<uint8_t>&)> edit) {
        std::vector<uint8_t> f = relayed(origin, one);
        edit(f);
        return f;
    };
    std::vector<uint8_t> eight_v6 = relayed(
        origin, wire::build_connect(false, std::vector<Address>(8, ep("2001:db8::7", 6000))));
    // 34 bytes of header, 3 of inner kind, flag and count, then 8 endpoints of 19 bytes (length,
    // 16 address bytes, port): 34 + 3 + 152 = 189.
    ASSERT_EQ(eight_v6.size(), 189u);
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        bool accepted;
    };
    const Case cases[] = {
        {"a CONNECT", relayed(origin, one), true},
        {"8 IPv6 endpoints, 189 bytes", eight_v6, true},
        {"190 bytes", with([&](auto& f) {
             // One byte more than the largest valid frame. Extra bytes at the end are ignored in a
             // shorter frame, so it is the total length that gets this one dropped.
             f = eight_v6;
             f.push_back(0);
         }),
         false},
        {"34 bytes", with([](auto& f) { f.resize(34); }), false},
        {"33 bytes", with([](auto& f) { f.resize(33); }), false},
        {"version 2", with([](auto& f) { f[0] = 2; }), false},
        {"kind 2", with([](auto& f) { f[1] = 2; }), false},
        {"reply flag 2", with([](auto& f) { f[35] = 2; }), false},
        {"count 9", with([](auto& f) { f[36] = 9; }), false},
        {"count beyond the bytes", with([](auto& f) { f[36] = 2; }), false},
        {"address length 5", with([](auto& f) { f[37] = 5; }), false},
        {"cut short", with([](auto& f) { f.pop_back(); }), false},
        {"trailing bytes ignored", with([](auto& f) { f.push_back(7); }), true},
        {"inner kind 2", with([](auto& f) { f[34] = 2; }), false},
        {"from itself", relayed(T, one), false},
    };
    for (const Case& c : cases) {
        Mesh m;
        Node& t = m.add(kT);
        t.net.add(R);
        t.state.handle(Peer{R, {}, nullptr}, ByteView(c.frame), m.now);
        // Dropped whole means that neither trace is left: no session here and no reply on the next
        // line.
        EXPECT_EQ(t.state.active_sessions(), c.accepted ? 1u : 0u) << c.what;
        EXPECT_EQ(m.take().size(), c.accepted ? 1u : 0u) << c.what;  // the reply
    }
}

TEST(HolePunch, RendezvousForwardsTwelvePerSenderPerSecond) {
    testing::LogCapture log;
    Triangle m;
    Node& r = m.at(kR);
    const std::vector<uint8_t> request =
        wire::build(wire::kToRendezvous, T, ByteView(wire::build_sync()));
    // Thirteen in the same instant, one more than the window allows.
    for (int i = 0; i < 13; ++i) r.state.handle(Peer{A, {}, nullptr}, ByteView(request), m.now);
    std::vector<Frame> out = m.take();
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(out[0].to, T);
    std::optional<wire::Payload> p = wire::parse(ByteView(out[0].payload));
    ASSERT_TRUE(p);
    // The rendezvous rewrites the header: the kind changes, and the id, which named the target on
    // the way in, now names the sender. That is how the target learns who is asking.
    EXPECT_EQ(p->kind, wire::kRelayed);
    EXPECT_EQ(p->id, A);
    EXPECT_EQ(log.count("Dropping relay from 10101010: over budget"), 1u);
    // Another sender has its own budget; the next window opens a second later.
    r.state.handle(Peer{T, {}, nullptr},
                   ByteView(wire::build(wire::kToRendezvous, A, ByteView(wire::build_sync()))),
                   m.now);
    m.now += from_ms(1000);
    r.state.handle(Peer{A, {}, nullptr}, ByteView(request), m.now);
    // One frame from T, sent while A's budget was spent, and one from A in its new window.
    EXPECT_EQ(m.take().size(), 2u);
    // Not forwarded: to itself, back to the sender, to a stranger, or when not a rendezvous.
    for (const PeerId& target : {R, A, id_of(0x77)})
        r.state.handle(
            Peer{A, {}, nullptr},
            ByteView(wire::build(wire::kToRendezvous, target, ByteView(wire::build_sync()))),
            m.now);
    // The budget is not the cause: A has used only 4 of its 12 in this window. The stranger's
    // frame would show on the wire too, since FakeNet queues before it looks for the peer.
    EXPECT_TRUE(m.take().empty());
    HolePunch::Config quiet;
    quiet.act_as_rendezvous = false;
    Triangle q(quiet);
    q.at(kR).state.handle(Peer{A, {}, nullptr}, ByteView(request), q.now);
    EXPECT_TRUE(q.take().empty());
}

TEST(HolePunch, SessionTableHoldsThirtyTwoInBothRolesAndAQuarterPerRendezvous) {
    // Initiator: 32 punches through a rendezvous, the 33rd refused.
    Mesh m;
    Node& a = m.add(kA);
    a.net.add(R);
    // Nobody answers and the clock stands still, so no session ends while the table fills.
    for (int i = 0; i < 32; ++i) EXPECT_TRUE(a.state.punch(id_of(0x80 + i), m.now)) << i;
    EXPECT_FALSE(a.state.punch(id_of(0x80 + 32), m.now));
    EXPECT_EQ(a.state.active_sessions(), 32u);

    // Responder: one rendezvous fills at most 8; four rendezvous fill 32; the 33rd is refused.
    Mesh t;
    Node& n = t.add(kT);
    const std::vector<uint8_t> request = wire::build_connect(false, {ep("198.51.100.7", 6000)});
    // Each call is a first request from a new origin, so what refuses it is a bound on sessions
    // and not the budget of one origin.
    auto ask = [&](uint8_t via, uint8_t origin) {
        n.state.handle(Peer{id_of(via), {}, nullptr}, ByteView(relayed(id_of(origin), request)),
                       t.now);
    };
    for (uint8_t via = 1; via <= 5; ++via) n.net.add(id_of(via));
    // Ten origins, 0x80 to 0x89, through one rendezvous; two of them find its quarter full.
    for (int i = 0; i < 10; ++i) ask(1, 0x80 + i);
    EXPECT_EQ(n.state.active_sessions(), 8u);
    for (uint8_t via = 2; via <= 4; ++via)
        for (int i = 0; i < 8; ++i) ask(via, 0x80 + 8 * via + i);
    EXPECT_EQ(n.state.active_sessions(), 32u);
    // Rendezvous 5 holds no session yet, so its own quarter is free and it is the full table that
    // refuses.
    ask(5, 0xf0);
    EXPECT_EQ(n.state.active_sessions(), 32u);
    EXPECT_FALSE(n.state.session(id_of(0xf0)));
}

TEST(HolePunch, OneOriginGetsTheRequestBudget) {
    Mesh t;
    Node& n = t.add(kT);
    n.net.add(R);
    const PeerId origin = id_of(0x50);
    const std::vector<uint8_t> request =
        relayed(origin, wire::build_connect(false, {ep("198.51.100.7", 6000)}));
    const std::vector<uint8_t> sync = relayed(origin, wire::build_sync());
    // Each request is paired with a SYNC so that an accepted one shows as a dial. All twenty pairs
    // arrive in the same instant, within one budget window.
    for (int i = 0; i < 20; ++i) {
        n.state.handle(Peer{R, {}, nullptr}, ByteView(request), t.now);
        n.state.handle(Peer{R, {}, nullptr}, ByteView(sync), t.now);
    }
    // One endpoint per request, so dials count the pairs that got through: 12 of 20.
    EXPECT_EQ(n.dials.dialled.size(), 12u);
}

TEST(HolePunch, MutualPunchLeavesTheLowerIdAsTheOnlyInitiator) {
    Triangle m;
    ASSERT_TRUE(m.at(kA).state.punch(T, m.now));
    // Called before anything is delivered, so the two requests cross on the wire and each side
    // already has a session as initiator when the other's arrives.
    ASSERT_TRUE(m.at(kT).state.punch(A, m.now));
    m.pump();
    ASSERT_TRUE(m.at(kA).state.session(T));
    ASSERT_TRUE(m.at(kT).state.session(A));
    EXPECT_TRUE(m.at(kA).state.session(T)->initiator);
    EXPECT_FALSE(m.at(kT).state.session(A)->initiator);
    // One dial on each side: the crossed requests merge into a single punch rather than two.
    EXPECT_EQ(m.at(kA).dials.dialled.size(), 1u);
    EXPECT_EQ(m.at(kT).dials.dialled.size(), 1u);
}

TEST(HolePunch, SilentTargetGetsThreeRoundsThenCooldownAndTheRelay) {
    testing::LogCapture log;
    HolePunch::Config c;
    c.attempt_timeout_ms = 600;  // a tenth of the real times
    c.cooldown_ms = 6000;
    // Neither R nor T has a node here; R is only an entry in A's peer list, and take discards what
    // A sends.
    Mesh m;
    Node& a = m.add(kA, c);
    a.net.add(R);
    const Time start = m.now;
    ASSERT_TRUE(a.state.punch(T, m.now));
    std::vector<long> connects_at;  // ms after punch
    long gave_up_at = -1;
    // Up to 2500 ms in steps of 25, well past the 1800 ms that three rounds need, so a session
    // that never ends fails the checks below instead of hanging.
    for (int step = 0; step <= 100 && gave_up_at < 0; ++step) {
        for (const Frame& f : m.take()) {
            (void)f;
            // One rendezvous means one frame per round, so the list holds the start of each round.
            // Frames are taken before the clock moves, which puts the first at 0.
            connects_at.push_back(to_ms(m.now - start));
        }
        if (step > 0 && a.state.active_sessions() == 0)
            gave_up_at = to_ms(m.now - start);
        else
            m.tick(milliseconds(25));
    }
    EXPECT_EQ(connects_at, (std::vector<long>{0, 600, 1200}));
    EXPECT_GE(gave_up_at, 1800);
    // The third round runs out at 1800 ms; one step of 25 ms is allowed for noticing it.
    EXPECT_LE(gave_up_at, 1825);
    EXPECT_TRUE(log.has("Giving up on 30303030 for now"));
    ASSERT_EQ(a.relays.asked, std::vector<PeerId>{T});
    // The relay took the peer over: no cooldown. Refused by it, the cooldown holds.
    EXPECT_FALSE(a.state.in_cooldown(T, m.now));
    EXPECT_TRUE(log.has("Punching to 30303030 is not going to work; looking for a relay instead"));
    a.relays.accept = false;
    ASSERT_TRUE(a.state.punch(T, m.now));
    // Each step outlasts the 600 ms of a round: the first two start rounds two and three, and the
    // last gives up.
    for (int round = 0; round < 3; ++round) m.tick(milliseconds(700));
    EXPECT_EQ(a.state.active_sessions(), 0u);
    EXPECT_TRUE(a.state.in_cooldown(T, m.now));
    EXPECT_FALSE(a.state.punch(T, m.now));
    // Exactly the cooldown, counted from the step that gave up, so the punch is allowed again as
    // soon as it has run out.
    m.tick(milliseconds(6000));
    EXPECT_TRUE(a.state.punch(T, m.now));
}

TEST(HolePunch, ClosesAPunchedConnectionThatAnotherPeerAnswers) {
    Triangle m;
    ASSERT_TRUE(m.at(kA).state.punch(T, m.now));
    m.pump();
    const Address punched = ep("198.51.100.48", 5000);
    ASSERT_EQ(m.at(kA).dials.dialled, std::vector<Address>{punched});
    const PeerId impostor = id_of(0x66);
    // The list entry carries the endpoint that A dialled, with an id other than T's. It has to be
    // there before the event, which names only the peer.
    m.at(kA).net.add(impostor, TransportKind::Udp, punched);
    m.at(kA).state.on_peer_connected(Peer{impostor, {}, nullptr}, m.now);
    EXPECT_EQ(m.at(kA).closed, std::vector<PeerId>{impostor});
    // The session for T survives the wrong answer, so the right peer can still complete the punch.
    EXPECT_EQ(m.at(kA).state.active_sessions(), 1u);
    // The right peer at that endpoint stays.
    m.at(kA).net.add(T, TransportKind::Udp, punched);
    m.at(kA).state.on_peer_connected(Peer{T, {}, nullptr}, m.now);
    // Still only the impostor: T came in at the same endpoint and was not closed.
    EXPECT_EQ(m.at(kA).closed.size(), 1u);
    EXPECT_EQ(m.at(kA).state.active_sessions(), 0u);
}

}  // namespace
}  // namespace libvell
