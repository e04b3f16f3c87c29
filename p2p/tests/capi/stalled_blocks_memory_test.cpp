// vell-test-labels: threaded nosan
// Twelve authenticated peers (the Noise handshake, written by hand) each announce the largest
// block, send most of it and stop. A bare node, in a child process so that its memory can be
// read alone, grows by no more than its budget for unfinished blocks and lets every one of them
// go; a fresh peer is served meanwhile. The stall limit is set short here so the check takes
// seconds; the default (30 s) is held on a virtual clock in the reactor's tests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/link/framer.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/noise_peer.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using testing::NoisePeer;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

// The node's process: starts, writes its port to `out`, and runs until `in` closes.
[[noreturn]] void run_node(int in, int out, uint64_t stall_ms) {
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.enable_udp = false;
    config.network_monitor = false;
    config.block_stall_ms = stall_ms;
    Node node(config);
    uint16_t port = 0;
    if (node.start()) port = node.listen_port();
    if (::write(out, &port, sizeof port) != sizeof port) _exit(1);
    char byte;
    while (::read(in, &byte, 1) > 0) {
    }
    node.stop();
    _exit(0);
}

TEST(StalledBlocks, TwelvePeersCostNoMoreThanTheBudgetAndAreAllLetGo) {
    const NodeConfig defaults;
    ASSERT_LT(defaults.block_stall_ms + 1000, 90000u);  // the default lets them go in time too
    ASSERT_LE(defaults.unfinished_blocks_budget, 128 * kMiB);
    int to_node[2], from_node[2];
    ASSERT_EQ(::pipe(to_node), 0);
    ASSERT_EQ(::pipe(from_node), 0);
    const pid_t child = ::fork();  // before this test makes any thread
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(to_node[1]);
        ::close(from_node[0]);
        run_node(to_node[0], from_node[1], 3000);
    }
    ::close(to_node[0]);
    ::close(from_node[1]);
    uint16_t port = 0;
    ASSERT_EQ(::read(from_node[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ASSERT_NE(port, 0);
    const size_t before = testing::process_status_bytes(child, "VmRSS");

    const auto began = Clock::now();
    std::vector<std::unique_ptr<NoisePeer>> peers;
    std::vector<std::thread> senders;
    for (int i = 0; i < 12; ++i) {
        peers.push_back(std::make_unique<NoisePeer>());
        NoisePeer* peer = peers.back().get();
        senders.emplace_back([peer, i, port] {
            if (peer->connect("127.0.0." + std::to_string(10 + i), port))
                (void)peer->send_unfinished_block(framer::kMaxBlockBody, 60 * kMiB);
        });
    }
    for (auto& t : senders) t.join();
    NoisePeer fresh;
    ASSERT_TRUE(fresh.connect("127.0.0.30", port));
    const auto identify = fresh.read_message();
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->type, 2);  // the node introduced itself: it serves the new peer

    double last_let_go = 0;
    for (auto& peer : peers) {
        const auto left = std::chrono::seconds(90) - (Clock::now() - began);
        const int left_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        EXPECT_TRUE(peer->closed_by_node(std::max(left_ms, 1)));
        last_let_go = std::chrono::duration<double>(Clock::now() - began).count();
    }
    const size_t peak = testing::process_status_bytes(child, "VmHWM");
    const size_t after = testing::process_status_bytes(child, "VmRSS");
    ::close(to_node[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const double grown = (static_cast<double>(peak) - static_cast<double>(before)) / kMiB;
    std::printf("node: %.1f MiB before, peak +%.1f MiB, %.1f MiB after; all let go at %.1f s\n",
                static_cast<double>(before) / kMiB, grown, static_cast<double>(after) / kMiB,
                last_let_go);
    EXPECT_LE(grown, 256.0);
    EXPECT_LT(last_let_go, 90.0);
}

}  // namespace
}  // namespace libvell
