// vell-test-labels: needs-netns interop nosan
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include "p2p/base/file_helpers.h"
#include "p2p/dht/dht_client.h"
#include "p2p/tests/support/private_network.h"
#include "p2p/tests/support/test_support.h"

// Our client among other DHT implementations, in a network namespace of the test's own: a swarm
// of npm bittorrent-dht nodes and a python3-libtorrent session (scripts/setup installs both),
// each node on its own 127.0.0.x.
namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

std::string hex(const NodeId& h) {
    return node_id_to_hex(h);
}

NodeId hash_of(uint8_t fill) {
    NodeId h{};
    h.fill(fill);
    return h;
}

// A helper program that reads commands from a FIFO and prints what happens to its log.
class Helper {
  public:
    Helper(const test_support::TempDir& dir, const std::string& name,
           const std::vector<std::string>& argv_before_fifo,
           const std::vector<std::string>& argv_after_fifo)
        : log_(dir.file(name + ".log")), fifo_(dir.file(name + ".fifo")) {
        if (::mkfifo(fifo_.c_str(), 0600) != 0) return;
        fd_ = ::open(fifo_.c_str(), O_RDWR);  // never blocks, and the reader never sees an end
        std::vector<std::string> argv = argv_before_fifo;
        argv.push_back(fifo_);
        argv.insert(argv.end(), argv_after_fifo.begin(), argv_after_fifo.end());
        child_ = test_support::Child(argv, log_);
    }
    ~Helper() {
        if (fd_ >= 0) ::close(fd_);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    std::string output() const { return test_support::read_whole_file(log_); }
    bool printed(const std::string& text, std::chrono::milliseconds limit = 20000ms) const {
        return wait_until([&] { return output().find(text) != std::string::npos; }, limit);
    }
    // The words after the first line starting with `head`.
    std::vector<std::string> line_after(const std::string& head) const {
        std::istringstream in(output());
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(head, 0) != 0) continue;
            std::istringstream words(line.substr(head.size()));
            std::vector<std::string> out;
            for (std::string w; words >> w;) out.push_back(w);
            return out;
        }
        return {};
    }

  private:
    std::string log_, fifo_;
    int fd_ = -1;
    test_support::Child child_;
};

class DhtInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = testing::enter_private_network();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    test_support::TempDir dir_{"vell-dht-interop"};
};

TEST_F(DhtInterop, NpmSwarmBootstrapsOurClientAndFindsItsAnnounce) {
    const std::string npm_dir = test_support::source_dir() + "/build/npm";
    const std::string node = test_support::find_program("node");
    if (node.empty() || !directory_exists(npm_dir + "/node_modules/bittorrent-dht"))
        GTEST_SKIP() << "node or the npm bittorrent-dht package is missing (scripts/setup)";
    // Bare imports resolve beside the script, so it runs from the package folder.
    const std::string script = npm_dir + "/dht_swarm.mjs";
    ASSERT_TRUE(copy_file(test_support::source_dir() + "/p2p/tests/dht/dht_swarm.mjs", script));
    Helper swarm(dir_, "swarm", {node, script}, {"10", "10"});
    ASSERT_TRUE(swarm.printed("ready ")) << swarm.output();
    const auto ports = swarm.line_after("ready ");
    ASSERT_EQ(ports.size(), 10u);

    DhtClient ours(0, "127.0.0.2", "", AddressFamily::IPv4);
    ASSERT_TRUE(ours.start());
    const std::string us = "127.0.0.2:" + std::to_string(ours.get_port());

    std::vector<HostEndpoint> seeds;
    for (size_t k = 0; k < ports.size(); ++k)
        seeds.push_back(
            {"127.0.0." + std::to_string(10 + k), static_cast<uint16_t>(std::stoi(ports[k]))});
    ASSERT_TRUE(ours.bootstrap(seeds));
    ASSERT_TRUE(wait_until([&] { return ours.get_routing_table_size() >= 8; }))
        << ours.get_routing_table_size();

    // Our announce (on our UDP port, implied) is stored by the swarm and found by its lookup.
    std::mutex mutex;
    int announce_calls = 0;
    const NodeId ours_hash = hash_of(0x5a);
    ASSERT_TRUE(ours.announce_peer(ours_hash, 0, [&](const std::vector<Address>&, const NodeId&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++announce_calls;
    }));
    ASSERT_TRUE(swarm.printed("announced ")) << swarm.output();
    EXPECT_TRUE(swarm.printed(hex(ours_hash) + " " + us)) << swarm.output();
    swarm.send("lookup 3 " + hex(ours_hash));
    EXPECT_TRUE(swarm.printed("peer 3 " + hex(ours_hash) + " " + us)) << swarm.output();

    // A swarm node's announce is found by our search.
    const NodeId theirs = hash_of(0xa5);
    swarm.send("announce 7 " + hex(theirs) + " 6000");
    ASSERT_TRUE(swarm.printed("announce-done 7 " + hex(theirs) + " ok")) << swarm.output();
    std::vector<Address> found;
    ASSERT_TRUE(ours.find_peers(theirs, [&](const std::vector<Address>& peers, const NodeId&) {
        std::lock_guard<std::mutex> lock(mutex);
        found.insert(found.end(), peers.begin(), peers.end());
    }));
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(found.begin(), found.end(), Address("127.0.0.17", 6000)) != found.end();
    }));
    ours.stop();
}

// Collects every peer a client's callbacks report.
struct Peers {
    std::mutex mutex;
    std::vector<Address> seen;
    DhtClient::PeerCallback callback() {
        return [this](const std::vector<Address>& peers, const NodeId&) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.insert(seen.end(), peers.begin(), peers.end());
        };
    }
    bool has(const Address& a) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(seen.begin(), seen.end(), a) != seen.end();
    }
};

TEST_F(DhtInterop, LibtorrentSessionAnnouncesAndFindsBothWays) {
    const std::string python = test_support::python3_path();
    std::string out;
    if (python.empty() ||
        test_support::run_program({python, "-c", "import libtorrent"}, "", out) != 0)
        GTEST_SKIP() << "python3-libtorrent is missing (scripts/setup installs it)";
    // Declared before the clients so that they outlive them: a search still running when the
    // test ends keeps reporting peers until its client stops.
    Peers announced, found;
    // Two of our clients, so that each side's announce is stored by a node the other asks.
    DhtClient store(0, "127.0.0.3", "", AddressFamily::IPv4);
    DhtClient ours(0, "127.0.0.2", "", AddressFamily::IPv4);
    ASSERT_TRUE(store.start());
    ASSERT_TRUE(ours.start());
    const std::string store_at = "127.0.0.3:" + std::to_string(store.get_port());
    Helper session(dir_, "libtorrent",
                   {python, test_support::source_dir() + "/p2p/tests/dht/dht_lt_session.py"},
                   {"127.0.0.30", "6881", store_at});
    ASSERT_TRUE(session.printed("ready 6881")) << session.output();
    ASSERT_TRUE(ours.bootstrap({{"127.0.0.3", store.get_port()}, {"127.0.0.30", 6881}}));
    ASSERT_TRUE(wait_until([&] { return ours.get_routing_table_size() >= 2; })) << session.output();

    const NodeId ours_hash = hash_of(0x3c);
    ASSERT_TRUE(ours.announce_peer(ours_hash, 0, announced.callback()));
    EXPECT_TRUE(session.printed("announced " + hex(ours_hash) +
                                " 127.0.0.2:" + std::to_string(ours.get_port())))
        << session.output();
    const std::string us = "127.0.0.2:" + std::to_string(ours.get_port());
    EXPECT_TRUE(wait_until([&] {
        session.send("get_peers " + hex(ours_hash));
        return session.printed("peer " + hex(ours_hash) + " " + us, 500ms);
    })) << session.output();

    const NodeId theirs = hash_of(0xc3);
    session.send("announce " + hex(theirs));
    EXPECT_TRUE(wait_until([&] {
        ours.cancel_search(theirs);
        (void)ours.find_peers(theirs, found.callback());
        return wait_until([&] { return found.has(Address("127.0.0.30", 6881)); }, 500ms);
    })) << session.output();
    session.send("quit");
}

}  // namespace
}  // namespace libvell
