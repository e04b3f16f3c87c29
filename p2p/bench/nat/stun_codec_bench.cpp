// The STUN codec's hot paths beside their references, ratios printed at the end: parsing the
// RFC 5769 IPv4 response (goal >= 5 M/s on one core), SHA-1 against OpenSSL (goal >= 0.5x)
// and CRC-32 against zlib (goal >= 0.5x).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "p2p/crypto/sha1.h"
#include "p2p/nat/stun_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes two hex digits per step, so "0101003c" gives the bytes 01 01 00 3c. The loop needs both
// p[0] and p[1] to be non-zero, so an empty string gives an empty vector and a lone last digit is
// dropped.
Bytes from_hex(const char* hex) {
    Bytes out;
    for (const char* p = hex; p[0] && p[1]; p += 2)
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
    return out;
}

// RFC 5769 section 2.2.
const Bytes kIpv4Response = from_hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e1"
    "12a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");

// A fixed, repeatable input, so both sides of a comparison hash identical bytes. The cast keeps
// the low eight bits: i = 0, 1, 2 give 7, 138 and 13 (269 - 256).
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + 7);
    return b;
}

void parse_ipv4_response(benchmark::State& state) {
    for (auto _ : state) {
        auto msg = libvell::StunMessage::deserialize(kIpv4Response);
        auto mapped = msg->get_xor_mapped_address();
        // Marks the result as used, without which the optimiser could drop the work being
        // measured.
        benchmark::DoNotOptimize(mapped);
    }
    // kIsRate divides the iteration count by the measured time, which turns it into messages per
    // second.
    state.counters["msgs/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void ours_sha1(benchmark::State& state) {
    const Bytes in = pattern(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(libvell::SHA1::hash_raw(in.data(), in.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
void openssl_sha1(benchmark::State& state) {
    const Bytes in = pattern(size_t(state.range(0)));
    Bytes digest(20);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The algorithm is fetched once, outside the timed loop, so the figure holds hashing and not
    // the provider lookup. The context is reused too, as EVP_DigestInit_ex resets it on each pass.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    for (auto _ : state) {
        unsigned len = 20;
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, in.data(), in.size());
        EVP_DigestFinal_ex(ctx, digest.data(), &len);
    }
    EVP_MD_free(md);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void ours_crc32(benchmark::State& state) {
    const Bytes in = pattern(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(libvell::stun_crc32(in.data(), in.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
void zlib_crc32(benchmark::State& state) {
    const Bytes in = pattern(size_t(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(crc32(0, in.data(), uInt(in.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The FINGERPRINT's input size of a typical message, and a large buffer.
BENCHMARK(parse_ipv4_response);
// These sizes become part of the run names, 1 << 20 as "/1048576" and, below, 64 << 10 as
// "/65536". Finalize looks runs up by those exact names, so a size changed here must be changed
// there as well.
BENCHMARK(ours_sha1)->Arg(52)->Arg(1 << 20);
BENCHMARK(openssl_sha1)->Arg(52)->Arg(1 << 20);
BENCHMARK(ours_crc32)->Arg(92)->Arg(64 << 10);
BENCHMARK(zlib_crc32)->Arg(92)->Arg(64 << 10);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // CPU time per iteration in the run's time unit, nanoseconds here. The unit cancels
            // out in the ratios, but the parse rate relies on it: 200 ns gives 1e9 / 200 = 5
            // million messages per second.
            seconds_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            if (run.benchmark_name() == "parse_ipv4_response" && run.GetAdjustedCPUTime() > 0)
                parse_rate_ = 1e9 / run.GetAdjustedCPUTime();  // time unit: ns
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nparse RFC 5769 IPv4 response: %.2f M/s (goal >= 5)\n", parse_rate_ / 1e6);
        std::printf("ours vs reference, speed ratio (goal >= 0.5):\n");
        const std::pair<const char*, const char*> pairs[] = {
            {"ours_sha1/52", "openssl_sha1/52"},
            {"ours_sha1/1048576", "openssl_sha1/1048576"},
            {"ours_crc32/92", "zlib_crc32/92"},
            {"ours_crc32/65536", "zlib_crc32/65536"}};
        for (const auto& [ours, ref] : pairs) {
            auto a = seconds_.find(ours), b = seconds_.find(ref);
            // A pair is skipped when either run is absent, for instance under a benchmark filter.
            // The ratio is reference time over our time, so 200 ns against a reference of 100 ns
            // prints 0.50.
            if (a != seconds_.end() && b != seconds_.end() && a->second > 0)
                std::printf("  %-20s %-22s %.2f\n", ours, ref, b->second / a->second);
        }
    }

  private:
    std::map<std::string, double> seconds_;
    double parse_rate_ = 0;
};

}  // namespace

// A main of its own, because BENCHMARK_MAIN would not pass in the RatioReporter.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
