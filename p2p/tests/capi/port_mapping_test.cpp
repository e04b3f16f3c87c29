// vell-test-labels: unit threaded
// vell_enable_port_mapping's result codes, and the service it adds: with both backends off a
// started node says what it would map and maps nothing. Mapping through a real gateway is
// tested against miniupnpd in the nat tests.
#include <gtest/gtest.h>

#include <string>

#include "p2p/tests/support/log_capture.h"
#include "vell/vell.h"

namespace libvell {
namespace {

TEST(CapiPortMappingTest, ResultCodesAndTheAddedService) {
    testing::LogCapture log(DEBUG);
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    vell_node_t* n = vell_create_config(&c);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(vell_enable_port_mapping(nullptr, 1, 1), VELL_ERR_INVALID_ARG);
    EXPECT_EQ(vell_enable_port_mapping(n, 0, 0), VELL_OK);
    EXPECT_EQ(vell_enable_port_mapping(n, 1, 1), VELL_OK);  // already enabled: unchanged
    ASSERT_EQ(vell_start(n), VELL_OK);
    EXPECT_EQ(vell_enable_port_mapping(n, 1, 1), VELL_ERR_ALREADY_STARTED);
    const std::string line = "Started automatic port forwarding for TCP+UDP port " +
                             std::to_string(vell_listen_port(n)) + " (upnp=0 natpmp=0 lease=3600s)";
    EXPECT_EQ(log.count(line), 1u) << log.text();
    vell_stop(n);
    vell_destroy(n);
    EXPECT_FALSE(log.has("Removing port mappings")) << "nothing was mapped";
}

}  // namespace
}  // namespace libvell
