// vell-test-labels: unit threaded
// The threads a node costs with every optional service enabled, counted in /proc/self/task.
// Services run on the node's reactors and its blocking pool, file transfer included; only the
// reactors and the pool's workers may add threads.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "p2p/dht/dht_discovery.h"
#include "p2p/mdns/mdns_discovery.h"
#include "p2p/nat/port_mapping_service.h"
#include "p2p/node/node.h"
#include "p2p/node/ping_service.h"
#include "p2p/node/pubsub.h"
#include "p2p/punch/hole_punch.h"
#include "p2p/reconnect/reconnection_service.h"
#include "p2p/relay/relay.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/transfer/file_transfer.h"

namespace libvell {
namespace {

size_t thread_count() {
    size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    while (dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

TEST(NodeThreadsTest, EveryServiceEnabledCostsOnlyTheRuntimesThreads) {
    // The thread sanitizer starts a helper thread with the process's first thread: start it now,
    // so that it is counted before the node.
    std::thread([] {}).join();
    test_support::TempDir dir;
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.reactor_count = 2;
    config.data_dir = dir.path();
    Node node(config);

    node.add_subsystem(std::make_unique<PingService>(1000));
    node.add_subsystem(std::make_unique<PubSub>(PubSub::Config{}));
    MdnsDiscovery::Config mdns;
    mdns.local_ip = "127.0.0.1";
    node.add_subsystem(std::make_unique<MdnsDiscovery>(mdns));
    DhtDiscovery::Config dht;
    dht.bind_address = "127.0.0.1";
    dht.data_dir = dir.path();
    dht.bootstrap_nodes = {{"127.0.0.1", 9}};  // nobody answers on loopback's discard port
    dht.use_stun = false;
    node.add_subsystem(std::make_unique<DhtDiscovery>(dht));
    PortMappingConfig mapping;
    mapping.use_upnp = false;  // its search goes to a multicast group beyond loopback
    auto* port_mapping = node.add_subsystem(std::make_unique<PortMappingService>(mapping));
    port_mapping->set_natpmp_gateway_for_test("127.0.0.1");
    node.add_subsystem(std::make_unique<HolePunch>(HolePunch::Config{}));
    node.add_subsystem(std::make_unique<Relay>(Relay::Config{}));
    ReconnectionService::Config reconnect;
    reconnect.peer_store_path = dir.file("peers.json");
    node.add_subsystem(std::make_unique<ReconnectionService>(reconnect));
    FileTransfer::Config transfer;
    transfer.staging_dir = dir.path();
    node.add_subsystem(std::make_unique<FileTransfer>(transfer));

    const size_t before = thread_count();
    ASSERT_TRUE(node.start());
    const size_t after = thread_count();
    node.stop();
    const size_t node_threads = after - before;
    const size_t bound = node.reactor_count() + node.blocking_pool().max_threads();
    std::printf("threads of the node: %zu (bound %zu)\n", node_threads, bound);
    EXPECT_LE(node_threads, bound);
    // A joined thread leaves /proc a moment after the join returns.
    EXPECT_TRUE(test_support::wait_until([&] { return thread_count() == before; }))
        << "stop leaves no thread behind: " << thread_count() << " against " << before;
}

}  // namespace
}  // namespace libvell
