// vell-test-labels: unit threaded
// Relayed connections between real nodes on loopback: A and T each connected to R only. A reaches
// T through R and both see a relay peer; messages and a 10 MiB stream cross it intact; a relay
// that does not offer relaying or a target that refuses is passed over; cutting A's connection to
// R resets the relayed one at both ends; an opener that ignores its credit loses its own circuit
// and nothing else; and a relay that splices A's circuit to another node is caught by the
// identity check.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "p2p/base/byte_order.h"
#include "p2p/node/node.h"
#include "p2p/relay/relay.h"
#include "p2p/relay/relay_wire.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

using test_support::wait_until;
using testing::LogCapture;
namespace wire = relay_wire;

NodeConfig loopback() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.preferred_transport = 0;
    return c;
}

// A node with a relay service and a record of its peer events.
struct Member {
    Node node{loopback()};
    Relay* relay = nullptr;
    std::mutex mutex;
    std::vector<std::pair<PeerId, CloseReason>> gone;
    std::vector<std::string> chat;
    vell_sha256_ctx hash{};
    std::atomic<size_t> bulk_bytes{0};
    std::mutex hold_mutex;
    std::condition_variable hold_released;
    bool holding = true;
    std::atomic<bool> held{false};

    explicit Member(Relay::Config config = {}, bool with_relay = true) {
        if (with_relay) relay = node.add_subsystem(std::make_unique<Relay>(config));
        node.on_peer_disconnected([this](const PeerId& id, CloseReason r) {
            std::lock_guard lock(mutex);
            gone.emplace_back(id, r);
        });
        node.router().on_channel("chat", [this](const Peer&, ByteView b) {
            std::lock_guard lock(mutex);
            chat.emplace_back(reinterpret_cast<const char*>(b.data), b.size);
        });
        // Holds this node's reactor, as a node too busy to read would, until let go.
        node.router().on_channel("hold", [this](const Peer&, ByteView) {
            std::unique_lock lock(hold_mutex);
            held = true;
            hold_released.wait_for(lock, std::chrono::seconds(60), [this] { return !holding; });
            held = false;
        });
        vell_sha256_reset(&hash);
        node.router().on_channel("bulk", [this](const Peer&, ByteView b) {
            vell_sha256_update(&hash, b.data, b.size);
            bulk_bytes += b.size;
        });
        EXPECT_TRUE(node.start());
    }
    // The node goes last but its handlers write to the members above: stop it first.
    ~Member() {
        let_go();
        node.stop();
    }
    void let_go() {
        std::lock_guard lock(hold_mutex);
        holding = false;
        hold_released.notify_all();
    }
    const PeerId& id() const { return node.local_id(); }
    void dial(Member& other) { node.connect("127.0.0.1", other.node.listen_port()); }
    std::optional<TransportKind> transport_of(const PeerId& peer) {
        std::optional<PeerInfo> info = node.peer_table().info(peer);
        return info ? std::optional<TransportKind>(info->transport) : std::nullopt;
    }
    bool connected_to(const PeerId& peer, TransportKind t) { return transport_of(peer) == t; }
    std::optional<CloseReason> reason_for(const PeerId& peer) {
        std::lock_guard lock(mutex);
        for (auto& [id, r] : gone)
            if (id == peer) return r;
        return std::nullopt;
    }
    size_t chat_count() {
        std::lock_guard lock(mutex);
        return chat.size();
    }
};

Relay::Config offering() {
    Relay::Config c;
    c.offer_relay = true;
    return c;
}

void join(Member& a, Member& b) {
    a.dial(b);
    ASSERT_TRUE(wait_until([&] {
        return a.connected_to(b.id(), TransportKind::Tcp) &&
               b.connected_to(a.id(), TransportKind::Tcp);
    }));
}

bool send_text(Node& from, const PeerId& to, const std::string& text) {
    return from.send(to, "chat", ByteView(text));
}

TEST(RelayNodes, PeersMeetThroughARelayAndAStreamCrossesIntact) {
    Member a, r(offering()), t;
    join(a, r);
    join(t, r);
    ASSERT_TRUE(a.relay->connect_via_relay(t.id()));
    ASSERT_TRUE(wait_until([&] {
        return a.connected_to(t.id(), TransportKind::Relay) &&
               t.connected_to(a.id(), TransportKind::Relay);
    }));
    EXPECT_EQ(r.relay->carried_circuits(), 1u);
    EXPECT_EQ(a.relay->attempts(), 0u);

    send_text(a.node, t.id(), "to t");
    send_text(t.node, a.id(), "to a");
    ASSERT_TRUE(wait_until([&] { return t.chat_count() == 1 && a.chat_count() == 1; }));
    EXPECT_EQ(t.chat[0], "to t");
    EXPECT_EQ(a.chat[0], "to a");

    // 10 MiB of random bytes in 60 KiB messages, with the node's back-pressure.
    const size_t kTotal = 10 << 20, kChunk = 60 << 10;
    std::vector<uint8_t> data(kTotal);
    std::mt19937 rng(7);
    for (auto& b : data) b = uint8_t(rng());
    for (size_t off = 0; off < kTotal; off += kChunk) {
        const size_t n = std::min(kChunk, kTotal - off);
        ASSERT_TRUE(wait_until([&] { return a.node.peer_writable(t.id()); }));
        (void)a.node.send(t.id(), "bulk", ByteView(data.data() + off, n));
    }
    ASSERT_TRUE(
        wait_until([&] { return t.bulk_bytes.load() == kTotal; }, std::chrono::seconds(60)));
    uint8_t got[32], want[32];
    vell_sha256_finish(&t.hash, got);
    SHA256(data.data(), data.size(), want);
    EXPECT_EQ(0, memcmp(got, want, 32));
    EXPECT_GE(r.relay->carried_bytes(), kTotal);

    // Cutting A's connection to R resets the relayed connection at both ends.
    a.node.peer(r.id())->disconnect();
    ASSERT_TRUE(wait_until([&] { return a.reason_for(t.id()) && t.reason_for(a.id()); }));
    EXPECT_EQ(*a.reason_for(t.id()), CloseReason::PeerReset);
    EXPECT_EQ(*t.reason_for(a.id()), CloseReason::PeerReset);
    ASSERT_TRUE(wait_until([&] {
        return r.relay->carried_circuits() == 0 && a.relay->circuits() == 0 &&
               t.relay->circuits() == 0;
    }));
}

TEST(RelayNodes, PassesOverARelayThatDoesNotOfferAndStopsAtARefusingTarget) {
    // The attempt that must succeed has the full 8 s a busy machine may need; the one that must
    // run out comes from a node of its own with a short deadline.
    Relay::Config quick;
    quick.attempt_timeout_ms = 1500;
    Member a, r1, r2(offering()), t;
    join(a, r1);
    join(a, r2);
    join(t, r1);
    join(t, r2);
    ASSERT_TRUE(a.relay->connect_via_relay(t.id()));
    ASSERT_TRUE(wait_until([&] { return a.connected_to(t.id(), TransportKind::Relay); }));
    EXPECT_EQ(r2.relay->carried_circuits(), 1u);
    EXPECT_EQ(r1.relay->carried_circuits(), 0u);

    // A target that refuses circuits: the refusal comes back, and the attempt ends at its
    // deadline with a cooldown.
    Relay::Config refusing;
    refusing.accept_circuits = false;
    Member t2(refusing), b(quick);
    join(t2, r2);
    join(b, r2);
    LogCapture log;
    ASSERT_TRUE(b.relay->connect_via_relay(t2.id()));
    ASSERT_TRUE(wait_until([&] { return b.relay->attempts() == 0; }));
    const std::string text = log.text();
    EXPECT_NE(text.find("Circuit through " + r2.id().short_hex() + " refused: the target refused"),
              std::string::npos);
    EXPECT_NE(text.find("No relay found for " + t2.id().short_hex()), std::string::npos);
    EXPECT_FALSE(b.transport_of(t2.id()).has_value());
    EXPECT_FALSE(b.relay->connect_via_relay(t2.id()));  // cooling down
    EXPECT_EQ(b.relay->circuits(), 0u);
    EXPECT_EQ(a.relay->circuits(), 1u);  // the one to t
}

// An opener that speaks the relay frames itself and sends data whatever credit it was granted.
struct CreditIgnoringOpener {
    Node node{loopback()};
    std::atomic<bool> accepted{false};
    std::atomic<bool> closed{false};
    static constexpr uint32_t kId = 2;

    CreditIgnoringOpener() {
        node.on_message(MessageType::Relay, [this](const Peer&, ByteView payload) {
            std::optional<wire::Frame> f = wire::parse(payload);
            if (!f || f->id != kId) return;
            if (f->kind == wire::Accept) accepted = true;
            if (f->kind == wire::Close || f->kind == wire::Deny) closed = true;
        });
        EXPECT_TRUE(node.start());
    }
    ~CreditIgnoringOpener() { node.stop(); }
    bool send(const PeerId& relay, uint8_t kind, ByteView body) {
        std::vector<uint8_t> frame = wire::build(kind, kId, body);
        return node.send(relay, MessageType::Relay, ByteView(frame));
    }
};

// A target too busy to read, one opener flooding it regardless of credit and another behaving:
// the relay ends the flooding circuit alone, before its queue to the target grows anywhere near
// the slow-consumer limit, so the target's connection and the other circuit live on.
TEST(RelayNodes, AnOpenerIgnoringCreditLosesOnlyItsOwnCircuit) {
    Member r(offering()), t, b;
    CreditIgnoringOpener a;
    join(b, r);
    join(t, r);
    a.node.connect("127.0.0.1", r.node.listen_port());
    ASSERT_TRUE(wait_until([&] { return r.connected_to(a.node.local_id(), TransportKind::Tcp); }));
    ASSERT_TRUE(b.relay->connect_via_relay(t.id()));
    ASSERT_TRUE(wait_until([&] { return b.connected_to(t.id(), TransportKind::Relay); }));

    std::vector<uint8_t> open(t.id().bytes.begin(), t.id().bytes.end());
    append_u32_be(open, 262144);
    ASSERT_TRUE(wait_until([&] { return a.node.peer_writable(r.id()); }));
    a.send(r.id(), wire::Open, ByteView(open));
    ASSERT_TRUE(wait_until([&] { return a.accepted.load(); }));
    EXPECT_EQ(r.relay->carried_circuits(), 2u);

    LogCapture log;
    (void)r.node.send(t.id(), "hold", ByteView(std::string("now")));
    ASSERT_TRUE(wait_until([&] { return t.held.load(); }));
    // Up to 32 MiB, four times the relay's queue limit towards one peer.
    const std::vector<uint8_t> chunk(16384, 0x5a);
    size_t sent = 0;
    while (!a.closed && sent < (32u << 20)) {
        ASSERT_TRUE(wait_until([&] { return a.closed || a.node.peer_writable(r.id()); }));
        a.send(r.id(), wire::Data, ByteView(chunk));
        sent += chunk.size();
    }
    ASSERT_TRUE(wait_until([&] { return a.closed.load(); }, std::chrono::seconds(60)));
    // What the relay forwarded: the target's window of A's data and the other circuit's few
    // handshake bytes; how much more A pushed before the close reached it is up to the machine.
    EXPECT_LT(r.relay->carried_bytes(), 1u << 20);
    ASSERT_TRUE(wait_until([&] { return r.relay->carried_circuits() == 1u; }));
    EXPECT_TRUE(log.has("Circuit from " + a.node.local_id().short_hex() + " to " +
                        t.id().short_hex() + " overran its credit (16384 B with 0 B granted)"))
        << log.text();

    t.let_go();
    send_text(b.node, t.id(), "still here");
    ASSERT_TRUE(wait_until([&] { return t.chat_count() == 1; }));
    EXPECT_EQ(t.chat[0], "still here");
    EXPECT_TRUE(r.connected_to(t.id(), TransportKind::Tcp));
    EXPECT_FALSE(r.reason_for(t.id()).has_value());
    EXPECT_FALSE(t.reason_for(r.id()).has_value());
    EXPECT_TRUE(b.connected_to(t.id(), TransportKind::Relay));
}

// A relay built here that hands A's circuit for T to M instead, translating ids both ways.
struct SplicingRelay {
    Node node{loopback()};
    PeerId substitute;
    std::mutex mutex;
    std::map<std::pair<PeerId, uint32_t>, std::pair<PeerId, uint32_t>> route;

    SplicingRelay() {
        node.on_message(MessageType::Relay, [this](const Peer& peer, ByteView payload) {
            std::optional<wire::Frame> f = wire::parse(payload);
            if (!f) return;
            std::lock_guard lock(mutex);
            if (f->kind == wire::Probe) {
                send(peer.id, wire::ProbeOk, 0, f->body);
                return;
            }
            if (f->kind == wire::Open && f->body.size >= 36) {
                std::vector<uint8_t> body(peer.id.bytes.begin(), peer.id.bytes.end());
                body.insert(body.end(), f->body.data + 32, f->body.data + 36);
                const uint32_t out_id = 1001;
                route[{peer.id, f->id}] = {substitute, out_id};
                route[{substitute, out_id}] = {peer.id, f->id};
                send(substitute, wire::Incoming, out_id, ByteView(body));
                return;
            }
            auto it = route.find({peer.id, f->id});
            if (it != route.end()) send(it->second.first, f->kind, it->second.second, f->body);
        });
        EXPECT_TRUE(node.start());
    }
    ~SplicingRelay() { node.stop(); }
    void send(const PeerId& to, uint8_t kind, uint32_t id, ByteView body) {
        std::vector<uint8_t> frame = wire::build(kind, id, body);
        (void)node.send(to, MessageType::Relay, ByteView(frame));
    }
};

TEST(RelayNodes, ASplicedCircuitIsClosedOnTheIdentityCheck) {
    Member a, t, m;
    SplicingRelay r;
    r.substitute = m.id();
    a.node.connect("127.0.0.1", r.node.listen_port());
    t.node.connect("127.0.0.1", r.node.listen_port());
    m.node.connect("127.0.0.1", r.node.listen_port());
    ASSERT_TRUE(wait_until([&] { return r.node.peer_count() == 3 && a.node.peer_count() == 1; }));
    LogCapture log;
    ASSERT_TRUE(a.relay->connect_via_relay(t.id()));
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(r.mutex);
        return !r.route.empty();
    }));
    // A checks who answered, refuses M, and both ends let go of the circuit.
    ASSERT_TRUE(wait_until([&] { return a.relay->circuits() == 0 && m.relay->circuits() == 0; }));
    const std::string text = log.text();
    EXPECT_NE(text.find("Relayed connection to " + t.id().short_hex() + " was answered by " +
                        m.id().short_hex()),
              std::string::npos);
    EXPECT_FALSE(a.transport_of(m.id()).has_value());
    EXPECT_FALSE(a.transport_of(t.id()).has_value());
}

}  // namespace
}  // namespace libvell
