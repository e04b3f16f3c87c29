// The reconnection service's loop pass with 1,024 targets and 1,000 connected peers of 32
// addresses each, and the address book's text for 4,096 records beside nlohmann-json's dump of
// the same array (built and written with two-space indentation), in the same run.
//
//   reconnection_bench                    a short run (CI's smoke stage)
//   VELL_BENCH_FULL=1 reconnection_bench  more repetitions
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/traversal/reconnection_service.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;

// Times two workloads and prints median microseconds: repeated reconnection passes against a
// recording network, then address-book encoding and saving. main picks the repetition counts, and
// each workload builds its input before handing median_us the code to time. Both number their
// peers through address(), which spreads n over the last three octets, so 1023 becomes 10.0.3.255.
Address address(uint32_t n, uint16_t port) {
    return Address(IpAddress::from_v4({10, static_cast<uint8_t>(n >> 16),
                                       static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}),
                   port);
}

// Sorting makes the middle sample the result, so one slow run does not skew it. With 20 runs it
// picks index 10, the eleventh smallest, without averaging the middle pair; reps must be at least
// 1.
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

void loop_pass(int reps) {
    testing::RecordingNetwork net;
    EventBus bus;
    ServiceRegistry registry;
    ReconnectionService svc;
    NodeContext ctx{&net, &bus, &registry};
    // The service is attached before targets are added, and being declared after net, bus and
    // registry it is destroyed before them.
    svc.attach(ctx);
    for (uint32_t i = 0; i < 1000; ++i) {
        PeerInfo p;
        p.id = testing::RecordingNetwork::peer(static_cast<uint8_t>(i));
        // peer() receives only the low 8 bits, so i = 0 and i = 256 pass the same argument; the
        // high bits in byte 1 set them apart.
        p.id.bytes[1] = static_cast<uint8_t>(i >> 8);
        p.dialled = address(i, 4000);
        p.listen_endpoint = address(i, 4001);
        for (uint16_t k = 0; k < 32; ++k) p.addresses.push_back(address(i, 5000 + k));
        net.infos.push_back(p);
    }
    // Targets run from 500 to 1523: the first 500 match a peer's dialled address, the other 524
    // match none.
    for (uint32_t i = 0; i < 1024; ++i) svc.add(address(i + 500, 4000));  // half connected
    // One untimed pass keeps first-pass work out of the samples.
    svc.run_pass();
    const double us = median_us(reps, [&] {
        // Emptying the recorded dials each time is part of the measured span.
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
        e.address = address(i, static_cast<uint16_t>(1024 + i));
        // Ids repeat every 256 records, while the addresses differ throughout.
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
        // The array is rebuilt inside the timed code because encode() also starts from the
        // entries; ordered_json keeps the insertion order of the keys.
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
    testing::TempDir dir;
    PeerBook book(dir.file("peers.json"));
    for (const PeerBook::Entry& e : entries) book.note_connected(e.address, e.id, e.last_seen);
    // Saves get a quarter of the repetitions but at least three: 50 gives 12, 5 gives 3.
    const double save = median_us(std::max(3, reps / 4), [&] { (void)book.save(); });
    std::printf("whole save of 4,096 records (temporary file, fsync, rename): %.0f us\n", save);
}

}  // namespace
}  // namespace libvell

int main() {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::WARN);
    // Only the variable's presence counts, so VELL_BENCH_FULL=0 also selects the long run.
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    libvell::loop_pass(full ? 200 : 20);
    libvell::book_text(full ? 50 : 5);
    return 0;
}
