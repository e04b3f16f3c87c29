// DHT discovery in a network namespace of its own with 20 npm bittorrent-dht nodes: the time from
// the second node's start to its peer-connected event with a node already announced under the
// same key (p50/p95), beside two bittorrent-dht nodes of the swarm doing announce then lookup of
// one hash in the same run; and the time a node's stop takes with STUN idle.
// Quick by default; VELL_BENCH_FULL=1 runs 20 rounds instead of 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/dht/dht_discovery.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/private_network.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::percentile;

// Reads the clock at the call, so it suits intervals that end now; the connection time is worked
// out from a stored moment instead.
double ms_since(SteadyClock::time_point t) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t).count();
}

// One node with DHT discovery, plus the moment of its first peer connection. The callback captures
// this, so the object has to stay where it was built; the mutex member already rules out copying
// and moving.
struct Member {
    std::unique_ptr<Node> node;
    // Covers the flag and the time together, so a reader that sees connected also sees the
    // matching time.
    std::mutex mutex;
    bool connected = false;
    // Meaningful once connected is true.
    SteadyClock::time_point connected_at;

    Member(const std::string& host, const std::string& key,
           const std::vector<HostEndpoint>& seeds) {
        NodeConfig nc;
        nc.bind_address = host;
        nc.network_monitor = false;
        node = std::make_unique<Node>(nc);
        DhtDiscovery::Config c;
        c.bind_address = host;
        c.enable_ipv6 = false;
        // Both members of a round get the same key, and its hash is what they meet under.
        c.hash_key = key;
        c.bootstrap_nodes = seeds;
        c.use_stun = false;
        // Searches four times a second, so a first search that finds nothing is soon followed by
        // another.
        c.find_interval_ms = 250;
        node->add_subsystem(std::make_unique<DhtDiscovery>(c));
        // Registered in the constructor, before the caller can start the node, so the first
        // connection cannot slip by.
        node->on_peer_connected([this](const Peer&) {
            std::lock_guard lock(mutex);
            // Later connections leave the time alone; the measurement is about the first.
            if (!connected) connected_at = SteadyClock::now();
            connected = true;
        });
    }
    bool is_connected() {
        std::lock_guard lock(mutex);
        return connected;
    }
};

}  // namespace
}  // namespace libvell

int main() {
    using namespace libvell;
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    const std::string why = testing::enter_private_network();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const std::string npm_dir = test_support::source_dir() + "/build/npm";
    const std::string node_js = test_support::find_program("node");
    // Missing tools count as a skip with exit code 0, while failures after this point return 1.
    if (node_js.empty() || !directory_exists(npm_dir + "/node_modules/bittorrent-dht")) {
        std::printf("skipped: node or the npm bittorrent-dht package is missing\n");
        return 0;
    }
    test_support::TempDir dir("vell-dht-discovery-bench");
    const std::string script = npm_dir + "/dht_swarm.mjs";
    // The script is copied next to node_modules because Node.js looks for packages from the
    // script's own directory upwards.
    if (!copy_file(test_support::source_dir() + "/p2p/tests/dht/dht_swarm.mjs", script)) return 1;
    const std::string fifo = dir.file("swarm.fifo");
    if (::mkfifo(fifo.c_str(), 0600) != 0) return 1;
    // Opening a FIFO for both reading and writing does not block on Linux while the other side is
    // absent, and the descriptor kept here stops the reader from seeing end of file between
    // commands.
    const int fd = ::open(fifo.c_str(), O_RDWR);
    const std::string log = dir.file("swarm.log");
    test_support::Child swarm({node_js, script, fifo, "20", "10"}, log);
    // Searches the whole log from its start on each try, for up to 20 s. A text must therefore be
    // unique to its round, or an old line would satisfy the wait; the hashes made from the round's
    // key see to that.
    auto printed = [&](const std::string& text) {
        return test_support::wait_until(
            [&] { return test_support::read_whole_file(log).find(text) != std::string::npos; },
            20000ms);
    };
    if (!printed("ready ")) {
        std::printf("the swarm did not start\n");
        return 1;
    }
    std::vector<HostEndpoint> seeds;
    {
        const std::string text = test_support::read_whole_file(log);
        // Skips the six characters of the ready marker, leaving the list of ports.
        std::istringstream words(text.substr(text.find("ready ") + 6));
        std::string port;
        for (int k = 0; k < 20 && words >> port; ++k)
            seeds.push_back(
                {"127.0.0." + std::to_string(10 + k), static_cast<uint16_t>(std::stoi(port))});
    }
    // The newline ends the command. A short write gives false; the callers below rely on the wait
    // for the swarm's answer instead, which fails if the command did not arrive.
    auto send = [&](const std::string& line) {
        const std::string l = line + "\n";
        return ::write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    };

    const int rounds = testing::bench_full_mode() ? 20 : 1;
    std::vector<double> ours, theirs, lookups, stops;
    for (int r = 0; r < rounds; ++r) {
        // A new key per round keeps announces stored in earlier rounds from being found in this
        // one.
        const std::string key = "bench-" + std::to_string(r);
        Member a("127.0.0.2", key, seeds);
        if (!a.node->start()) return 1;
        const std::string a_endpoint = "127.0.0.2:" + std::to_string(a.node->listen_port());
        // The second node may start only after the swarm has logged the first one's endpoint under
        // the hash. Otherwise the measured time would also include the first node's announce.
        if (!printed(node_id_to_hex(DhtDiscovery::hash_for_key(key)) + " " + a_endpoint)) {
            std::printf("round %d: the first node's announce was not stored\n", r);
            return 1;
        }
        // Built before the clock is read, so construction is not part of the measured time, while
        // start() is.
        Member b("127.0.0.3", key, seeds);
        const auto start = SteadyClock::now();
        if (!b.node->start()) return 1;
        // Polling just decides when to go on. The time itself was taken in the callback, so the
        // polling interval does not add to it.
        if (!test_support::wait_until([&] { return b.is_connected(); }, 20000ms)) {
            std::printf("round %d: the nodes did not meet\n", r);
            return 1;
        }
        {
            std::lock_guard lock(b.mutex);
            ours.push_back(
                std::chrono::duration<double, std::milli>(b.connected_at - start).count());
        }
        // Times the second node's stop alone, while the first is still running; the first is
        // stopped afterwards, untimed.
        const auto stop_start = SteadyClock::now();
        b.node->stop();
        stops.push_back(ms_since(stop_start));
        a.node->stop();

        // The reference: node 3 of the swarm announces a fresh hash, node 17 looks it up.
        const std::string hash = node_id_to_hex(DhtDiscovery::hash_for_key("js-" + key));
        const auto js_start = SteadyClock::now();
        send("announce 3 " + hash + " 7000");
        if (!printed("announce-done 3 " + hash)) return 1;
        // A second clock starts once the announce is done, so theirs holds announce plus lookup
        // and lookups the lookup alone.
        const auto lookup_start = SteadyClock::now();
        send("lookup 17 " + hash);
        if (!printed("peer 17 " + hash)) return 1;
        theirs.push_back(ms_since(js_start));
        lookups.push_back(ms_since(lookup_start));
    }
    ::close(fd);
    // A quick run has a single sample, so its p50 and p95 are the same number.
    const double p50 = percentile(ours, 0.5), p95 = percentile(ours, 0.95);
    const double j50 = percentile(theirs, 0.5), j95 = percentile(theirs, 0.95);
    std::printf("dht discovery, 20 npm bittorrent-dht nodes, %d rounds\n", rounds);
    std::printf("  second node start -> peer connected: p50 %.1f ms  p95 %.1f ms\n", p50, p95);
    std::printf("  js pair announce -> lookup found:     p50 %.1f ms  p95 %.1f ms\n", j50, j95);
    std::printf("  js lookup alone:                      p50 %.1f ms  p95 %.1f ms\n",
                percentile(lookups, 0.5), percentile(lookups, 0.95));
    // The ratio compares medians and prints 0 if the reference median is zero. At 600 ms for ours
    // and 400 ms for the pair it would print 1.50.
    std::printf("  ratio (ours / js) p50: %.2f  (goal: p50 < 1000 ms and ratio <= 2)\n",
                j50 > 0 ? p50 / j50 : 0.0);
    // The percentile at 1.0 is the largest sample, hence the label max.
    std::printf("  stop with STUN idle: p50 %.1f ms  max %.1f ms  (goal < 100 ms)\n",
                percentile(stops, 0.5), percentile(stops, 1.0));
    return 0;
}
