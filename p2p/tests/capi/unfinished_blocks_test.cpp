// vell-test-labels: threaded
// Authenticated peers (the Noise handshake, written by hand) against a node made through the flat
// interface with its default limits: what unfinished blocks hold is bounded over all
// connections, peers from one address are bounded, and a fresh peer is served meanwhile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/link/framer.h"
#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/noise_peer.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using test_support::wait_until;
using testing::NoisePeer;

constexpr size_t kMiB = 1024 * 1024;

struct FlatNode {
    vell_node_t* node = nullptr;
    uint16_t port = 0;
    FlatNode() {
        vell_config_t c;
        vell_config_default(&c);
        c.bind_address = "127.0.0.1";
        c.enable_udp = 0;
        node = vell_create_config(&c);
        EXPECT_EQ(vell_start(node), VELL_OK);
        port = vell_listen_port(node);
    }
    ~FlatNode() { vell_destroy(node); }
    size_t peers() { return vell_peer_count(node); }
};

// The node sends a fresh peer a message of its own: the peer is connected and served.
bool served(FlatNode& victim, const std::string& source) {
    NoisePeer fresh;
    if (!fresh.connect(source, victim.port)) return false;
    const std::string id = fresh.id().to_hex();
    const uint8_t hello[] = {'h', 'i'};
    if (!wait_until([&] {
            return vell_send(victim.node, id.c_str(), "chat", hello, sizeof hello) == VELL_OK;
        }))
        return false;
    for (int i = 0; i < 8; ++i) {
        auto m = fresh.read_message();
        if (!m) return false;
        if (m->type == 1 && m->payload == std::vector<uint8_t>(hello, hello + 2)) return true;
    }
    return false;
}

TEST(UnfinishedBlocks, HoldNoMoreThanTheNodesBudgetOverAllConnections) {
    FlatNode victim;
    // Each announces the largest block and stops 40 MiB into it. Two fit within the default
    // budget (96 MiB); the third goes as soon as it would pass it.
    std::vector<std::unique_ptr<NoisePeer>> parked;
    for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
        parked.push_back(std::make_unique<NoisePeer>());
        ASSERT_TRUE(parked.back()->connect(source, victim.port));
        ASSERT_TRUE(parked.back()->send_unfinished_block(framer::kMaxBlockBody, 40 * kMiB));
    }
    ASSERT_TRUE(wait_until([&] { return victim.peers() == 2; }));
    NoisePeer third;
    ASSERT_TRUE(third.connect("127.0.0.4", victim.port));
    third.send_unfinished_block(framer::kMaxBlockBody, 40 * kMiB);
    EXPECT_TRUE(third.closed_by_node(30000));
    EXPECT_TRUE(served(victim, "127.0.0.5"));
}

TEST(UnfinishedBlocks, PeersFromOneAddressAreBoundedByDefault) {
    FlatNode victim;
    std::vector<std::unique_ptr<NoisePeer>> crowd;
    for (int i = 0; i < 32; ++i) {
        crowd.push_back(std::make_unique<NoisePeer>());
        ASSERT_TRUE(crowd.back()->connect("127.0.0.6", victim.port)) << i;
    }
    ASSERT_TRUE(wait_until([&] { return victim.peers() == 32; }));
    NoisePeer one_more;
    ASSERT_TRUE(one_more.connect("127.0.0.6", victim.port));  // refused once authenticated
    EXPECT_TRUE(one_more.closed_by_node(30000));
    EXPECT_EQ(victim.peers(), 32u);
    EXPECT_TRUE(served(victim, "127.0.0.7"));
    crowd.pop_back();  // one leaves: room for another from that address
    ASSERT_TRUE(wait_until([&] { return victim.peers() == 31; }));
    EXPECT_TRUE(served(victim, "127.0.0.6"));
}

}  // namespace
}  // namespace libvell
