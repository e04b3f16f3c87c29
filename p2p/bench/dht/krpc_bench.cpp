// Decode and encode cost of three KRPC datagrams (a ping query, a find_node reply with 8 contacts,
// a get_peers reply with 100 peers): CPU ns per message and heap allocations per decode, beside
// libtorrent's bdecode reading the same fields in the same run. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "p2p/dht/krpc.h"

#ifdef VELL_HAVE_LIBTORRENT
#include <libtorrent/bdecode.hpp>
#endif

namespace {

// Times KRPC decoding and encoding on three fixed datagrams and tallies the heap allocations
// behind the decodes. main builds the datagrams through messages(), registers the benchmarks under
// names such as Decode_Vell/ping, then runs them with RatioReporter, which files each CPU time
// under that name. The closing loop rebuilds the same strings to fetch the figures, so a prefix
// has to change in register_all and main together. The tally covers the whole process, so a decode
// benchmark works with the difference between two readings.
std::atomic<uint64_t> g_allocations{0};

}  // namespace

void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for running out of memory, so an empty request
    // asks for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may choose this sized form for a delete, so it too has to hand the block back to
// free.
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace libvell;

// Byte i is seed * 31 + i * 7 modulo 256, so seed 1 starts 31, 38, 45. The first byte alone tells
// the seeds 0 to 10 used below apart.
NodeId id_with(uint8_t seed) {
    NodeId id;
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return id;
}

// Built on the first call and kept for the whole run, so the references held by the benchmarks
// stay valid.
const std::map<std::string, std::vector<uint8_t>>& messages() {
    static const auto m = [] {
        std::map<std::string, std::vector<uint8_t>> out;
        out["ping"] =
            KrpcProtocol::encode_message(KrpcProtocol::create_ping_query("aa", id_with(1)));
        std::vector<KrpcNode> nodes;
        for (uint8_t i = 0; i < 8; ++i)
            nodes.push_back(
                {id_with(i), Address(IpAddress::from_v4({203, 0, 113, i}), uint16_t(6881 + i))});
        out["find_node_reply"] = KrpcProtocol::encode_message(
            KrpcProtocol::create_find_node_response("ab", id_with(9), nodes));
        std::vector<Address> peers;
        for (int i = 0; i < 100; ++i)
            peers.emplace_back(IpAddress::from_v4({198, 51, uint8_t(i / 256), uint8_t(i)}),
                               uint16_t(40000 + i));
        out["get_peers_reply"] = KrpcProtocol::encode_message(
            KrpcProtocol::create_get_peers_response("ac", id_with(10), peers, "token-0123456789"));
        return out;
    }();
    return m;
}

void BM_Decode_Vell(benchmark::State& state, const char* name) {
    const auto& wire = messages().at(name);
    // Read after messages() has returned, so that building the datagrams never counts as decoding.
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        auto m = KrpcProtocol::decode_message(wire);
        benchmark::DoNotOptimize(m);
    }
    state.counters["allocs"] = double(g_allocations.load() - before) / double(state.iterations());
    state.counters["bytes"] = double(wire.size());
}

// Decodes once outside the loop, so only encoding is timed. The dereference relies on
// decode_message accepting what encode_message wrote.
void BM_Encode_Vell(benchmark::State& state, const char* name) {
    const auto decoded = KrpcProtocol::decode_message(messages().at(name));
    for (auto _ : state) {
        auto wire = KrpcProtocol::encode_message(*decoded);
        benchmark::DoNotOptimize(wire);
    }
}

#ifdef VELL_HAVE_LIBTORRENT
// The same fields the engine reads: t, y, the id, and the method / contacts / peers / token.
void BM_Decode_Libtorrent(benchmark::State& state, const char* name) {
    const auto& wire = messages().at(name);
    lt::bdecode_node root;  // reused, as a DHT keeps its node between datagrams
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        lt::error_code ec;
        root = lt::bdecode(
            {reinterpret_cast<const char*>(wire.data()), static_cast<int>(wire.size())}, ec);
        if (ec || root.type() != lt::bdecode_node::dict_t) state.SkipWithError("bdecode failed");
        // Adding up the lengths makes every lookup count, as the sum goes to DoNotOptimize. An
        // absent key yields an empty string and adds 0, as token does for the ping.
        size_t sum =
            root.dict_find_string_value("t").size() + root.dict_find_string_value("y").size();
        lt::bdecode_node body = root.dict_find_dict("a");
        // A query keeps its arguments under "a" and a reply its values under "r", so the ping
        // stops at the first lookup and both replies need the second.
        if (!body) body = root.dict_find_dict("r");
        sum += body.dict_find_string_value("id").size();
        sum += root.dict_find_string_value("q").size();
        sum += body.dict_find_string_value("nodes").size();
        sum += body.dict_find_string_value("token").size();
        if (lt::bdecode_node values = body.dict_find_list("values"))
            for (int i = 0; i < values.list_size(); ++i)
                sum += values.list_string_value_at(i).size();
        benchmark::DoNotOptimize(sum);
    }
    state.counters["allocs"] = double(g_allocations.load() - before) / double(state.iterations());
}
#endif

void register_all() {
    // The names are string literals, so the pointer handed to each benchmark is still valid when
    // it runs later.
    for (const char* name : {"ping", "find_node_reply", "get_peers_reply"}) {
        benchmark::RegisterBenchmark((std::string("Decode_Vell/") + name).c_str(), BM_Decode_Vell,
                                     name);
#ifdef VELL_HAVE_LIBTORRENT
        benchmark::RegisterBenchmark((std::string("Decode_Libtorrent/") + name).c_str(),
                                     BM_Decode_Libtorrent, name);
#endif
        benchmark::RegisterBenchmark((std::string("Encode_Vell/") + name).c_str(), BM_Encode_Vell,
                                     name);
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates such as the mean of several repetitions are skipped; with repetitions the
        // last run's time is the one kept.
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
    messages();
    register_all();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    for (const char* name : {"ping", "find_node_reply", "get_peers_reply"}) {
        const double vell = reporter.ns[std::string("Decode_Vell/") + name];
        // Without libtorrent nothing was stored under this name, so operator[] yields 0 and the
        // comparison below is left out.
        const double lt = reporter.ns[std::string("Decode_Libtorrent/") + name];
        std::printf("%-16s %4zu bytes: decode vell %8.0f ns", name, messages().at(name).size(),
                    vell);
        // Time over time gives relative speed: 400 ns for libtorrent and 800 ns for vell print
        // 0.50x, just on the goal.
        if (lt > 0)
            std::printf(" | libtorrent %8.0f ns | speed vell/libtorrent %.2fx (goal >= 0.5x)", lt,
                        lt / vell);
        std::printf(" | encode vell %8.0f ns\n", reporter.ns[std::string("Encode_Vell/") + name]);
    }
    return 0;
}
