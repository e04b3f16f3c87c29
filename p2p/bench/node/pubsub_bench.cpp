// Publish/subscribe among 20 nodes in one process on loopback TCP with Noise, every node
// subscribed to one topic, 1 KiB payloads. Beside it, in the same run, a plain channel broadcast
// of the same bytes from the publisher to its 19 direct peers. Printed: deliveries per second,
// frames sent per delivery, CPU time per delivery and their ratio to the broadcast; publish-to-
// last-subscriber latency at 1,000 publications/s; resident memory over a long publishing run;
// and the ping service's round trip beside a small channel message's round trip.
//
//   pubsub_bench                    a short run (CI's smoke stage)
//   VELL_BENCH_FULL=1 pubsub_bench  longer phases and 1,000,000 publications for the memory run
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/node/ping_service.h"
#include "p2p/node/pubsub.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Node 0 publishes, so a message has arrived everywhere after 20 - 1 = 19 deliveries. Some printed
// labels spell out 19 and must change together with kNodes.
constexpr size_t kNodes = 20;
constexpr size_t kPayload = 1024;
constexpr size_t kReceivers = kNodes - 1;

// RUSAGE_SELF sums user and system time over the threads of the process, so the difference of two
// readings covers publisher, forwarding nodes and receivers together, plus the benchmark's own
// polling.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second number in statm is resident pages; the factor 4 gives KiB for 4 KiB pages. If the
// file cannot be read, the result is 0.
long rss_kib() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4;
}

// Send and arrival stamps share one steady clock in one process, so stamps taken on different
// nodes can be subtracted directly.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Works on a copy because it sorts. The index is p * n rounded down: 300 samples at p = 0.5 give
// v[150], and the clamp keeps p = 1.0 on the last element.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The condition is tested before the deadline, so a result that came in during the last sleep
// still counts. A caller that times its wait also measures the rest of the current 100 us sleep.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

NodeConfig bench_config() {
    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.enable_udp = false;
    c.preferred_transport = 0;
    return c;  // Noise
}

struct Swarm {
    std::vector<std::unique_ptr<Node>> nodes;
    // Borrowed pointers: the PubSub objects were handed to the nodes, and ps[i] belongs to
    // nodes[i].
    std::vector<PubSub*> ps;
    std::atomic<uint64_t> deliveries{0};
    // Latency phase: arrival count and latest arrival per publication index.
    std::vector<std::atomic<int64_t>> last_arrival;
    std::vector<std::atomic<int>> arrivals;
    std::atomic<bool> timing{false};

    // Atomics cannot be moved, so both vectors get their final size here, filled with zeros. The
    // handlers are registered before start(), and they capture this, so the Swarm must stay where
    // it is.
    explicit Swarm(size_t max_timed) : last_arrival(max_timed), arrivals(max_timed) {
        for (size_t i = 0; i < kNodes; ++i) {
            nodes.push_back(std::make_unique<Node>(bench_config()));
            ps.push_back(nodes.back()->add_subsystem(std::make_unique<PubSub>()));
            // Broadcasts and topic messages add to the same counter, which lets drive() pace and
            // time either kind; the phases therefore have to run one after another.
            nodes.back()->router().on_channel("bench", [this](const Peer&, ByteView) {
                deliveries.fetch_add(1, std::memory_order_relaxed);
            });
            if (!ps.back()->subscribe("t", [this, i](const PeerId&, const std::string&, ByteView d,
                                                     const PeerId&) { on_message(i, d); }))
                std::abort();
        }
    }
    void on_message(size_t node, ByteView d) {
        if (node == 0) return;  // the publisher's own copy
        deliveries.fetch_add(1, std::memory_order_relaxed);
        // Outside the latency phase the payload is filler, so its first eight bytes must not be
        // taken for a publication index.
        if (!timing.load(std::memory_order_relaxed)) return;
        uint64_t index;
        std::memcpy(&index, d.data, sizeof index);
        if (index >= arrivals.size()) return;
        const int64_t t = now_ns();
        int64_t prev = last_arrival[index].load();
        // Keeps the latest time when several nodes report at once. A failed exchange reloads prev,
        // so the loop ends as soon as a stamp at or after t is stored.
        while (prev < t && !last_arrival[index].compare_exchange_weak(prev, t)) {
        }
        // Counted after the time is stored, so a reader that sees 19 arrivals also sees the final
        // last_arrival.
        arrivals[index].fetch_add(1);
    }
    bool start() {
        // Every node has to be started before the dials below, which ask the target for its
        // listen_port().
        for (auto& n : nodes)
            if (!n->start()) return false;
        // Starting j at i + 1 dials each pair once: 20 * 19 / 2 = 190 connections.
        for (size_t i = 0; i < kNodes; ++i)
            for (size_t j = i + 1; j < kNodes; ++j)
                nodes[i]->connect("127.0.0.1", nodes[j]->listen_port());
        return wait_for([&] {
            for (size_t i = 0; i < kNodes; ++i)
                if (nodes[i]->peer_count() != kNodes - 1 || ps[i]->mesh_peers("t").size() < 4)
                    return false;
            return true;
        });
    }
    ~Swarm() {
        // Members are destroyed in reverse order, so the counters go before the nodes. Stopping
        // the nodes here comes while the counters their handlers use still exist.
        for (auto& n : nodes) n->stop();
    }
};

struct Rate {
    double per_second = 0;
    double cpu_us_per_delivery = 0;
};

// Sends `count` messages through `send`, at most `window` of them not yet delivered everywhere.
Rate drive(Swarm& s, uint64_t count, const std::function<void(uint64_t)>& send) {
    const uint64_t window = 64;
    const uint64_t base = s.deliveries.load();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (uint64_t k = 0; k < count; ++k) {
        // The count is the sum over receivers. At k = 100 the loop waits for (100 - 64) * 19 = 684
        // deliveries before it sends, which limits the backlog queued in the nodes.
        if (k >= window)
            wait_for([&] { return s.deliveries.load() - base >= (k - window) * kReceivers; });
        send(k);
    }
    if (!wait_for([&] { return s.deliveries.load() - base >= count * kReceivers; }, 60s))
        std::fprintf(stderr, "deliveries stalled at %llu of %llu\n",
                     static_cast<unsigned long long>(s.deliveries.load() - base),
                     static_cast<unsigned long long>(count * kReceivers));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double delivered = static_cast<double>(s.deliveries.load() - base);
    // Divides by what really arrived, so a stalled run is not credited with deliveries that are
    // missing. The time includes draining the last window.
    return Rate{delivered / secs, (cpu_seconds() - cpu0) * 1e6 / delivered};
}

void throughput(Swarm& s, uint64_t count) {
    std::vector<uint8_t> payload(kPayload, 0x5a);
    const Rate bc =
        drive(s, count, [&](uint64_t) { (void)s.nodes[0]->broadcast("bench", ByteView(payload)); });
    const Rate pub = drive(s, count, [&](uint64_t) {
        if (!s.ps[0]->publish("t", ByteView(payload))) std::abort();
    });
    std::printf("%-34s %12s %16s\n", "1 KiB to 19 receivers", "deliveries/s", "CPU us/delivery");
    std::printf("%-34s %12.0f %16.2f\n", "channel broadcast (reference)", bc.per_second,
                bc.cpu_us_per_delivery);
    std::printf("%-34s %12.0f %16.2f\n", "publish", pub.per_second, pub.cpu_us_per_delivery);
    std::printf("publish / broadcast CPU per delivery: %.2fx (goal <= 8x)\n",
                pub.cpu_us_per_delivery / bc.cpu_us_per_delivery);

    // Frames: every type-3 frame any node sends, counted over a run of its own.
    std::atomic<uint64_t> frames{0}, publish_frames{0};
    // The filters count on every node, so frames forwarded by subscribers are included, not just
    // the publisher's. Returning true lets the frame go out.
    for (PubSub* p : s.ps)
        p->set_send_filter_for_test([&](const PeerId&, ByteView body) {
            frames.fetch_add(1, std::memory_order_relaxed);
            if (body.size > 0 && body[0] == 0)
                publish_frames.fetch_add(1, std::memory_order_relaxed);
            return true;
        });
    const uint64_t before = s.deliveries.load();
    // The + 1 keeps the run from being empty for small counts; 1000 gives 251 publications and
    // 4769 expected deliveries.
    drive(s, count / 4 + 1, [&](uint64_t) { (void)s.ps[0]->publish("t", ByteView(payload)); });
    const double delivered = static_cast<double>(s.deliveries.load() - before);
    // The filters refer to local counters of this function, so they must be removed before it
    // returns.
    for (PubSub* p : s.ps) p->set_send_filter_for_test({});
    std::printf("frames sent per delivery: %.2f (PUBLISH %.2f); broadcast: 1.00\n",
                static_cast<double>(frames.load()) / delivered,
                static_cast<double>(publish_frames.load()) / delivered);
}

// Needs 0 < count <= max_timed of the Swarm. The arrival slots are not reset, so a second call on
// the same Swarm would add to the old counts.
void latency(Swarm& s, size_t count) {
    std::vector<uint8_t> payload(kPayload, 0x33);
    std::vector<int64_t> sent(count);
    s.timing = true;
    const auto t0 = Clock::now();
    for (uint64_t k = 0; k < count; ++k) {
        // Due times are counted from t0, not from the previous send, so one late publication does
        // not shift the rest: k = 250 is due at 250 ms.
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(k));  // 1,000 per second
        std::memcpy(payload.data(), &k, sizeof k);
        // Stamped before publish(), so the time spent inside that call is part of the latency.
        sent[k] = now_ns();
        (void)s.ps[0]->publish("t", ByteView(payload));
    }
    // Waits for the last index alone; earlier ones may still be short of arrivals, which the loop
    // below checks one by one.
    wait_for([&] { return s.arrivals[count - 1].load() == static_cast<int>(kReceivers); });
    s.timing = false;
    std::vector<double> ms;
    size_t incomplete = 0;
    for (size_t k = 0; k < count; ++k) {
        if (s.arrivals[k].load() != static_cast<int>(kReceivers)) ++incomplete;
        ms.push_back(static_cast<double>(s.last_arrival[k].load() - sent[k]) / 1e6);
    }
    std::printf(
        "publish -> last of 19 subscribers at 1,000/s over %zu: p50 %.2f ms, p99 %.2f ms "
        "(goal p99 < 20 ms)%s\n",
        count, percentile(ms, 0.5), percentile(ms, 0.99),
        incomplete ? " INCOMPLETE DELIVERIES" : "");
}

void memory(Swarm& s, uint64_t count) {
    std::vector<uint8_t> payload(kPayload, 0x77);
    const uint64_t warm = count / 10;
    long at_warm = 0;
    drive(s, count, [&](uint64_t k) {
        // Runs just before publication number warm is sent, so with 1,000,000 the first 100,000
        // count as warm-up and their growth stays out of the difference.
        if (k == warm) at_warm = rss_kib();
        (void)s.ps[0]->publish("t", ByteView(payload));
    });
    const long end = rss_kib();
    std::printf(
        "RSS over %llu publications: %ld KiB after the first tenth, %ld KiB at the end "
        "(%+ld KiB)\n",
        static_cast<unsigned long long>(count), at_warm, end, end - at_warm);
}

// The ping service's figure beside a small channel message's round trip between the same nodes.
void ping(int cycles_ms) {
    Node a(bench_config()), b(bench_config());
    PingService* pa = a.add_subsystem(std::make_unique<PingService>(cycles_ms));
    b.add_subsystem(std::make_unique<PingService>(cycles_ms));
    std::atomic<int64_t> echoed{0};
    b.router().on_channel("echo", [](const Peer& p, ByteView d) { p.send("back", d); });
    a.router().on_channel("back", [&](const Peer&, ByteView) { echoed.fetch_add(1); });
    if (!a.start() || !b.start()) std::abort();
    a.connect("127.0.0.1", b.listen_port());
    wait_for([&] { return a.peer_count() == 1; });
    std::vector<double> rtt_ms;
    const uint8_t small[8] = {};
    for (int i = 0; i < 500; ++i) {
        // Read before sending, so a reply that comes back before the wait begins is still noticed.
        // One message is in flight at a time.
        const int64_t before = echoed.load();
        const int64_t t = now_ns();
        (void)a.send(b.local_id(), "echo", ByteView(small, sizeof small));
        wait_for([&] { return echoed.load() > before; });
        rtt_ms.push_back(static_cast<double>(now_ns() - t) / 1e6);
    }
    wait_for([&] { return pa->last_rtt(b.local_id()).has_value(); });
    const double message = percentile(rtt_ms, 0.5);
    // The service reports whole milliseconds, or -1 here if it has no figure: 0 ms beside a 0.180
    // ms message gives a difference of 0.180 ms.
    const int64_t reported = pa->last_rtt(b.local_id()).value_or(-1);
    std::printf(
        "ping RTT reported: %lld ms; small message round trip p50: %.3f ms; difference "
        "%.3f ms (goal within 1 ms)\n",
        static_cast<long long>(reported), message,
        std::abs(static_cast<double>(reported) - message));
    // The handler on a refers to the local echoed, which is destroyed before the nodes, so both
    // are stopped first.
    a.stop();
    b.stop();
}

}  // namespace
}  // namespace libvell

int main() {
    using namespace libvell;
    Logger::getInstance().set_min_level(WARN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Only the variable's presence matters; VELL_BENCH_FULL=0 also selects the long run.
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    const size_t timed = full ? 10000 : 300;
    Swarm swarm(timed);
    if (!swarm.start()) {
        std::fprintf(stderr, "the swarm did not form\n");
        return 1;
    }
    throughput(swarm, full ? 20000 : 1000);
    latency(swarm, timed);
    memory(swarm, full ? 1000000 : 5000);
    ping(full ? 1000 : 100);
    return 0;
}
