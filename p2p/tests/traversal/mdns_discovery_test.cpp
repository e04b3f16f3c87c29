// vell-test-labels: unit
#include "p2p/traversal/mdns_discovery.h"

#include <gtest/gtest.h>

#include "p2p/tests/node/recording_network.h"

namespace libvell {
namespace {

using testing::RecordingNetwork;

// A discovered service as the browser reports it, its name being the label followed by the service
// type.
MdnsService service(const std::string& name, const char* ip, uint16_t port) {
    MdnsService s;
    s.service_name = name;
    s.ip_address = ip;
    s.port = port;
    return s;
}

// A discovery attached to a recording network, which notes dials instead of making them. The
// context points at the members above it, so discovery is declared last: it is built after them
// and destroyed before them.
struct Attached {
    RecordingNetwork net;
    EventBus events;
    ServiceRegistry services;
    NodeContext context{&net, &events, &services};
    MdnsDiscovery discovery;
    explicit Attached(MdnsDiscovery::Config config = {}) : discovery(std::move(config)) {
        // The id is set before the attach. Its first four bytes, in hex, form the default
        // announced name, here vell-1a2b3c4d.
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
    // The node's own name, port 0 and an empty address are each passed over. The rest are known by
    // address and port, whatever their name or the last argument: port 4000 is dialled once for
    // three reports, and port 4001 is new.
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
    // The space and the dot both become dashes, so comparing with the configured name as written
    // would miss the node's own announcement and dial it.
    Attached a(MdnsDiscovery::Config{"studio one.local", ""});
    // Announced as studio-one-local: that is what comes back.
    a.discovery.on_service(service("studio-one-local._libvell._tcp.local", "10.0.0.9", 4000), true);
    EXPECT_TRUE(a.net.take_dials().empty());
}

TEST(MdnsDiscovery, RemembersAtMost4096AddressesOldestFirstOut) {
    Attached a;
    // One address more than is remembered: ports 1000 to 5096, 4097 in all.
    for (uint32_t i = 0; i <= MdnsDiscovery::kMaxDialed; ++i)
        a.discovery.on_service(
            service("p._libvell._tcp.local", "10.0.0.2", static_cast<uint16_t>(1000 + i)), true);
    EXPECT_EQ(a.net.take_dials().size(), MdnsDiscovery::kMaxDialed + 1);
    // Port 1000 was forgotten to make room; the newest is still known.
    a.discovery.on_service(service("p._libvell._tcp.local", "10.0.0.2", 1000 + 4096), true);
    // Taking the dials above emptied the record, so the single dial expected below can only come
    // from this call.
    a.discovery.on_service(service("p._libvell._tcp.local", "10.0.0.2", 1000), true);
    EXPECT_EQ(a.net.take_dials(), std::vector<Address>{Address("10.0.0.2", 1000)});
}

}  // namespace
}  // namespace libvell
