// The DHT engine under load, each figure beside a reference from the same run:
//  - datagrams handled per second by one engine answering queries from many sources, beside the
//    KRPC codec alone (decoding the query, encoding a reply);
//  - the query limiter's cost per datagram with 2k, 10k and 100k sources, beside the 2k figure;
//  - one lookup fed 100 replies of 680 peers each, beside the same merge with a linear dedupe;
//  - lookups in simulated networks of 1,000 (and, full mode, 10,000) engines with 25-150 ms
//    one-way delays: rounds, queries and virtual time per lookup beside log2 N, the share that
//    ends on the true 8 closest, the same with 30 % of the engines dead, heap bytes per engine;
//  - heap and RSS of one engine through a 10-minute simulated flood of queries and announces.
// Smoke mode by default; VELL_BENCH_FULL=1 for the full sizes.
#include <benchmark/benchmark.h>

// The counting allocator below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>

#include <malloc.h>

#include "p2p/base/logger.h"
#include "p2p/dht/engine.h"
#include "p2p/tests/dht/sim_network.h"

namespace {
std::atomic<int64_t> g_live_bytes{0};  // heap bytes in use (usable sizes) while counting
// Counting costs time: off while the timed benchmarks run, on for the memory figures. Blocks
// allocated before counting starts and freed after are never freed while counting, as each
// figure below only compares counts taken during one counted phase.
bool g_counting = false;
}  // namespace

void* operator new(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) {
        if (g_counting)
            g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                                   std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p && g_counting)
        g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                               std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace libvell;
using namespace libvell::dht;

bool full_mode() {
    const char* f = std::getenv("VELL_BENCH_FULL");
    return f && *f == '1';
}

const Nanos kStart = from_seconds(1 * 3600);

struct NullTransport : Transport {
    bool send(const Address&, const std::vector<uint8_t>& bytes) override {
        bytes_out += bytes.size();
        return true;
    }
    uint64_t bytes_out = 0;
};

NodeId random_id(std::mt19937& rng) {
    NodeId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    return id;
}

Address source_address(uint32_t n) {
    return Address(
        IpAddress::from_v4({uint8_t(20 + (n >> 16) % 150), uint8_t(n >> 8), uint8_t(n), 9}), 6881);
}

// Queries of the four kinds as they arrive from other nodes.
std::vector<std::vector<uint8_t>> query_mix() {
    std::mt19937 rng(8);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < 64; ++i) {
        const std::string t{char(i), char(i >> 8)};
        switch (i % 4) {
            case 0:
                out.push_back(KrpcProtocol::encode_message(
                    KrpcProtocol::create_ping_query(t, random_id(rng))));
                break;
            case 1:
                out.push_back(KrpcProtocol::encode_message(
                    KrpcProtocol::create_find_node_query(t, random_id(rng), random_id(rng))));
                break;
            default:
                out.push_back(KrpcProtocol::encode_message(
                    KrpcProtocol::create_get_peers_query(t, random_id(rng), random_id(rng))));
                break;
        }
    }
    return out;
}

void fill_table(Engine& node, std::mt19937& rng, int n) {
    for (int i = 0; i < n; ++i)
        node.routing_table().node_seen(random_id(rng), source_address(900000 + uint32_t(i)), 40,
                                       false, kStart);
}

void BM_EngineDatagrams(benchmark::State& state) {
    NullTransport sink;
    std::mt19937 rng(1);
    Engine node(sink, random_id(rng), false);
    fill_table(node, rng, 300);
    const auto queries = query_mix();
    // 4096 sources, each back every 0.4 s: busy but never over the limiter's budget.
    constexpr uint32_t kSources = 4096;
    Nanos now = kStart;
    uint64_t i = 0;
    for (auto _ : state) {
        now += 100'000;
        node.on_datagram(queries[i % queries.size()], source_address(uint32_t(i % kSources)), now);
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
    state.counters["replied_bytes_per_datagram"] = double(sink.bytes_out) / double(i ? i : 1);
}

// The floor: decoding the query and encoding a reply of the same kind, nothing else.
void BM_CodecOnly(benchmark::State& state) {
    std::mt19937 rng(1);
    const NodeId own = random_id(rng);
    std::vector<KrpcNode> eight;
    for (int k = 0; k < 8; ++k) eight.push_back({random_id(rng), source_address(uint32_t(k))});
    const auto queries = query_mix();
    uint64_t i = 0;
    for (auto _ : state) {
        auto q = KrpcProtocol::decode_message(queries[i % queries.size()]);
        KrpcMessage r =
            q->query_type == KrpcQueryType::Ping
                ? KrpcProtocol::create_ping_response(q->transaction_id, own)
                : KrpcProtocol::create_find_node_response(q->transaction_id, own, eight);
        r.ip = source_address(uint32_t(i));
        benchmark::DoNotOptimize(KrpcProtocol::encode_message(r));
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(i));
}

void BM_Limiter(benchmark::State& state) {
    const uint32_t sources = static_cast<uint32_t>(state.range(0));
    std::vector<IpAddress> ips;
    for (uint32_t n = 0; n < sources; ++n) ips.push_back(source_address(n).ip);
    DosBlocker limiter;
    // Every source comes back 40 times per 10-second window: busy, never banned.
    const Nanos step = 250'000'000 / sources;
    Nanos now = kStart;
    // Every source seen once before timing: the figure is the steady state, not the inserts.
    for (const IpAddress& ip : ips) {
        now += step;
        benchmark::DoNotOptimize(limiter.allow(ip, now));
    }
    uint64_t i = 0;
    for (auto _ : state) {
        now += step;
        benchmark::DoNotOptimize(limiter.allow(ips[i % sources], now));
        ++i;
    }
}

// 100 candidates, each answering with 680 peers drawn from a pool of 20,000.
struct PeerFeed {
    std::vector<KrpcMessage> replies;
    PeerFeed() {
        std::mt19937 rng(4);
        for (int r = 0; r < 100; ++r) {
            KrpcMessage m = KrpcProtocol::create_get_peers_response("", random_id(rng), {}, "tok");
            for (int k = 0; k < 680; ++k) {
                const uint32_t p = rng() % 20000;
                m.values.push_back(
                    Address(IpAddress::from_v4({198, 18, uint8_t(p >> 8), uint8_t(p)}),
                            uint16_t(1000 + p)));
            }
            replies.push_back(std::move(m));
        }
    }
};

const PeerFeed& feed() {
    static const PeerFeed f;
    return f;
}

void BM_LookupFed100Replies(benchmark::State& state) {
    std::mt19937 rng(2);
    for (auto _ : state) {
        NullTransport sink;
        RoutingTable table(random_id(rng), true);
        RpcManager rpc(sink);
        size_t peers_seen = 0;
        FindPeers lookup(
            table, rpc, table.self_id(), random_id(rng), IpFamily::V4,
            [&](const std::vector<Address>& b) { peers_seen += b.size(); }, nullptr);
        for (int k = 0; k < 100; ++k)
            lookup.add_entry(random_id(rng), source_address(uint32_t(k)), 0);
        const auto results = lookup.results();  // the candidates, before any answer reorders them
        for (size_t k = 0; k < results.size(); ++k)
            results[k]->on_response(feed().replies[k], 50, kStart);
        benchmark::DoNotOptimize(peers_seen);
    }
}

// The same merge with the linear search a vector alone would need, over the first 10 replies
// only (all 100 take seconds).
void BM_LinearDedupe10Replies(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Address> found;
        for (size_t r = 0; r < 10; ++r)
            for (const Address& a : feed().replies[r].values)
                if (std::find(found.begin(), found.end(), a) == found.end()) found.push_back(a);
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_EngineDatagrams);
BENCHMARK(BM_CodecOnly);
BENCHMARK(BM_Limiter)->Arg(2000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_LookupFed100Replies)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinearDedupe10Replies)->Unit(benchmark::kMillisecond);

class Keep : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) ns[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;  // in each benchmark's own unit
};

// ---- simulated networks ----

struct LookupFigures {
    double median_rounds = 0, median_queries = 0, median_ms = 0, exact_share = 0;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

LookupFigures run_lookups(sim::Network& net, int count, std::mt19937& rng) {
    std::vector<double> rounds, queries, ms;
    int exact = 0;
    const int n = static_cast<int>(net.size());
    for (int k = 0; k < count; ++k) {
        int from;
        do from = int(rng() % uint32_t(n));
        while (net.at(from).dead);
        const NodeId target = random_id(rng);
        Engine& node = net.node(from);
        FindPeers* lookup = nullptr;
        bool done = false;
        std::vector<NodeId> closest;
        const Nanos began = net.now();
        auto l = std::make_unique<FindPeers>(
            node.routing_table(), node.rpc(), node.own_id(), target, node.family(), nullptr,
            [&](const std::vector<Address>&) {
                for (const auto& o : lookup->results())
                    if ((o->flags & Observer::Alive) != 0 && closest.size() < 8)
                        closest.push_back(o->id);
                rounds.push_back(lookup->round());
                queries.push_back(double(lookup->queries_sent()));
                done = true;
            });
        lookup = l.get();
        net.set_ticking(from, true);
        node.start_lookup(std::move(l), net.now());
        net.run_until([&] { return done; }, from_seconds(300));
        net.set_ticking(from, false);
        ms.push_back(static_cast<double>(net.now() - began) / 1e6);
        exact += closest == net.closest_live(target, 8);
    }
    return {median(rounds), median(queries), median(ms), double(exact) / count};
}

void simulated_network(int engines, int lookups) {
    const int64_t heap_before = g_live_bytes.load();
    sim::Options o;
    o.seed = 12;
    sim::Network net(o);
    net.tick_new_engines = false;
    for (int i = 0; i < engines; ++i) net.add_engine();
    net.fill_tables(8);
    const double per_engine = double(g_live_bytes.load() - heap_before) / engines;
    std::mt19937 rng(13);
    const LookupFigures healthy = run_lookups(net, lookups, rng);
    for (int i = 0; i < engines; ++i)
        if (rng() % 10 < 3) net.at(i).dead = true;
    const LookupFigures dead = run_lookups(net, lookups, rng);
    const double log2n = std::log2(double(engines));
    std::printf(
        "\nsimulated network of %d engines, %d lookups each way (BEP 5 expectation: log2 N = "
        "%.1f)\n"
        "  healthy: median rounds %.0f (goal <= %.1f, %s), median queries %.0f (goal <= %.0f, %s), "
        "median %.0f ms, %.1f %% on the true 8 closest (goal >= 99 %%, %s)\n"
        "  30 %% dead: median rounds %.0f, queries %.0f, median %.0f ms = %.2fx the healthy time "
        "(goal <= 2x, %s), %.1f %% on the true 8 closest live\n"
        "  heap per engine with a filled table: %.0f bytes (goal <= 262144, %s)\n",
        engines, lookups, log2n, healthy.median_rounds, log2n,
        healthy.median_rounds <= log2n ? "met" : "not met", healthy.median_queries, 3 * log2n,
        healthy.median_queries <= 3 * log2n ? "met" : "not met", healthy.median_ms,
        100 * healthy.exact_share, healthy.exact_share >= 0.99 ? "met" : "not met",
        dead.median_rounds, dead.median_queries, dead.median_ms, dead.median_ms / healthy.median_ms,
        dead.median_ms <= 2 * healthy.median_ms ? "met" : "not met", 100 * dead.exact_share,
        per_engine, per_engine <= 262144 ? "met" : "not met");
}

long rss_kb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4;
}

// One engine through ten simulated minutes of get_peers and announces for made-up hashes (with
// the tokens it handed out) and pings from a stream of new sources.
void flood(int per_second) {
    struct Catch : Transport {
        bool send(const Address&, const std::vector<uint8_t>& bytes) override {
            last = bytes;
            return true;
        }
        std::vector<uint8_t> last;
    } sink;
    std::mt19937 rng(21);
    Engine node(sink, random_id(rng), false);
    fill_table(node, rng, 300);
    Nanos now = kStart;
    int64_t heap_at_2 = 0, heap_at_5 = 0, heap_at_10 = 0;
    long rss_at_2 = 0, rss_at_10 = 0;
    uint32_t src = 0;
    for (int second = 1; second <= 600; ++second) {
        for (int k = 0; k < per_second / 3; ++k) {
            now += Nanos{1'000'000 / per_second * 3} * 1000;
            const Address from = source_address(src++ % 3'000'000);
            const NodeId hash = random_id(rng);
            node.on_datagram(KrpcProtocol::encode_message(
                                 KrpcProtocol::create_get_peers_query("gp", random_id(rng), hash)),
                             from, now);
            auto reply = KrpcProtocol::decode_message(sink.last);
            const std::string token = reply ? reply->token : "";
            node.on_datagram(KrpcProtocol::encode_message(KrpcProtocol::create_announce_peer_query(
                                 "an", random_id(rng), hash, 6881, token, false)),
                             from, now);
            node.on_datagram(
                KrpcProtocol::encode_message(KrpcProtocol::create_ping_query("pi", random_id(rng))),
                source_address(src++ % 3'000'000), now);
        }
        node.tick(now);
        if (second == 120) {
            heap_at_2 = g_live_bytes.load();
            rss_at_2 = rss_kb();
        }
        if (second == 300) heap_at_5 = g_live_bytes.load();
    }
    heap_at_10 = g_live_bytes.load();
    rss_at_10 = rss_kb();
    std::printf(
        "flood of %d datagrams/s for 600 simulated s: heap %.2f MB after 2 min, %.2f MB after 5, "
        "%.2f MB after 10 (%.2fx the 2-minute figure, goal flat); RSS %ld KB -> %ld KB; %zu stored "
        "hashes (cap %zu)\n",
        per_second, heap_at_2 / 1e6, heap_at_5 / 1e6, heap_at_10 / 1e6,
        double(heap_at_10) / double(heap_at_2), rss_at_2, rss_at_10, node.peer_store().hash_count(),
        PeerStore::kMaxHashes);
}

}  // namespace

int main(int argc, char** argv) {
    Logger::getInstance().set_min_level(ERROR);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    benchmark::Shutdown();
    const double engine = keep.ns["BM_EngineDatagrams"], codec = keep.ns["BM_CodecOnly"];
    std::printf(
        "\nengine: %.0f datagrams/s on one core (goal >= 300000, %s); the codec alone %.0f/s: "
        "the engine costs %.2fx the codec\n",
        1e9 / engine, 1e9 / engine >= 300000 ? "met" : "not met", 1e9 / codec, engine / codec);
    const double l2 = keep.ns["BM_Limiter/2000"], l10 = keep.ns["BM_Limiter/10000"],
                 l100 = keep.ns["BM_Limiter/100000"];
    std::printf(
        "limiter per datagram: 2k sources %.1f ns, 10k %.1f ns (%.2fx), 100k %.1f ns (%.2fx); "
        "goal within 2x of 2k: %s\n",
        l2, l10, l10 / l2, l100, l100 / l2, l10 <= 2 * l2 && l100 <= 2 * l2 ? "met" : "not met");
    const double fed = keep.ns["BM_LookupFed100Replies"], lin = keep.ns["BM_LinearDedupe10Replies"];
    std::printf(
        "lookup fed 100 replies of 680 peers: %.2f ms (goal < 50 ms, %s); a linear dedupe of only "
        "the first 10 of them %.2f ms (%.1fx the whole lookup)\n",
        fed, fed < 50 ? "met" : "not met", lin, lin / fed);
    const bool full = full_mode();
    g_counting = true;
    simulated_network(1000, full ? 200 : 20);
    if (full) simulated_network(10000, 200);
    flood(full ? 3000 : 300);
    return 0;
}
