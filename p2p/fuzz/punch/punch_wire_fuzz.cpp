// Hole-punch frames come from any connected neighbour. The input is a sequence of frames, each a
// sender byte (one of three neighbours, one of them on loopback) and a length byte: a CONNECT that
// decodes must encode back to the bytes it was read from, and every frame is fed to a punch
// service that is a rendezvous and a target. The service may send only frames that decode, dial
// only endpoints it may use, and keep its table within bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/punch/hole_punch.h"
#include "p2p/punch/punch_wire.h"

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

    const PeerId& local_id() const override { return self; }
    uint16_t listen_port() const override { return 0; }
    uint8_t transports() const override { return 2; }
    const std::string& protocol() const override { return protocol_; }
    void connect(const Address&) override {}
    bool send(const PeerId&, MessageType, ByteView b) override {
        if (!punch_wire::parse(b)) std::abort();
        return true;
    }
    bool broadcast(MessageType, ByteView) override { return false; }
    std::vector<PeerId> connected_peers() const override {
        std::vector<PeerId> out;
        for (const PeerInfo& i : infos) out.push_back(i.id);
        return out;
    }
    std::vector<PeerInfo> peers() const override { return infos; }
    void on_message(MessageType, std::function<void(const Peer&, ByteView)>) override {}
    void on_peer_connected(std::function<void(const Peer&)>) override {}
    void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)>) override {}
    void on_dial_failed(std::function<void(const Address&)>) override {}
    void on_peer_writable(std::function<void(const Peer&)>) override {}
    bool peer_writable(const PeerId&) const override { return true; }

  private:
    std::string protocol_ = "fuzz";
};

struct CheckedDials : DialService {
    bool dial_direct(const Address& a, TransportKind, const DialProfile&) override {
        // Usable through one of the neighbours at least: never multicast, broadcast or zero.
        for (const char* via : {"203.0.113.9", "127.0.0.1", "169.254.1.1"})
            if (punch_endpoint_usable(a, IpAddress::parse(via).value())) return true;
        std::abort();
    }
};

struct External : ExternalAddressService {
    std::vector<Address> external_udp_endpoints() const override {
        return {Address("198.51.100.7", 5000)};
    }
    NatMapping udp_mapping() const override { return NatMapping::EndpointIndependent; }
};

void check_connect_round_trip(ByteView inner) {
    std::optional<punch_wire::Connect> c = punch_wire::parse_connect(inner);
    if (!c) return;
    const std::vector<uint8_t> again = punch_wire::build_connect(c->reply, c->endpoints);
    if (again.size() > inner.size || std::memcmp(again.data(), inner.data, again.size()) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QuietNet net;
    const char* hosts[] = {"203.0.113.9", "127.0.0.1", "169.254.1.1"};
    for (uint8_t i = 0; i < 3; ++i) {
        PeerInfo info;
        info.id = id_of(0x30 + i);
        info.transport = TransportKind::Udp;
        info.role = ConnRole::Outbound;
        info.dialled = Address(hosts[i], 4000);
        net.infos.push_back(info);
    }
    CheckedDials dials;
    External external;
    HolePunch::Config config;
    config.max_sessions = 4;
    HolePunch::Sessions state(config);
    state.network = &net;
    state.dial = &dials;
    state.external = &external;
    state.running.store(true);
    HolePunch::Sessions::Time now{};
    size_t at = 0;
    while (size - at >= 2) {
        const PeerId sender = id_of(0x30 + data[at] % 3);
        const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
        const ByteView frame(data + at + 2, len);
        at += 2 + len;
        if (std::optional<punch_wire::Payload> p = punch_wire::parse(frame))
            check_connect_round_trip(p->inner);
        now += from_ms(100);
        state.handle(Peer{sender, {}, nullptr}, frame, now);
        if (state.active_sessions() > config.max_sessions) std::abort();
    }
    state.service_sessions(now + from_seconds(30));
    return 0;
}
