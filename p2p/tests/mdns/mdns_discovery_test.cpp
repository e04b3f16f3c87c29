// vell-test-labels: unit
#include "p2p/mdns/mdns_discovery.h"

#include <gtest/gtest.h>

#include "p2p/tests/node/recording_network.h"

namespace libvell {
namespace {

using testing::RecordingNetwork;

MdnsService service(const std::string& name, const char* ip, uint16_t port) {
    MdnsService s;
    s.service_name = name;
    s.ip_address = ip;
    s.port = port;
    return s;
}

struct Attached {
    RecordingNetwork net;
    EventBus events;
    ServiceRegistry services;
    NodeContext context{&net, &events, &services};
    MdnsDiscovery discovery;
    explicit Attached(MdnsDiscovery::Config config = {}) : discovery(std::move(config)) {
        net.self.bytes.fill(0);
        net.self.bytes[0] = 0x1a;
        net.self.bytes[1] = 0x2b;
        net.self.bytes[2] = 0x3c;
        net.self.bytes[3] = 0x4d;
        discovery.attach(context);
    }
};

TEST(MdnsDiscovery, DialsEachNewAddressOnce) {
    Attached a;
    EXPECT_EQ(a.discovery.announced_name(), "vell-1a2b3c4d");
    a.discovery.on_service(service("vell-1a2b3c4d._libvell._tcp.local", "10.0.0.2", 4000), true);
    a.discovery.on_service(service("peer._libvell._tcp.local", "10.0.0.2", 0), true);
    a.discovery.on_service(service("peer._libvell._tcp.local", "", 4000), true);
    a.discovery.on_service(service("peer._libvell._tcp.local", "10.0.0.2", 4000), true);
    a.discovery.on_service(service("peer._libvell._tcp.local", "10.0.0.2", 4000), false);
    a.discovery.on_service(service("other._libvell._tcp.local", "10.0.0.2", 4000), true);
    a.discovery.on_service(service("peer._libvell._tcp.local", "10.0.0.2", 4001), false);
    EXPECT_EQ(a.net.take_dials(),
              (std::vector<Address>{Address("10.0.0.2", 4000), Address("10.0.0.2", 4001)}));
}

TEST(MdnsDiscovery, OwnAnnouncementIsRecognisedByItsLabelOnTheWire) {
    Attached a(MdnsDiscovery::Config{"studio one.local", ""});
    // Announced as studio-one-local: that is what comes back.
    a.discovery.on_service(service("studio-one-local._libvell._tcp.local", "10.0.0.9", 4000), true);
    EXPECT_TRUE(a.net.take_dials().empty());
}

// Answers from the LAN cause a bounded number of dials: per response (one instant of the
// client's clock), per minute, and each address at most once an hour; an address at which a peer
// is connected is not dialled at all.
TEST(MdnsDiscovery, DialsAreBoundedPerResponsePerMinuteAndRememberedForAnHour) {
    const auto seconds = [](int64_t n) { return from_ms(n * 1000); };
    const auto minutes = [&seconds](int64_t n) { return seconds(n * 60); };
    Attached a;
    const Nanos t0 = monotonic_ns();
    uint16_t next_port = 20000;
    // One response listing `n` instances on distinct ports, as the client reports it.
    const auto response = [&](Nanos at, int n) {
        for (int i = 0; i < n; ++i) {
            MdnsService s = service("p._libvell._tcp.local", "10.0.0.2", next_port++);
            s.last_seen = at;
            a.discovery.on_service(s, true);
        }
        return a.net.take_dials().size();
    };
    EXPECT_EQ(response(t0, 40), MdnsDiscovery::kMaxDialsPerBatch);
    EXPECT_EQ(response(t0 + seconds(1), 40), MdnsDiscovery::kMaxDialsPerBatch);
    EXPECT_EQ(response(t0 + seconds(2), 40), MdnsDiscovery::kMaxDialsPerBatch);
    EXPECT_EQ(response(t0 + seconds(3), 40), MdnsDiscovery::kMaxDialsPerBatch);
    EXPECT_EQ(response(t0 + seconds(59), 40), 0u) << "64 in the minute already";
    EXPECT_EQ(response(t0 + seconds(60), 40), MdnsDiscovery::kMaxDialsPerBatch);

    // The first address dialled (port 20000) is remembered for an hour, then dialled again.
    MdnsService first = service("p._libvell._tcp.local", "10.0.0.2", 20000);
    first.last_seen = t0 + minutes(59);
    a.discovery.on_service(first, true);
    EXPECT_TRUE(a.net.take_dials().empty());
    first.last_seen = t0 + minutes(60);
    a.discovery.on_service(first, true);
    EXPECT_EQ(a.net.take_dials(), std::vector<Address>{Address("10.0.0.2", 20000)});

    // Not while a peer is connected there.
    PeerInfo peer;
    peer.id = RecordingNetwork::peer(7);
    peer.listen_endpoint = Address("10.0.0.2", 20001);
    a.net.infos = {peer};
    MdnsService second = service("p._libvell._tcp.local", "10.0.0.2", 20001);
    second.last_seen = t0 + minutes(61);
    a.discovery.on_service(second, true);
    EXPECT_TRUE(a.net.take_dials().empty());
    a.net.infos.clear();
    a.discovery.on_service(second, true);
    EXPECT_EQ(a.net.take_dials(), std::vector<Address>{Address("10.0.0.2", 20001)});
}

}  // namespace
}  // namespace libvell
