// The reconnection service's loop pass with 1,024 targets and 1,000 connected peers of 32
// addresses each, and the address book's text for 4,096 records beside nlohmann-json's dump of
// the same array (built and written with two-space indentation), in the same run; and a JSON
// ping's round trip on the reactor that runs the service, idle and while 100 peers connect (the
// service notes each new peer there and saves its book on its own thread).
//
//   reconnection_bench                    a short run (CI's smoke stage)
//   VELL_BENCH_FULL=1 reconnection_bench  more repetitions
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/json.h"
#include "p2p/base/logger.h"
#include "p2p/node/message_json.h"
#include "p2p/node/node.h"
#include "p2p/reconnect/reconnection_service.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;

Address address(uint32_t n, uint16_t port) {
    return Address(IpAddress::from_v4({10, static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}),
                   port);
}

// Needs reps >= 1. For an even count it takes the upper of the two middle values: 20 runs give
// us[10]. The median keeps a few slow runs from moving the figure.
template <typename F>
double median_us(int reps, F&& f) {
    std::vector<double> us;
    for (int i = 0; i < reps; ++i) {
        const auto t = Clock::now();
        f();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::sort(us.begin(), us.end());
    return us[us.size() / 2];
}

// Drives the service by hand against a recording network filled with made-up peers. The network,
// bus and registry are declared before the service, so they outlive it.
void loop_pass(int reps) {
    testing::RecordingNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    ReconnectionService svc;
    NodeContext ctx{&net, &bus, &registry};
    svc.attach(ctx);
    for (uint32_t i = 0; i < 1000; ++i) {
        PeerInfo p;
        p.id = testing::RecordingNetwork::peer(static_cast<uint8_t>(i));
        // peer() is given just eight bits, so the rest of i goes into the second byte: i = 300
        // passes 44 above and stores 1 here. Without it, 44 and 300 would share an id.
        p.id.bytes[1] = static_cast<uint8_t>(i >> 8);
        p.dialled = address(i, 4000);
        p.listen_endpoint = address(i, 4001);
        for (uint16_t k = 0; k < 32; ++k) p.addresses.push_back(address(i, 5000 + k));
        net.infos.push_back(p);
    }
    // Targets use numbers 500 to 1523. The first 500 equal the dialled addresses of peers 500 to
    // 999; the other 524 match no peer.
    for (uint32_t i = 0; i < 1024; ++i) svc.add(address(i + 500, 4000));  // half connected
    // An untimed first pass, so the work of meeting the new targets stays out of the median.
    svc.run_pass();
    const double us = median_us(reps, [&] {
        // The recorded dials are taken out after each pass so the list does not grow from one
        // repetition to the next; that small cost is part of the time.
        svc.run_pass();
        (void)net.take_dials();
    });
    std::printf("loop pass, 1,024 targets, 1,000 peers x 32 addresses: %.1f us (goal < 1000 us)\n",
                us);
}

void book_text(int reps) {
    std::vector<PeerBook::Entry> entries;
    for (uint32_t i = 0; i < 4096; ++i) {
        PeerBook::Entry e;
        // The largest port is 1024 + 4095 = 5119, so the cast loses nothing. The ids repeat after
        // 256 records, but the addresses stay distinct.
        e.address = address(i, static_cast<uint16_t>(1024 + i));
        e.id = testing::RecordingNetwork::peer(static_cast<uint8_t>(i));
        e.first_seen = 1700000000 + i;
        e.last_seen = e.last_connected = 1760000000 + i;
        e.connect_count = i;
        e.fail_streak = i % 7;
        entries.push_back(e);
    }
    size_t ours_size = 0, theirs_size = 0;
    const double ours = median_us(reps, [&] { ours_size = PeerBook::encode(entries).size(); });
    const double theirs = median_us(reps, [&] {
        // The ordered variant keeps fields in insertion order, where the default one sorts them by
        // key. Building the tree is timed along with the dump.
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const PeerBook::Entry& e : entries) {
            nlohmann::ordered_json o;
            o["ip"] = e.address.ip.to_string();
            o["port"] = e.address.port;
            if (!e.id.is_zero()) o["id"] = e.id.to_hex();
            o["first_seen"] = e.first_seen;
            o["last_seen"] = e.last_seen;
            o["last_connected"] = e.last_connected;
            o["connect_count"] = e.connect_count;
            o["fail_streak"] = e.fail_streak;
            array.push_back(std::move(o));
        }
        theirs_size = array.dump(2).size();
    });
    std::printf(
        "book text of 4,096 records (%zu bytes): %.0f us; nlohmann-json %.0f us (%zu "
        "bytes); ratio %.2fx (goal <= 1.5x)\n",
        ours_size, ours, theirs, theirs_size, ours / theirs);
    test_support::TempDir dir;
    PeerBook book(dir.file("peers.json"));
    for (const PeerBook::Entry& e : entries) book.note_connected(e.address, e.id, e.last_seen);
    // A save waits for the disk, so it gets a quarter of the repetitions but at least three: 5
    // gives 3, 50 gives 12.
    const double save = median_us(std::max(3, reps / 4), [&] { (void)book.save(); });
    std::printf("whole save of 4,096 records (temporary file, fsync, rename): %.0f us\n", save);
}

NodeConfig quiet_config() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.enable_udp = false;
    c.preferred_transport = 0;
    c.reactor_count = 1;  // the service, the pings and the newcomers share one reactor
    return c;
}

// Round trips of a JSON ping answered by `a`, one at a time, while `busy` holds (at least
// `at_least` of them); microseconds, sorted.
class Pinger {
  public:
    // The handler captures this and is not taken back, so the node must be stopped before the
    // Pinger goes away. The node is held by reference and must outlive it.
    Pinger(Node& from, const PeerId& to) : from_(from), to_(to) {
        from_.json()->on("pong", [this](const PeerId&, const Json&) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++pongs_;
            cv_.notify_all();
        });
    }
    // busy() is asked only once at_least samples exist. One ping without an answer for 10 seconds
    // discards the whole run and returns an empty vector, which callers must check before
    // indexing.
    std::vector<double> run(size_t at_least, const std::function<bool()>& busy) {
        std::vector<double> us;
        while (us.size() < at_least || busy()) {
            uint64_t before;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // The count is taken before the send, so a pong that arrives before the wait
                // starts already satisfies its condition and is not missed.
                before = pongs_;
            }
            const auto t = Clock::now();
            from_.json()->send(to_, "ping", Json::object());
            // Locked after the send, so the handler is free to record the pong in the meantime.
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pongs_ > before; }))
                return {};
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        }
        std::sort(us.begin(), us.end());
        return us;
    }

  private:
    Node& from_;
    PeerId to_;
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t pongs_ = 0;
};

// Expects sorted, non-empty input. Integer arithmetic keeps the index in range: 200 samples give
// 198, a single sample gives 0.
double p99(const std::vector<double>& sorted) {
    return sorted[sorted.size() * 99 / 100];
}

void ping_while_peers_connect(size_t pings) {
    test_support::TempDir dir;
    Node a(quiet_config());
    ReconnectionService::Config config;
    config.peer_store_path = dir.file("peers.json");
    a.add_subsystem(std::make_unique<ReconnectionService>(config));
    a.add_subsystem(std::make_unique<MessageJson>());
    a.json()->on(
        "ping", [&a](const PeerId& from, const Json& body) { a.json()->send(from, "pong", body); });
    Node b(quiet_config());
    b.add_subsystem(std::make_unique<MessageJson>());
    if (!a.start() || !b.start()) {
        std::printf("ping beside connecting peers: not measured (nodes did not start)\n");
        return;
    }
    b.connect("127.0.0.1", a.listen_port());
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (a.peer_count() < 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Pinger pinger(b, a.local_id());
    (void)pinger.run(pings / 10, [] { return false; });  // warm up
    // The condition is false from the start, so this takes exactly pings samples, unless one goes
    // unanswered.
    const std::vector<double> idle = pinger.run(pings, [] { return false; });

    constexpr size_t kPeers = 100, kWave = 16;  // the listener admits a few handshakes at a time
    std::vector<std::unique_ptr<Node>> crowd;
    for (size_t i = 0; i < kPeers; ++i) {
        crowd.push_back(std::make_unique<Node>(quiet_config()));
        // The crowd is started after the idle run and before the busy one, so the cost of starting
        // 100 nodes falls in neither.
        crowd.back()->start();
    }
    std::atomic<bool> connecting{true};
    std::thread connector([&] {
        for (size_t done = 0; done < kPeers; done += kWave) {
            // Six waves of 16 make 96 peers; the last wave has the remaining 4.
            const size_t wave = std::min(kWave, kPeers - done);
            for (size_t i = done; i < done + wave; ++i)
                crowd[i]->connect("127.0.0.1", a.listen_port());
            const auto until = Clock::now() + std::chrono::seconds(30);
            // The 1 stands for b, which is already connected: in the third wave done is 32, so the
            // loop waits for 49 peers. After 30 seconds the next wave starts regardless.
            while (a.peer_count() < 1 + done + wave && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        connecting = false;
    });
    // Takes at least a quarter of the idle count, 50 for 200, and goes on until the connector
    // clears the flag.
    const std::vector<double> busy = pinger.run(pings / 4, [&] { return connecting.load(); });
    // The thread works on locals of this function by reference, so it must be joined before the
    // crowd is stopped and before any return.
    connector.join();
    // Read while the nodes still run; b is subtracted, so fewer than 100 shows that some newcomers
    // did not get in.
    const size_t connected = a.peer_count() - 1;
    for (auto& n : crowd) n->stop();
    b.stop();
    a.stop();
    // Checked before the percentiles below, which index into both vectors.
    if (idle.empty() || busy.empty()) {
        std::printf("ping beside connecting peers: not measured (a ping went unanswered)\n");
        return;
    }
    std::printf(
        "JSON ping round trip on the service's reactor: idle p50 %.0f us p99 %.0f us; while %zu "
        "peers connect p50 %.0f us p99 %.0f us (%zu pings); p99 difference %.0f us (goal <= "
        "1000 us)\n",
        idle[idle.size() / 2], p99(idle), connected, busy[busy.size() / 2], p99(busy), busy.size(),
        p99(busy) - p99(idle));
}

}  // namespace
}  // namespace libvell

int main() {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::WARN);
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    libvell::loop_pass(full ? 200 : 20);
    libvell::book_text(full ? 50 : 5);
    // A part that could not be measured says so in its output and leaves the exit code at 0.
    libvell::ping_while_peers_connect(full ? 2000 : 200);
    return 0;
}
