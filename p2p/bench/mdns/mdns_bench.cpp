// The mDNS receive path beside glibc's resolver parser (libresolv), ratios printed at the end:
// reading a whole announcement (goal >= 1 M/s on one core), reading a worst-case name of nine
// compression jumps (goal >= 200 k/s), and the memory the client holds after a flood of spoofed
// responses with fresh names (its table stops at 4,096 entries). Smoke mode floods 10,000
// responses; VELL_BENCH_FULL=1 floods 100,000.
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <resolv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/mdns/mdns_client.h"
#include "p2p/mdns/mdns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both parsers are given the bytes built here, so their figures rest on the same input.
Bytes announcement() {
    libvell::MdnsAnnouncement a;
    a.service_name = "vell-1a2b3c4d";
    a.service_port = 4000;
    a.txt_records = {{"id", "abc"}, {"v", "1"}};
    a.hostname = "studio";
    a.local_ip = "192.168.1.20";
    return libvell::serialize_dns_message(libvell::create_announcement_message(a));
}

// A 12-byte header, then nine pointers each to the next, then a 3-label name: the name read at
// offset 12 takes nine jumps.
Bytes nine_jumps() {
    Bytes b(12, 0);
    for (int i = 0; i < 9; ++i) {
        // A pointer is two bytes with the top two bits set and a 14-bit offset from the start of
        // the message. The first one stands at 12 and holds 14 (C0 0E); the ninth stands at 28 and
        // holds 30, where the labels begin.
        const size_t next = b.size() + 2;
        b.push_back(uint8_t(0xC0 | (next >> 8)));
        b.push_back(uint8_t(next));
    }
    // Every label is preceded by its length, 13 for the first, and the zero byte after the loop
    // ends the name.
    for (const char* label : {"vell-1a2b3c4d", "_libvell", "_tcp", "local"}) {
        b.push_back(uint8_t(std::strlen(label)));
        b.insert(b.end(), label, label + std::strlen(label));
    }
    b.push_back(0);
    return b;
}

void ours_announcement(benchmark::State& state) {
    const Bytes wire = announcement();
    for (auto _ : state) {
        libvell::DnsMessage m;
        bool ok = libvell::deserialize_dns_message(wire, m);
        // Relies on the order of the announcement's records: the first answer is the PTR record
        // with the instance name, the second the SRV record. Names are read from the whole packet
        // and not from the record's data alone, because compression pointers count from the start
        // of the message.
        size_t off = m.answers[0].data_offset;
        std::string instance = libvell::read_dns_name(m.raw_packet, off);
        uint16_t p, w, port;
        std::string target;
        ok &=
            libvell::decode_srv_record(m.raw_packet, m.answers[1].data_offset, p, w, port, target);
        // Keeps the compiler from dropping the parsing as unused work.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(instance);
    }
    state.counters["msgs/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same work with libresolv: parse every record and expand the PTR and SRV names.
void libresolv_announcement(benchmark::State& state) {
    const Bytes wire = announcement();
    for (auto _ : state) {
        ns_msg msg;
        char name[NS_MAXDNAME];
        char instance[NS_MAXDNAME];
        char target[NS_MAXDNAME];
        // ns_initparse only checks the message and locates its sections; the records themselves
        // are parsed one at a time by ns_parserr below.
        bool ok = ns_initparse(wire.data(), int(wire.size()), &msg) == 0;
        for (ns_sect sect : {ns_s_an, ns_s_ar}) {
            for (int i = 0; ok && i < ns_msg_count(msg, sect); ++i) {
                ns_rr rr;
                ok = ns_parserr(&msg, sect, i, &rr) == 0;
                if (!ok) break;
                std::snprintf(name, sizeof name, "%s", ns_rr_name(rr));
                if (ns_rr_type(rr) == ns_t_ptr)
                    dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), instance,
                              sizeof instance);
                // The data of an SRV record starts with priority, weight and port, two bytes each,
                // so the target name begins at byte 6.
                if (ns_rr_type(rr) == ns_t_srv)
                    dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr) + 6, target,
                              sizeof target);
            }
        }
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(instance[0]);
    }
    state.counters["msgs/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void ours_nine_jumps(benchmark::State& state) {
    const Bytes wire = nine_jumps();
    for (auto _ : state) {
        // Set anew in each pass, so every read begins at the first pointer, just after the 12-byte
        // header.
        size_t off = 12;
        std::string n = libvell::read_dns_name(wire, off);
        benchmark::DoNotOptimize(n);
    }
    state.counters["names/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void libresolv_nine_jumps(benchmark::State& state) {
    const Bytes wire = nine_jumps();
    char name[NS_MAXDNAME];
    for (auto _ : state) {
        // dn_expand returns the length of the name as stored at the starting point, here the 2
        // bytes of the first pointer, or -1 on failure. It needs the start and end of the message
        // to follow the pointers within bounds.
        int n =
            dn_expand(wire.data(), wire.data() + wire.size(), wire.data() + 12, name, sizeof name);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(name[0]);
    }
    state.counters["names/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(ours_announcement);
BENCHMARK(libresolv_announcement);
BENCHMARK(ours_nine_jumps);
BENCHMARK(libresolv_nine_jumps);

// Gives -1 if the VmRSS line is missing; atol skips the blanks before the number and stops at the
// unit.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Spoofed responses with fresh names, as fast as the receiver can take them.
void flood() {
    // Only the presence of the variable counts, so VELL_BENCH_FULL=0 also selects the full flood.
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    const int count = full ? 100000 : 10000;
    // Raised for the flood, so log output below ERROR does not slow it down or fill the console;
    // set back to INFO at the end.
    libvell::Logger::getInstance().set_min_level(libvell::ERROR);
    libvell::MdnsClient client("self", 5000, "192.168.1.10");
    client.set_local_subnets({{*libvell::IpAddress::parse("192.168.1.10"),
                               *libvell::IpAddress::parse("255.255.255.0")}});
    libvell::MdnsAnnouncement a;
    a.service_port = 4000;
    a.hostname = "spoof";
    a.local_ip = "192.168.1.30";
    // Taken after the client has been built, so the difference shows what the flood added.
    const long before = rss_kib();
    const libvell::Address sender("192.168.1.99", 5353);
    for (int i = 0; i < count; ++i) {
        // The index makes the name new each time, so no response merely refreshes an earlier
        // entry. Port, host and address stay the same.
        a.service_name = "spoofed-instance-number-" + std::to_string(i);
        client.handle_received_packet(
            libvell::serialize_dns_message(libvell::create_announcement_message(a)), sender,
            libvell::monotonic_ns());
    }
    // Read before the service list is fetched for printing, so that call does not count towards
    // the memory shown.
    const long after = rss_kib();
    std::printf(
        "flood of %d spoofed responses: table %zu entries (cap %zu), RSS %ld KiB -> %ld KiB "
        "(+%ld KiB)\n",
        count, client.get_discovered_services().size(), libvell::MdnsClient::kMaxServices, before,
        after, after - before);
    libvell::Logger::getInstance().set_min_level(libvell::INFO);
}

// Prints the usual console table and also keeps the CPU time of each benchmark by name, so the
// comparison can be made when the whole set has finished.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // A later run with the same name replaces the earlier value.
        for (const Run& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Turns a time per pass in nanoseconds, the library's default unit, into passes per
        // second: 500 ns give 2,000,000, printed as 2.00 M/s. A benchmark that was filtered out
        // has no entry and gives 0, which the ratios below test for before dividing.
        auto rate = [&](const char* n) {
            auto it = seconds_.find(n);
            return it == seconds_.end() || it->second <= 0 ? 0.0 : 1e9 / it->second;
        };
        std::printf("\nannouncements: ours %.2f M/s (goal >= 1), libresolv %.2f M/s, ratio %.2f\n",
                    rate("ours_announcement") / 1e6, rate("libresolv_announcement") / 1e6,
                    rate("libresolv_announcement") > 0
                        ? rate("ours_announcement") / rate("libresolv_announcement")
                        : 0.0);
        std::printf(
            "nine-jump names: ours %.2f M/s (goal >= 0.2), libresolv %.2f M/s, ratio %.2f\n",
            rate("ours_nine_jumps") / 1e6, rate("libresolv_nine_jumps") / 1e6,
            rate("libresolv_nine_jumps") > 0
                ? rate("ours_nine_jumps") / rate("libresolv_nine_jumps")
                : 0.0);
    }

  private:
    // Holds the time per pass in the unit of the run, which rate() takes to be nanoseconds. A
    // benchmark registered with another unit would give wrong rates.
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The reporter's Finalize runs within this call, so the ratios are printed before the flood
    // begins, and the flood's memory does not affect the timed loops.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    flood();
    return 0;
}
