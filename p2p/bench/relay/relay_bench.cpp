// Relayed connections on loopback, Noise on, the relay's byte cap and lifetime off:
//   - MB/s of one relayed stream beside one direct stream (two other nodes), in the same run;
//   - MB/s of 8 relayed streams at once through one relay, beside this build's ChaCha20-Poly1305
//     one-core rate (the relay opens and seals every byte once, so half that rate is its ceiling);
//   - CPU time of the relay's reactor thread per MB carried;
//   - round trip of a small message through the relay beside a direct one (p50/p99);
//   - 32 circuits (8 in the smoke run) saturated towards a neighbour that stops reading: the
//   relay's queued bytes
//     towards it and whether it is closed as a slow consumer (the relay adds no flow control of
//     its own; each circuit's credit bounds what it can queue);
//   - process RSS while streams run for a while (the full run for ten minutes).
// Usage:
//   relay_bench                     smoke run (a few seconds)
//   VELL_BENCH_FULL=1 relay_bench   256 MiB streams, 2000 round trips, the ten-minute soak
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/relay/relay.h"
#include "vell/vell_crypto.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool wait_for(const std::function<bool()>& done, double limit_s = 60) {
    const auto start = Clock::now();
    while (!done()) {
        if (seconds_since(start) > limit_s) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

long thread_cpu_ticks(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t pos = close + 2;
    while (pos < s.size()) {
        size_t end = s.find(' ', pos);
        if (end == std::string::npos) end = s.size();
        fields.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    // Fields after the name start at state (3rd); utime and stime are the 14th and 15th.
    return fields.size() > 12 ? std::stol(fields[11]) + std::stol(fields[12]) : 0;
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

NodeConfig loopback() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.preferred_transport = 0;
    c.enable_udp = false;
    return c;
}

struct Member {
    Node node{loopback()};
    Relay* relay = nullptr;
    std::atomic<uint64_t> bulk{0};
    std::atomic<long> reactor_tid{0};
    std::atomic<bool> stall{false};
    std::function<void(const Peer&)> on_pong;

    explicit Member(Relay::Config config) {
        relay = node.add_subsystem(std::make_unique<Relay>(config));
        node.on_peer_connected([this](const Peer&) { reactor_tid = long(::syscall(SYS_gettid)); });
        node.router().on_channel("bulk", [this](const Peer&, ByteView b) {
            bulk += b.size;
            while (stall.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        node.router().on_channel(
            "ping", [this](const Peer& p, ByteView b) { (void)node.send(p.id, "pong", b); });
        node.router().on_channel("pong", [this](const Peer& p, ByteView) {
            if (on_pong) on_pong(p);
        });
        node.start();
    }
    ~Member() { node.stop(); }
    const PeerId& id() const { return node.local_id(); }
    bool link(Member& other) {
        node.connect("127.0.0.1", other.node.listen_port());
        return wait_for([&] {
            return node.peer_table().info(other.id()).has_value() &&
                   other.node.peer_table().info(id()).has_value();
        });
    }
    bool relayed_to(Member& other) {
        auto info = node.peer_table().info(other.id());
        return info && info->transport == TransportKind::Relay;
    }
};

Relay::Config relay_config(bool offer) {
    Relay::Config c;
    c.offer_relay = offer;
    c.carried_byte_cap = 0;
    c.carried_lifetime_s = 0;
    c.max_carried_circuits = 64;
    c.max_accepted_circuits = 64;
    c.requests_per_window = 1000;
    c.upgrade_to_direct = false;
    return c;
}

// Streams `bytes` from each sender to its receiver at once; MB/s of all together.
double stream(std::vector<std::pair<Member*, Member*>> pairs, uint64_t bytes) {
    const size_t kChunk = 60 << 10;
    std::vector<uint8_t> chunk(kChunk, 0x5a);
    std::vector<uint64_t> start_counts;
    for (auto& [from, to] : pairs) start_counts.push_back(to->bulk.load());
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (auto& [from, to] : pairs)
        senders.emplace_back([&, from = from, to = to] {
            for (uint64_t sent = 0; sent < bytes; sent += kChunk) {
                wait_for([&] { return from->node.peer_writable(to->id()); });
                (void)from->node.send(to->id(), "bulk", ByteView(chunk));
            }
        });
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < pairs.size(); ++i) {
        Member* to = pairs[i].second;
        const uint64_t want = start_counts[i] + (bytes + kChunk - 1) / kChunk * kChunk;
        if (!wait_for([&] { return to->bulk.load() >= want; }, 300)) return 0;
    }
    return double(bytes) * double(pairs.size()) / 1e6 / seconds_since(t0);
}

std::vector<double> round_trips(Member& from, Member& to, int count) {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    from.on_pong = [&](const Peer&) {
        std::lock_guard lock(m);
        answered = true;
        cv.notify_one();
    };
    std::vector<double> us;
    const std::string body = "{\"ping\":1}";
    for (int i = 0; i < count; ++i) {
        std::unique_lock lock(m);
        answered = false;
        const auto t0 = Clock::now();
        (void)from.node.send(to.id(), "ping", ByteView(body));
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return answered; })) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    from.on_pong = nullptr;
    return us;
}

double chachapoly_mbps(double seconds) {
    uint8_t key[32] = {1}, nonce[12] = {2};
    std::vector<uint8_t> buf(16384 + 16, 3);
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    while (seconds_since(t0) < seconds) {
        for (int i = 0; i < 64; ++i) {
            vell_chachapoly_encrypt_inplace(key, nonce, nullptr, 0, buf.data(), 16384);
            bytes += 16384;
        }
    }
    return double(bytes) / 1e6 / seconds_since(t0);
}

int run(bool full) {
    const uint64_t one_bytes = full ? (256ull << 20) : (8ull << 20);
    const uint64_t each_bytes = full ? (64ull << 20) : (2ull << 20);
    const int pings = full ? 2000 : 100;

    Member r(relay_config(true));
    Member a(relay_config(false)), t(relay_config(false));
    Member d1(relay_config(false)), d2(relay_config(false));
    if (!a.link(r) || !t.link(r) || !d1.link(d2)) return 1;
    if (!a.relay->connect_via_relay(t.id()) ||
        !wait_for([&] { return a.relayed_to(t) && t.relayed_to(a); }))
        return 1;

    const double direct = stream({{&d1, &d2}}, one_bytes);
    const long ticks0 = thread_cpu_ticks(r.reactor_tid.load());
    const uint64_t carried0 = r.relay->carried_bytes();
    const double relayed = stream({{&a, &t}}, one_bytes);
    const long ticks = thread_cpu_ticks(r.reactor_tid.load()) - ticks0;
    const double carried_mb = double(r.relay->carried_bytes() - carried0) / 1e6;
    const double ms_per_mb =
        carried_mb > 0 ? double(ticks) * 1000.0 / double(sysconf(_SC_CLK_TCK)) / carried_mb : 0;

    std::vector<double> rtt_direct = round_trips(d1, d2, pings);
    std::vector<double> rtt_relay = round_trips(a, t, pings);

    // Eight relayed streams: four more openers and targets, each pair through R.
    std::vector<std::unique_ptr<Member>> extra;
    std::vector<std::pair<Member*, Member*>> pairs{{&a, &t}};
    for (int i = 0; i < 7; ++i) {
        extra.push_back(std::make_unique<Member>(relay_config(false)));
        extra.push_back(std::make_unique<Member>(relay_config(false)));
        Member& x = *extra[extra.size() - 2];
        Member& y = *extra.back();
        if (!x.link(r) || !y.link(r)) return 1;
        if (!x.relay->connect_via_relay(y.id()) ||
            !wait_for([&] { return x.relayed_to(y) && y.relayed_to(x); }))
            return 1;
        pairs.emplace_back(&x, &y);
    }
    const double eight = stream(pairs, each_bytes);
    const double aead = chachapoly_mbps(full ? 3.0 : 0.3);

    std::printf("relay_bench (%s)\n", full ? "full" : "smoke");
    std::printf("  %-44s %10.1f MB/s\n", "direct stream (reference)", direct);
    std::printf("  %-44s %10.1f MB/s   ratio %.2f (goal >= 0.50)\n", "one relayed stream", relayed,
                direct > 0 ? relayed / direct : 0);
    std::printf("  %-44s %10.1f MB/s\n", "ChaCha20-Poly1305 one core (reference)", aead);
    std::printf("  %-44s %10.1f MB/s   ratio to aead/2 %.2f (goal >= 0.50)\n",
                "8 relayed streams together", eight, aead > 0 ? eight / (aead / 2) : 0);
    std::printf("  %-44s %10.2f ms/MB\n", "relay reactor CPU per MB carried", ms_per_mb);
    const double d50 = percentile(rtt_direct, 0.5), r50 = percentile(rtt_relay, 0.5);
    std::printf("  %-44s %10.0f us p50 %8.0f us p99\n", "round trip direct (reference)", d50,
                percentile(rtt_direct, 0.99));
    std::printf("  %-44s %10.0f us p50 %8.0f us p99   added %.0f us (goal < 200)\n",
                "round trip through the relay", r50, percentile(rtt_relay, 0.99), r50 - d50);

    // 32 circuits saturated towards one neighbour that stops reading.
    {
        Relay::Config many = relay_config(false);
        Member slow(many);
        if (!slow.link(r)) return 1;
        std::vector<std::unique_ptr<Member>> openers;
        const int circuits = full ? 32 : 8;
        for (int i = 0; i < circuits; ++i) {
            openers.push_back(std::make_unique<Member>(relay_config(false)));
            if (!openers.back()->link(r)) return 1;
            if (!openers.back()->relay->connect_via_relay(slow.id()) ||
                !wait_for([&] { return openers.back()->relayed_to(slow); }))
                return 1;
        }
        std::atomic<int> slow_reason{-1};
        const PeerId slow_id = slow.id();
        r.node.on_peer_disconnected([&slow_reason, slow_id](const PeerId& id, CloseReason why) {
            if (id == slow_id) slow_reason = int(why);
        });
        slow.stall = true;
        std::vector<uint8_t> chunk(60 << 10, 1);
        std::atomic<bool> stop{false};
        std::vector<std::thread> senders;
        for (auto& o : openers)
            senders.emplace_back([&, m = o.get()] {
                while (!stop.load() && m->relayed_to(slow))
                    if (!m->node.send(slow.id(), "bulk", ByteView(chunk)))
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
        // Every circuit can put at most its window (256 KiB) on the way: 8 MiB of data in all,
        // plus framing and sealing, against the connection's 8 MiB high-water mark.
        const auto t0 = Clock::now();
        wait_for([&] { return slow_reason.load() >= 0; }, full ? 10 : 1);
        const double after = seconds_since(t0);
        stop = true;
        slow.stall = false;
        for (auto& s : senders) s.join();
        if (slow_reason.load() >= 0)
            std::printf("  slow neighbour of %d saturated circuits      closed %s after %.1f s\n",
                        circuits, to_string(CloseReason(slow_reason.load())), after);
        else
            std::printf("  slow neighbour of %d saturated circuits      kept open over %.1f s\n",
                        circuits, after);
    }

    // RSS while streams run.
    const double soak_s = full ? 600 : 0.5;
    const long rss0 = rss_kib();
    long rss_max = rss0;
    const auto t0 = Clock::now();
    while (seconds_since(t0) < soak_s) {
        stream({{&a, &t}}, 8 << 20);
        rss_max = std::max(rss_max, rss_kib());
    }
    std::printf("  %-44s %10ld KiB at start, %ld KiB max over %.0f s\n",
                "process RSS while streaming", rss0, rss_max, soak_s);
    return 0;
}

}  // namespace
}  // namespace libvell

int main() {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::ERROR);
    return libvell::run(std::getenv("VELL_BENCH_FULL") != nullptr);
}
