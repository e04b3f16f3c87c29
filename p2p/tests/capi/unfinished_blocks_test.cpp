// vell-test-labels: threaded
// Authenticated peers (the Noise handshake, written by hand) against a node made through the flat
// interface with its default limits: what unfinished blocks hold is bounded over all
// connections, peers from one address are bounded, and a fresh peer is served meanwhile.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/link/block_limits.h"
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

// Bytes on their way to the node over TCP to its port (from /proc/net/tcp): not yet taken from
// the senders' queues, or not yet read from the node's.
size_t unread_bytes(uint16_t port) {
    char node[32];
    std::snprintf(node, sizeof node, "0100007F:%04X", port);
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return SIZE_MAX;
    size_t n = 0;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char sl[16], from[64], to[64], state[8];
        size_t tx = 0, rx = 0;
        if (std::sscanf(line, "%15s %63s %63s %7s %zx:%zx", sl, from, to, state, &tx, &rx) != 6 ||
            std::strcmp(state, "01") != 0)
            continue;
        if (std::strcmp(from, node) == 0) n += rx;
        if (std::strcmp(to, node) == 0) n += tx;
    }
    std::fclose(table);
    return n;
}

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
    // Three peers each announce the largest block and stop part-way into it, sending at once:
    // a block that stops growing is let go after the stall limit, so none waits for the
    // others' bytes. Blocks larger than the reserve's have the budget less the reserve; two
    // such parts fit in it, three do not, so the one that would pass it is closed.
    constexpr size_t kRoom = BlockLimits::kDefaultBudget - BlockLimits::kDefaultReserve;
    constexpr size_t kPart = 36 * kMiB;
    static_assert(2 * (framer::kBlockHeaderSize + kPart) <= kRoom && 3 * kPart > kRoom);
    std::vector<std::unique_ptr<NoisePeer>> parked;
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        parked.push_back(std::make_unique<NoisePeer>());
        ASSERT_TRUE(parked.back()->connect(source, victim.port));
    }
    ASSERT_TRUE(wait_until([&] { return victim.peers() == 3; }));
    {
        std::vector<std::thread> senders;
        // The one refused fails its send: which one that is depends on the order of reads.
        for (auto& p : parked)
            senders.emplace_back([&p] { p->send_unfinished_block(framer::kMaxBlockBody, kPart); });
        for (std::thread& t : senders) t.join();
    }
    // What was sent may still be on its way: judged once the node has read it all, and has
    // taken later turns since (a fresh peer is served).
    ASSERT_TRUE(
        wait_until([&] { return unread_bytes(victim.port) == 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(served(victim, "127.0.0.5"));
    int closed = 0;
    for (auto& p : parked) closed += p->closed_by_node(0) ? 1 : 0;
    EXPECT_EQ(closed, 1) << "two parts fit within the budget, three do not";
    EXPECT_TRUE(wait_until([&] { return victim.peers() == 2; }));  // the fresh one has gone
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
