// A full routing table (every bucket at its limit, replacements waiting): time per node_seen,
// add_node, node_failed, find_closest(8) and set_self, find_closest beside a brute-force partial
// sort of all contacts, heap bytes per contact, and saving and loading the file beside Python's
// json.dumps / json.loads of the same file, all in the same run. Ratios and goals at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>

#include <malloc.h>

#include "p2p/dht/routing_table.h"
#include "p2p/dht/routing_table_file.h"
#include "p2p/tests/support/test_support.h"

namespace {
// Measures a densely filled RoutingTable in time, heap and file cost. full() grows one table on
// its first call and keeps it; benchmarks that change a table work on their own copy, while the
// lookups read the shared one. Keep files each benchmark's CPU time under its function name, and
// main fetches the figures by those names to print them beside the goals. The heap counter runs
// through the replaced new and delete, and full() reads it around a single table copy to get the
// bytes per contact.
std::atomic<int64_t> g_live_bytes{0};  // heap bytes in use (usable sizes)
}  // namespace

void* operator new(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) {
        // Counts the usable size, which may exceed n, because a plain delete is not told the
        // requested size. Asking malloc on both sides makes each block add and subtract the same
        // amount.
        g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                               std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
// The replaced new above takes its memory from malloc, so free is its match; GCC cannot see
// through the replacement and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    // The size has to be read before free, as the block may not be touched afterwards.
    if (p)
        g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                               std::memory_order_relaxed);
    std::free(p);
}
// Forwards so that the block is subtracted once, by its usable size; the size passed in is the
// requested one and would not match what new added.
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
#pragma GCC diagnostic pop

namespace {

using namespace libvell;
using namespace libvell::dht;

const Nanos kNow = from_seconds(1 * 3600);

// Returns a random id whose first `shared` bits equal self's and whose next bit differs, which
// fixes how deep it lies in the table. With shared = 3 and self starting 1011, the id starts 1010
// and the rest stays random. From 160 on no bit is flipped and the result is self.
NodeId id_sharing(const NodeId& self, int shared, std::mt19937& rng) {
    NodeId id;
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    for (int bit = 0; bit <= shared && bit < 160; ++bit) {
        // Bits count from the most significant end: bit 10 is mask 0x20 in byte 1.
        const uint8_t mask = uint8_t(0x80 >> (bit % 8));
        // The second comparison is true only at the last bit and inverts self's bit there; before
        // it, self's bit is copied.
        const bool set = ((self[bit / 8] & mask) != 0) != (bit == shared);
        id[bit / 8] = set ? (id[bit / 8] | mask) : (id[bit / 8] & uint8_t(~mask));
    }
    return id;
}

// A distinct public IPv4 address in its own /24.
Address public_address(uint32_t n) {
    // The low 16 bits of n fill the middle two bytes and the rest moves the first: 200000 gives
    // 23.13.64.7. Addresses repeat only after 150 * 65536 = 9,830,400 values.
    return Address(
        IpAddress::from_v4({uint8_t(20 + (n >> 16) % 150), uint8_t(n >> 8), uint8_t(n), 7}), 6881);
}

struct FullTable {
    NodeId self{};
    RoutingTable table{NodeId{}, true};
    std::vector<NodeEntry> contacts;  // every live contact
    int64_t bytes = 0;                // heap bytes of a copy of the table (vectors at their size)
};

// The fixed seed gives the same ids, addresses and round trips in each run, so figures can be
// compared between runs.
const FullTable& full() {
    static const FullTable t = [] {
        FullTable f;
        std::mt19937 rng(2026);
        for (auto& b : f.self) b = static_cast<uint8_t>(rng());
        auto* table = new RoutingTable(f.self, true);
        uint32_t n = 0;
        // Deepest first, so each split finds the bucket before it filled.
        for (int round = 0; round < 3; ++round)
            for (int i = 0; i < 159; ++i) {
                // Offers eight more than the limit at each depth, so that some are left over to
                // wait as replacements. A limit of 8 means 16 offers a round and 48 over the three
                // rounds.
                const int want = table->bucket_limit(std::min(i, 158)) + 8;
                for (int k = 0; k < want; ++k)
                    table->node_seen(id_sharing(f.self, i, rng), public_address(n++),
                                     uint16_t(20 + rng() % 300), rng() % 2 == 0, kNow);
            }
        // Nothing else may allocate between the two readings. The copy is made with new, so the
        // RoutingTable object itself counts along with its buckets.
        const int64_t before = g_live_bytes.load();
        auto* copy = new RoutingTable(*table);
        f.bytes = g_live_bytes.load() - before;
        delete copy;
        f.table = *table;
        delete table;
        // Replacements are left out, so the benchmarks that walk this list address contacts that
        // were live in the table they copied.
        for (const auto& b : f.table.buckets())
            f.contacts.insert(f.contacts.end(), b.live.begin(), b.live.end());
        return f;
    }();
    return t;
}

// Counts replacements too, since the copy measured in full() holds them; dividing its bytes by
// live contacts alone would overstate the cost of one.
size_t total_entries(const RoutingTable& t) {
    size_t n = 0;
    for (const auto& b : t.buckets()) n += b.live.size() + b.replacements.size();
    return n;
}

void BM_NodeSeen(benchmark::State& state) {
    // node_seen changes the table, so it works on a copy. Replaying live contacts under their own
    // addresses times the refresh of a known contact, not an insert.
    RoutingTable t = full().table;
    const auto& c = full().contacts;
    size_t i = 0;
    for (auto _ : state) {
        const NodeEntry& e = c[i++ % c.size()];
        benchmark::DoNotOptimize(t.node_seen(e.id, e.address, 50, false, kNow));
    }
}

void BM_AddNode(benchmark::State& state) {
    RoutingTable t = full().table;
    std::mt19937 rng(1);
    std::vector<NodeEntry> fresh(4096);
    // Prepared before the loop so that drawing ids is not timed. After 4096 iterations the same
    // entries come round again.
    for (size_t k = 0; k < fresh.size(); ++k) {
        fresh[k].id = id_sharing(full().self, static_cast<int>(rng() % 40), rng);
        fresh[k].address = public_address(200000 + static_cast<uint32_t>(k));
        fresh[k].fail_count = kNeverAnswered;
    }
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(t.add_node(fresh[i++ % fresh.size()], kNow));
}

// One failure and the answer that restores the contact.
void BM_NodeFailedThenSeen(benchmark::State& state) {
    RoutingTable t = full().table;
    const auto& c = full().contacts;
    size_t i = 0;
    for (auto _ : state) {
        // A stride of 7 visits entries 0, 7, 14 and so on; contacts lie bucket after bucket, so
        // this moves through the buckets faster than single steps.
        const NodeEntry& e = c[(i++ * 7) % c.size()];
        t.node_failed(e.id, e.address);
        benchmark::DoNotOptimize(t.node_seen(e.id, e.address, 50, false, kNow));
    }
}

// The fixed seed hands both find_closest benchmarks the same 1024 targets, which their ratio
// depends on.
std::vector<NodeId> targets() {
    std::mt19937 rng(3);
    std::vector<NodeId> out(1024);
    for (auto& t : out)
        for (auto& b : t) b = static_cast<uint8_t>(rng());
    return out;
}

void BM_FindClosest(benchmark::State& state) {
    const RoutingTable& t = full().table;
    const auto ts = targets();
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(t.find_closest(ts[i++ % ts.size()], 8, false));
}

void BM_FindClosest_BruteForce(benchmark::State& state) {
    const auto& all = full().contacts;
    const auto ts = targets();
    size_t i = 0;
    for (auto _ : state) {
        const NodeId& target = ts[i++ % ts.size()];
        // partial_sort reorders its input, so each search needs a fresh copy, and that copy is
        // part of the brute-force time.
        std::vector<NodeEntry> v = all;
        std::partial_sort(v.begin(), v.begin() + 8, v.end(),
                          [&](const NodeEntry& a, const NodeEntry& b) {
                              return distance_less(a.id, b.id, target);
                          });
        v.resize(8);
        benchmark::DoNotOptimize(v);
    }
}

void BM_SetSelf(benchmark::State& state) {
    std::mt19937 rng(4);
    for (auto _ : state) {
        // Each round needs a table still under the original id, and the pause keeps copying it and
        // drawing the new id out of the figure.
        state.PauseTiming();
        RoutingTable t = full().table;
        NodeId id;
        for (auto& b : id) b = static_cast<uint8_t>(rng());
        state.ResumeTiming();
        t.set_self(id);
        benchmark::DoNotOptimize(t.size());
    }
}

BENCHMARK(BM_NodeSeen);
BENCHMARK(BM_AddNode);
BENCHMARK(BM_NodeFailedThenSeen);
BENCHMARK(BM_FindClosest);
BENCHMARK(BM_FindClosest_BruteForce);
// Keep stores the time in this unit, so main prints it as us and holds it against 2000; a change
// here has to reach main too.
BENCHMARK(BM_SetSelf)->Unit(benchmark::kMicrosecond);

class Keep : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> ns;  // in each benchmark's own unit
};

// A steady clock does not jump when the system time is set. Only differences between two calls
// mean anything.
double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void file_figures(bool full_mode) {
    test_support::TempDir dir;
    const std::string path = dir.file("dht_routing.json");
    const auto contacts = full().table.good_contacts();
    const int reps = full_mode ? 50 : 5;
    double t0 = now_ms();
    // Each round writes the same path; the file left by the last one is what the loads and Python
    // read.
    for (int k = 0; k < reps; ++k) save_routing_table(path, full().self, contacts);
    const double save_ms = (now_ms() - t0) / reps;
    NodeId own{};
    std::vector<NodeEntry> loaded;
    t0 = now_ms();
    for (int k = 0; k < reps; ++k) load_routing_table(path, own, loaded, kNow);
    const double load_ms = (now_ms() - t0) / reps;
    // Python's json module on the same file (text in memory, as ours: dumps writes no file).
    const std::string script =
        "import json,sys,timeit\n"
        "t=open(sys.argv[1]).read(); d=json.loads(t); n=int(sys.argv[2])\n"
        "print(timeit.timeit(lambda: json.dumps(d, indent=2), number=n)/n*1e3,"
        " timeit.timeit(lambda: json.loads(t), number=n)/n*1e3)\n";
    std::string out;
    // If Python cannot be run or fails, these stay 0 and the line prints 0.00x instead of stopping
    // the bench.
    double py_dump = 0, py_load = 0;
    // The script gets the same repeat count and prints milliseconds per call, dumps first. In the
    // ratios above 1 means ours is faster: 3 ms against 1 ms prints 3.00x.
    if (test_support::run_program(
            {test_support::python3_path(), "-c", script, path, std::to_string(reps)}, "", out) == 0)
        std::sscanf(out.c_str(), "%lf %lf", &py_dump, &py_load);
    std::printf(
        "file (%zu contacts, %lld bytes): save %.3f ms (python json.dumps %.3f ms, %.2fx) | load "
        "%.3f ms "
        "(python json.loads %.3f ms, %.2fx); goal: faster than python\n",
        loaded.size(), static_cast<long long>(test_support::read_whole_file(path).size()), save_ms,
        py_dump, py_dump / save_ms, load_ms, py_load, py_load / load_ms);
}

}  // namespace

int main(int argc, char** argv) {
    // Grows the table before any benchmark runs, so its cost falls into none of them.
    full();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    benchmark::Shutdown();
    const auto& f = full();
    const size_t entries = total_entries(f.table);
    std::printf(
        "\nfull table: %zu live, %zu with replacements, %zu buckets; %.0f heap bytes per contact "
        "(goal <= 160)\n",
        f.table.size(), entries, f.table.buckets().size(), double(f.bytes) / double(entries));
    const double fc = keep.ns["BM_FindClosest"], bf = keep.ns["BM_FindClosest_BruteForce"];
    std::printf("find_closest(8) %.0f ns vs brute force %.0f ns: %.1fx (goal >= 10x)\n", fc, bf,
                bf / fc);
    std::printf(
        "node_seen %.0f ns, add_node %.0f ns, node_failed+node_seen %.0f ns (goal < 2000 ns each); "
        "set_self %.0f us (goal < 2000 us)\n",
        keep.ns["BM_NodeSeen"], keep.ns["BM_AddNode"], keep.ns["BM_NodeFailedThenSeen"],
        keep.ns["BM_SetSelf"]);
    const char* full_env = std::getenv("VELL_BENCH_FULL");
    // Only the first character counts: unset, empty or "0" gives 5 repetitions, "1" gives 50.
    file_figures(full_env && *full_env == '1');
    return 0;
}
