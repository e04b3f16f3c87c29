// vell-test-labels: needs-netns threaded
// Port mapping through a real gateway: Debian's miniupnpd (UPnP IGD and NAT-PMP) in a router
// namespace that this test creates, with the test's threads in the namespace behind it. What we
// mapped is read back with miniupnpc's upnpc, libnatpmp's natpmpc and the router's nftables rules,
// and must be gone after stop.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "p2p/nat/port_mapping_service.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/log_capture.h"
#include "p2p/tests/support/miniupnpd_router.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;
using testing::MiniupnpdRouter;

class ListeningNetwork : public testing::RecordingNetwork {
  public:
    ListeningNetwork(uint16_t port, uint8_t transports) : port_(port), transports_(transports) {}
    uint16_t listen_port() const override { return port_; }
    uint8_t transports() const override { return transports_; }

  private:
    uint16_t port_;
    uint8_t transports_;
};

class Miniupnpd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        router_ = new MiniupnpdRouter;
        if (router_->problem().empty()) router_->enter_inner();
    }
    static void TearDownTestSuite() {
        delete router_;
        router_ = nullptr;
    }
    void SetUp() override {
        if (!router_->problem().empty()) GTEST_SKIP() << router_->problem();
    }

    // upnpc's list of the gateway's mappings (discovery skipped: the description URL is known).
    static std::string upnp_list() {
        std::string out;
        test_support::run_program({"upnpc", "-u", MiniupnpdRouter::kDescription, "-l"}, "", out);
        return out;
    }
    static std::string nat_rules() {
        std::string out;
        router_->run_in_router({"nft", "list", "table", "inet", "vtest"}, out);
        return out;
    }
    static bool mapped(const std::string& protocol, uint16_t port) {
        const std::string entry = protocol + "  " + std::to_string(port) + "->" +
                                  MiniupnpdRouter::kInner + ":" + std::to_string(port);
        return upnp_list().find(entry) != std::string::npos;
    }
    static bool nothing_mapped() {
        return upnp_list().find("->192.168.77.2:") == std::string::npos &&
               nat_rules().find("dnat ip to 192.168.77.2") == std::string::npos;
    }

    static inline MiniupnpdRouter* router_ = nullptr;
};

TEST_F(Miniupnpd, BothBackendsMapAndStopRemovesTheMappings) {
    struct Case {
        bool upnp, natpmp;
        uint16_t port;
        const char* description;  // as upnpc lists the TCP mapping
    };
    const Case cases[] = {
        {true, false, 4100, "'vell'"},
        {false, true, 4200, "'NAT-PMP 4200 tcp'"},
        {true, true, 4300, ""},  // whichever came first names it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        testing::LogCapture log(INFO);
        ListeningNetwork network(c.port, 3);
        EventBus events;
        NodeContext context{&network, &events, nullptr};
        // The gateway is a process on a machine that may be busy: its replies get seconds, as a
        // slow home router's do, so that a slow one is not taken for none.
        PortMappingService svc({true, c.upnp, c.natpmp, 3600, 5000, {3000, 3000, 3000}});
        std::mutex m;
        std::vector<PortMapResult> results;
        svc.set_on_result([&](const PortMapResult& r) {
            std::lock_guard lock(m);
            results.push_back(r);
        });
        svc.attach(context);
        svc.start();
        const size_t expected = 2 * (size_t(c.upnp) + size_t(c.natpmp));
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(m);
                return results.size() == expected;
            },
            60s))
            << log.text() << router_->log();
        for (const PortMapResult& r : results) {
            EXPECT_TRUE(r.success) << r.error;
            EXPECT_EQ(r.external_ip, MiniupnpdRouter::kExternal);
            EXPECT_EQ(r.external_port, c.port);
        }
        const std::string list = upnp_list();
        EXPECT_TRUE(mapped("TCP", c.port)) << list;
        EXPECT_TRUE(mapped("UDP", c.port)) << list;
        EXPECT_NE(list.find(c.description), std::string::npos) << list;
        const std::string rules = nat_rules();
        EXPECT_NE(rules.find("th dport " + std::to_string(c.port) +
                             " dnat ip to 192.168.77.2:" + std::to_string(c.port)),
                  std::string::npos)
            << rules;
        EXPECT_EQ(svc.mapped_public_address(PortMapProtocol::UDP),
                  (HostEndpoint{MiniupnpdRouter::kExternal, c.port}));
        EXPECT_FALSE(log.has("double-NAT"));

        svc.stop();
        // NAT-PMP deletions are datagrams that nobody confirms.
        EXPECT_TRUE(wait_until([] { return nothing_mapped(); }, 30s)) << upnp_list() << nat_rules();
    }
    std::string out;
    ASSERT_EQ(test_support::run_program({"natpmpc", "-g", MiniupnpdRouter::kGateway}, "", out), 0);
    EXPECT_NE(out.find(std::string("Public IP address : ") + MiniupnpdRouter::kExternal),
              std::string::npos)
        << out;
}

// Through the flat interface: a node that was started and stopped three times (its service is
// attached once) maps its listen port, renews the mappings once when an address is added to its
// interface, and removes them when it stops.
TEST_F(Miniupnpd, EnabledNodeMapsItsPortAndRedoesItOnceAfterANetworkChange) {
    testing::LogCapture log(INFO);
    vell_config_t config;
    vell_config_default(&config);
    config.port = 4400;
    vell_node_t* node = vell_create_config(&config);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(vell_enable_port_mapping(node, 1, 1), VELL_OK);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(vell_start(node), VELL_OK);
        // The gateway lists NAT-PMP's mappings too, which may come well before UPnP's: wait for
        // this start's UPnP mappings as well, or a stop could cut its discovery short.
        const size_t upnp = size_t(round) + 1;
        ASSERT_TRUE(wait_until(
            [&] {
                return mapped("TCP", 4400) && mapped("UDP", 4400) &&
                       log.count("UPnP mapped TCP port 4400") >= upnp &&
                       log.count("UPnP mapped UDP port 4400") >= upnp;
            },
            60s))
            << round << log.text();
        if (round == 2) break;
        vell_stop(node);
        EXPECT_TRUE(wait_until([] { return nothing_mapped(); }, 30s)) << round << upnp_list();
    }
    const size_t starts = log.count("Started automatic port forwarding for TCP+UDP port 4400");
    const size_t maps = log.count("UPnP mapped TCP port 4400");
    EXPECT_EQ(starts, 3u);

    std::string out;
    ASSERT_EQ(
        test_support::run_program({"ip", "addr", "add", "192.168.77.3/24", "dev", "in0"}, "", out),
        0);
    ASSERT_TRUE(wait_until(
        [&] {
            return log.count("Network changed — renewing port mappings") >= 1 &&
                   log.count("UPnP mapped TCP port 4400") > maps;
        },
        60s))
        << log.text();
    // One renewal per change the node reports, however many handlers three starts could have
    // left behind.
    const size_t changes = log.count("local address(es); notifying subsystems");
    EXPECT_GE(changes, 1u);
    EXPECT_EQ(log.count("Network changed — renewing port mappings"), changes);
    EXPECT_EQ(log.count("Started automatic port forwarding for TCP+UDP port 4400"), starts)
        << "the running clients renew; nothing starts again";
    EXPECT_TRUE(wait_until([] { return mapped("TCP", 4400) && mapped("UDP", 4400); }, 60s));

    vell_stop(node);
    EXPECT_TRUE(wait_until([] { return nothing_mapped(); }, 30s)) << upnp_list() << nat_rules();
    vell_destroy(node);
    test_support::run_program({"ip", "addr", "del", "192.168.77.3/24", "dev", "in0"}, "", out);
}

}  // namespace
}  // namespace libvell
