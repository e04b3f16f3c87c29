// vell-test-labels: needs-netns interop nosan
// Two nodes meet through a swarm of npm bittorrent-dht nodes under one key, in a network
// namespace of the test's own (scripts/setup installs node and the package); a third node under
// another key finds neither. A loopback STUN stub tells all of them their public address, and an
// address added to lo makes the node's own network monitor report a change, answered by a new
// announce.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/dht/dht_discovery.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/private_network.h"
#include "p2p/tests/support/stun_stub_server.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

struct Member {
    std::unique_ptr<Node> node;
    DhtDiscovery* discovery = nullptr;
    std::mutex mutex;
    std::set<std::string> connected;  // peer ids in hex
    std::vector<std::string> external_ips;
    size_t announces = 0;
    size_t searches = 0;

    Member(const std::string& host, const std::string& key, const std::vector<HostEndpoint>& seeds,
           uint16_t stun_port) {
        NodeConfig nc;
        nc.bind_address = host;
        node = std::make_unique<Node>(nc);
        NetworkMonitor::Options monitor;
        monitor.debounce = 50ms;
        node->set_network_monitor_options(monitor);
        DhtDiscovery::Config c;
        c.bind_address = host;
        c.enable_ipv6 = false;
        c.hash_key = key;
        c.bootstrap_nodes = seeds;
        c.find_interval_ms = 250;
        c.stun_servers = {{"127.0.0.1", stun_port}};
        c.stun_timeout_ms = 1000;
        auto d = std::make_unique<DhtDiscovery>(c);
        DhtDiscovery::Hooks hooks;
        hooks.on_request = [this](const std::string& op, AddressFamily, uint16_t,
                                  const std::string& text) {
            std::lock_guard lock(mutex);
            if (op == "external-ip") external_ips.push_back(text);
            if (op == "announce") ++announces;
            if (op == "search") ++searches;
        };
        d->set_hooks_for_test(std::move(hooks));
        discovery = node->add_subsystem(std::move(d));
        node->on_peer_connected([this](const Peer& p) {
            std::lock_guard lock(mutex);
            connected.insert(p.id.to_hex());
        });
    }
    bool knows(const Member& other) {
        std::lock_guard lock(mutex);
        return connected.count(other.node->local_id().to_hex()) > 0;
    }
    size_t count(size_t Member::*field) {
        std::lock_guard lock(mutex);
        return this->*field;
    }
};

TEST(DhtDiscoveryNetns, NodesUnderOneKeyMeetAndOthersDoNot) {
    const std::string why = testing::enter_private_network();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string npm_dir = test_support::source_dir() + "/build/npm";
    const std::string node_js = test_support::find_program("node");
    if (node_js.empty() || !directory_exists(npm_dir + "/node_modules/bittorrent-dht"))
        GTEST_SKIP() << "node or the npm bittorrent-dht package is missing (scripts/setup)";
    test_support::TempDir dir("vell-dht-discovery");
    const std::string script = npm_dir + "/dht_swarm.mjs";
    ASSERT_TRUE(copy_file(test_support::source_dir() + "/p2p/tests/dht/dht_swarm.mjs", script));
    const std::string fifo = dir.file("swarm.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fifo_fd = ::open(fifo.c_str(), O_RDWR);
    ASSERT_GE(fifo_fd, 0);
    const std::string log = dir.file("swarm.log");
    test_support::Child swarm({node_js, script, fifo, "10", "10"}, log);
    ASSERT_TRUE(wait_until(
        [&] { return test_support::read_whole_file(log).find("ready ") != std::string::npos; },
        20000ms))
        << test_support::read_whole_file(log);
    std::vector<HostEndpoint> seeds;
    {
        const std::string text = test_support::read_whole_file(log);
        std::istringstream words(text.substr(text.find("ready ") + 6));
        std::string port;
        for (int k = 0; k < 10 && words >> port; ++k)
            seeds.push_back(
                {"127.0.0." + std::to_string(10 + k), static_cast<uint16_t>(std::stoi(port))});
    }
    ASSERT_EQ(seeds.size(), 10u);

    testing::StunStubServer stun([](const StunMessage& request, const Address&, size_t) {
        return std::vector<testing::StunStubServer::Reply>{
            {testing::StunStubServer::success_for(request, Address("203.0.113.7", 40000)), 0, ""}};
    });
    ASSERT_TRUE(stun.ok());

    Member a("127.0.0.2", "studio", seeds, stun.port());
    Member b("127.0.0.3", "studio", seeds, stun.port());
    Member c("127.0.0.4", "elsewhere", seeds, stun.port());
    ASSERT_TRUE(a.node->start());
    ASSERT_TRUE(b.node->start());
    ASSERT_TRUE(c.node->start());
    EXPECT_TRUE(wait_until([&] { return a.knows(b) && b.knows(a); }, 20000ms))
        << test_support::read_whole_file(log);
    for (Member* m : {&a, &b, &c}) {
        // Each node's first STUN probe ends on its own loop, the third node's maybe only now.
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(m->mutex);
            return !m->external_ips.empty();
        }));
        std::lock_guard lock(m->mutex);
        EXPECT_EQ(m->external_ips.front(), "203.0.113.7");
    }
    // The other key's node has searched a few times since, and met nobody.
    const size_t searched = c.count(&Member::searches);
    ASSERT_TRUE(wait_until([&] { return c.count(&Member::searches) >= searched + 3; }, 20000ms));
    EXPECT_FALSE(a.knows(c) || b.knows(c) || c.knows(a) || c.knows(b));

    // A new address on lo: the node's monitor reports it and the service announces again.
    const size_t announced = a.count(&Member::announces);
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
    EXPECT_TRUE(wait_until([&] { return a.count(&Member::announces) > announced; }, 20000ms));

    a.node->stop();
    b.node->stop();
    c.node->stop();
    ::close(fifo_fd);
}

}  // namespace
}  // namespace libvell
