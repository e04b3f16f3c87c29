// vell-test-labels: unit threaded
// The port-mapping service's own logic: what it records from results, the double-NAT warning, and
// when it starts clients at all. Clients that reach a gateway are tested in upnp_client_test; the
// only client started here talks to 127.0.31.1, where nothing answers (the NAT-PMP client tests
// run their fake gateway on 127.0.0.2, and may run at the same time).
#include "p2p/nat/port_mapping_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/log_capture.h"

namespace libvell {
namespace {

// A network that reports a fixed listen port and transport mask. Going by the log lines expected
// below, 3 is TCP+UDP and 2 is UDP alone.
class ListeningNetwork : public testing::RecordingNetwork {
  public:
    ListeningNetwork(uint16_t port, uint8_t transports) : port_(port), transports_(transports) {}
    uint16_t listen_port() const override { return port_; }
    uint8_t transports() const override { return transports_; }

  private:
    uint16_t port_;
    uint8_t transports_;
};

// Builds the result a client would report. The internal port is fixed at 4000, the port that the
// expected log lines name.
PortMapResult result(PortMapBackend backend, PortMapProtocol protocol, bool success,
                     const std::string& ip, uint16_t external, const std::string& error = "") {
    PortMapResult r;
    r.backend = backend;
    r.protocol = protocol;
    r.success = success;
    r.internal_port = 4000;
    r.external_port = external;
    r.external_ip = ip;
    r.error = error;
    return r;
}

// Feeds results straight to handle_result(), without start(), so no client runs. The steps build
// on each other: one public address serves both protocols, while each protocol keeps its own
// external port, so a result for one can change what is returned for the other.
TEST(PortMappingService, RecordsPublicResultsAndWarnsOnceAboutDoubleNat) {
    using P = PortMapProtocol;
    using B = PortMapBackend;
    struct Step {
        PortMapResult r;
        const char* line;  // the log line it gives
        std::optional<HostEndpoint> tcp, udp;
    };
    const std::vector<Step> steps = {
        {result(B::NatPmp, P::TCP, true, "10.0.0.2", 4100),
         "NAT-PMP mapped TCP port 4000 -> external 10.0.0.2:4100 (gateway external IP is private "
         "— not a usable public address)",
         std::nullopt, std::nullopt},
        {result(B::Upnp, P::UDP, true, "", 4200), "UPnP mapped UDP port 4000 -> external ?:4200",
         std::nullopt, std::nullopt},
        {result(B::Upnp, P::TCP, true, "203.0.113.9", 4300),
         "UPnP mapped TCP port 4000 -> external 203.0.113.9:4300",
         HostEndpoint{"203.0.113.9", 4300}, HostEndpoint{"203.0.113.9", 4200}},
        {result(B::NatPmp, P::TCP, false, "203.0.113.1", 4000, "network failure"),
         "NAT-PMP mapping failed: network failure", HostEndpoint{"203.0.113.9", 4300},
         HostEndpoint{"203.0.113.9", 4200}},
        {result(B::NatPmp, P::UDP, true, "198.51.100.7", 4201),
         "NAT-PMP mapped UDP port 4000 -> external 198.51.100.7:4201",
         HostEndpoint{"198.51.100.7", 4300}, HostEndpoint{"198.51.100.7", 4201}},
        {result(B::NatPmp, P::TCP, true, "192.168.0.9", 4100), "(gateway external IP is private",
         HostEndpoint{"198.51.100.7", 4300}, HostEndpoint{"198.51.100.7", 4201}},
    };
    testing::LogCapture log(DEBUG);
    ListeningNetwork network(4000, 0);  // no transport: start maps nothing
    EventBus events;
    NodeContext context{&network, &events, nullptr};
    PortMappingService svc({true, true, true, 3600});
    std::vector<PortMapResult> seen;
    svc.set_on_result([&](const PortMapResult& r) { seen.push_back(r); });
    svc.attach(context);
    for (const Step& s : steps) {
        svc.handle_result(s.r);
        EXPECT_TRUE(log.has(s.line)) << s.line;
        EXPECT_EQ(svc.mapped_public_address(PortMapProtocol::TCP), s.tcp) << s.line;
        EXPECT_EQ(svc.mapped_public_address(PortMapProtocol::UDP), s.udp) << s.line;
    }
    // The callback gets failures and private addresses too, six results in all.
    EXPECT_EQ(seen.size(), steps.size());
    const char* warning =
        "Gateway reports a private external IP (10.0.0.2) — likely double-NAT. Port forwarding "
        "alone won't make this host publicly reachable.";
    // Steps 1 and 6 both report a private address; the one warning names the first.
    EXPECT_EQ(log.count(warning), 1u) << log.text();

    // Stopping forgets the public address for both protocols but not that the warning was given,
    // as the last result below shows.
    svc.stop();
    EXPECT_FALSE(svc.mapped_public_address(PortMapProtocol::TCP));
    EXPECT_FALSE(svc.mapped_public_address(PortMapProtocol::UDP));
    events.emit(NetworkChanged{});
    EXPECT_FALSE(log.has("Network changed")) << "a stopped service starts nothing";
    svc.handle_result(result(B::Upnp, P::TCP, true, "10.0.0.3", 4100));
    EXPECT_EQ(log.count("likely double-NAT"), 1u) << "once for the life of the service";
}

TEST(PortMappingService, StartsClientsOnlyWhenThereIsSomethingToMap) {
    struct Case {
        PortMappingConfig config;
        // false passes a null network in the context, which is expected to give the same line as a
        // listen port of 0.
        bool network;
        uint16_t port;
        uint8_t transports;
        const char* line;
        bool natpmp_client;
    };
    // Row 4 has a port but both backends off: it logs a start and still has no client. Row 5 is
    // the one that runs a client; its transports value of 2 gives a UDP mapping alone, and its
    // lease of 0 appears in the log as it is.
    const Case cases[] = {
        {{false, true, true, 3600},
         true,
         4000,
         3,
         "Automatic port forwarding disabled by config",
         false},
        {{true, true, true, 3600},
         false,
         0,
         0,
         "Skipping port mapping: node has no listen port",
         false},
        {{true, true, true, 3600},
         true,
         0,
         3,
         "Skipping port mapping: node has no listen port",
         false},
        {{true, false, false, 3600},
         true,
         4000,
         3,
         "Started automatic port forwarding for TCP+UDP port 4000 (upnp=0 natpmp=0 lease=3600s)",
         false},
        {{true, false, true, 0},
         true,
         4000,
         2,
         "Started automatic port forwarding for UDP port 4000 (upnp=0 natpmp=1 lease=0s)",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        testing::LogCapture log(DEBUG);
        ListeningNetwork network(c.port, c.transports);
        EventBus events;
        NodeContext context{c.network ? &network : nullptr, &events, nullptr};
        PortMappingService svc(c.config);
        // Set before start(), so the NAT-PMP client of the last row talks to this loopback address
        // and not to the machine's gateway.
        svc.set_natpmp_gateway_for_test("127.0.31.1");
        svc.attach(context);
        svc.start();
        // A second start leaves running clients alone and says nothing; without clients it
        // goes through the same steps again.
        svc.start();
        EXPECT_EQ(log.count(c.line), c.natpmp_client ? 1u : 2u) << log.text();
        // No row can have UPnP mappings: the rows with upnp on stop before a client is made.
        EXPECT_FALSE(svc.upnp_mappings());
        EXPECT_EQ(svc.natpmp_mappings().has_value(), c.natpmp_client);
        if (c.natpmp_client) {
            const auto mappings = *svc.natpmp_mappings();
            ASSERT_EQ(mappings.size(), 1u);
            EXPECT_EQ(mappings[0].protocol, PortMapProtocol::UDP);
        }
        // A network change renews running clients; without any it does nothing.
        events.emit(NetworkChanged{});
        EXPECT_EQ(log.has("Network changed"), c.natpmp_client);
        svc.stop();
    }
}

}  // namespace
}  // namespace libvell
