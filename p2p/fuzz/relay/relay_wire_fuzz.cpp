// Relay frames come from any connected neighbour. The input is a sequence of frames, each a
// sender byte (one of four neighbours) and a u16 length: every decoded frame must encode back to
// the same bytes, and the whole sequence is fed to a relay service that offers relaying and
// accepts circuits, with one neighbour reached only through a relay. Nothing may read past a
// frame, and the counters must stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "p2p/relay/relay.h"
#include "p2p/relay/relay_wire.h"

using namespace libvell;

namespace {

PeerId id_of(uint8_t n) {
    PeerId id;
    id.bytes.fill(n);
    return id;
}

class QuietNet : public PeerNetwork {
  public:
    PeerId self = id_of(0x20);
    std::vector<PeerInfo> infos;
    std::function<void(const Peer&, ByteView)> handler;
    std::vector<std::function<void(const PeerId&, CloseReason)>> gone;

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 0; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const Address&) override {}
    bool send(const PeerId&, MessageType, ByteView b) override {
        if (!relay_wire::parse(b)) std::abort();  // everything the service sends must decode
        return true;
    }
    bool broadcast(MessageType, ByteView) override { return false; }
    std::vector<PeerId> connected_peers() const override { return {}; }
    std::vector<PeerInfo> peers() const override { return infos; }
    void on_message(MessageType, std::function<void(const Peer&, ByteView)> h) override {
        handler = std::move(h);
    }
    void on_peer_connected(std::function<void(const Peer&)>) override {}
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)> h) override {
        gone.push_back(std::move(h));
    }
    void on_dial_failed(std::function<void(const Address&)>) override {}
    void on_peer_writable(std::function<void(const Peer&)>) override {}
    bool peer_writable(const PeerId&) const override { return true; }

  private:
    std::string protocol_ = "fuzz";
};

class KeepLinks : public CircuitService {
  public:
    std::vector<std::unique_ptr<Link>> links;
    std::optional<PeerRoute> adopt_circuit(const PeerId&, std::unique_ptr<Link> link, ConnRole,
                                           bool) override {
        links.push_back(std::move(link));
        return PeerRoute{0, links.size()};
    }
    void wake_circuit(PeerRoute, unsigned) override {}
    void close_circuit(PeerRoute, CloseReason) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuietNet net;
    const PeerId neighbours[4] = {id_of(0x10), id_of(0x30), id_of(0x40), id_of(0x50)};
    for (int i = 0; i < 4; ++i) {
        PeerInfo info;
        info.id = neighbours[i];
        info.transport = i == 3 ? TransportKind::Relay : TransportKind::Tcp;
        net.infos.push_back(info);
    }
    KeepLinks circuits;
    EventBus bus;
    ServiceRegistry registry;
    registry.provide<CircuitService>(&circuits);
    Relay::Config config;
    config.offer_relay = true;
    config.max_carried_circuits = 4;
    config.max_accepted_circuits = 3;
    config.carried_byte_cap = 100000;
    config.tick_ms = 3600000;
    auto relay = std::make_unique<Relay>(config);
    NodeContext ctx{&net, &bus, &registry};
    relay->attach(ctx);
    relay->state().running.store(true);  // running, without the maintenance thread
    relay->connect_via_relay(id_of(0x60));

    size_t pos = 0;
    while (pos + 3 <= size) {
        const uint8_t who = data[pos] & 3;
        const bool leave = (data[pos] & 0x80) != 0;
        const size_t len =
            std::min<size_t>((size_t(data[pos + 1]) << 8) | data[pos + 2], size - pos - 3);
        pos += 3;
        // A private copy of exactly the frame, so a read past it is caught by the sanitizer.
        std::vector<uint8_t> frame(data + pos, data + pos + len);
        pos += len;
        if (std::optional<relay_wire::Frame> f = relay_wire::parse(ByteView(frame))) {
            const std::vector<uint8_t> again = relay_wire::build(f->kind, f->id, f->body);
            if (again != frame) std::abort();
        }
        net.handler(Peer{neighbours[who], {}, nullptr}, ByteView(frame));
        if (leave)
            for (auto& h : net.gone) h(neighbours[who], CloseReason::PeerReset);
        relay->state().tick();
        if (relay->carried_circuits() > config.max_carried_circuits) std::abort();
        if (relay->circuits() > config.max_accepted_circuits + config.max_dialled_circuits)
            std::abort();
    }
    relay->stop();
    circuits.links.clear();
    return 0;
}
