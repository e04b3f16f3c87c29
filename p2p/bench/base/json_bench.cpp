// Parse and write speed of Json on a ~1 MB document, beside nlohmann-json and RapidJSON in the
// same run; prints MB/s and the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <nlohmann/json.hpp>

#include "p2p/base/json.h"

namespace {

using libvell::Json;

// Deterministic mix of what the library's files and messages hold: objects of a dozen members,
// short and long strings with escapes and non-ASCII text, integers, doubles, arrays.
const std::string& document() {
    // Built once, on the first call, and kept for the whole run, so the parsers and writers all
    // work from the same text. The text comes from Json's own dump().
    static const std::string text = [] {
        // The standard fixes the output of mt19937_64 for a given seed, so the drawn values repeat
        // from run to run.
        std::mt19937_64 rng(2026);
        // The last control-character entry is split into two literals because a hex escape takes
        // in every hex digit after it, and the c of ctl is one.
        const char* words[] = {"peer",
                               "addr",
                               "tcp",
                               "udp",
                               "relay",
                               "caf\xc3\xa9",
                               "line\nbreak",
                               "tab\there",
                               "quote\"d",
                               "back\\slash",
                               "\xf0\x9f\x98\x80",
                               "\x01"
                               "ctl",
                               "plain-text-of-some-length"};
        Json root;
        // This reference points into root, so nothing else is added to root until the loop has
        // finished with it; count follows afterwards.
        Json& records = root["records"];
        size_t approx = 0;
        // approx adds up the written size of each record plus one byte for its comma. The loop
        // ends with the record that reaches 1,000,000, so the text ends up slightly above that
        // size.
        for (int i = 0; approx < 1000000; ++i) {
            Json r;
            // Dropping 20 of the 64 bits leaves at most 44, so the id is never negative and has up
            // to 14 digits.
            r["id"] = static_cast<int64_t>(rng() >> 20);
            r["seq"] = i;
            std::string name;
            for (int w = 0; w < 4; ++w) name += std::string(words[rng() % std::size(words)]) + " ";
            r["name"] = name;
            // Dividing by the prime 997 gives mostly fractions without a short decimal form, which
            // makes number conversion work on long digit strings. The ratio below does the same in
            // the range 0 to about 1.84.
            r["score"] = static_cast<double>(rng() % 1000000) / 997.0;
            r["ratio"] = static_cast<double>(rng()) / 1e19;
            r["online"] = (rng() & 1) != 0;
            r["note"] = nullptr;
            // tags, pos and samples each refer into r, and each is filled completely before the
            // next member is added to r.
            Json& tags = r["tags"];
            for (int t = 0; t < 3; ++t) tags.push_back(words[rng() % std::size(words)]);
            Json& pos = r["position"];
            pos["x"] = static_cast<int64_t>(rng() % 100000) - 50000;
            pos["y"] = static_cast<double>(rng() % 100000) * 0.001;
            pos["port"] = static_cast<uint64_t>(rng() % 65536);
            Json& samples = r["samples"];
            for (int s = 0; s < 6; ++s) samples.push_back(static_cast<int64_t>(rng() % 10000));
            approx += r.dump().size() + 1;
            records.push_back(std::move(r));
        }
        root["count"] = records.size();
        return root.dump();
    }();
    return text;
}

// The parsed value is created and destroyed inside the loop body, so the time covers building the
// tree and freeing it. The other two parse benchmarks do the same.
void BM_Parse_Vell(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        Json j = Json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Parse_Nlohmann(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        // The null callback and the false flag turn off filtering and exceptions: bad input would
        // give a discarded value instead of a throw.
        nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(j);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Parse_RapidJSON(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        rapidjson::Document d;
        // RapidJSON's default number parsing is faster but may be off in the last digits. This
        // flag asks for correctly rounded doubles, so its speed is not bought with precision.
        d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Dump_Vell(benchmark::State& state) {
    const std::string& text = document();
    // Parsed once before the loop, so the timing covers writing alone. Throughput counts the size
    // of the input text for all three writers, even if one of them formats a number with a
    // different length.
    Json j = Json::parse(text);
    for (auto _ : state) {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Dump_Nlohmann(benchmark::State& state) {
    const std::string& text = document();
    nlohmann::json j = nlohmann::json::parse(text);
    for (auto _ : state) {
        std::string out = j.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Dump_RapidJSON(benchmark::State& state) {
    const std::string& text = document();
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    for (auto _ : state) {
        // A new buffer for each pass makes its growth part of the timing, as it is for the strings
        // the other two writers return.
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// print_ratios() rebuilds these names from an operation and a library suffix, so a renamed
// function drops out of the ratios. The unit affects the console table, not bytes_per_second.
BENCHMARK(BM_Parse_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_Vell)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dump_RapidJSON)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's throughput so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            // With --benchmark_repetitions the mean stands for the benchmark.
            bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            // Other aggregates, such as the standard deviation, are left out because they would
            // overwrite the throughput under the same function name.
            if (run.run_type == Run::RT_Iteration || mean)
                mb_per_s[run.run_name.function_name] = it->second.value / 1e6;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> mb_per_s;
};

// A benchmark left out by a filter reads as 0. Without the vell figure the line is skipped;
// without a reference its speed and ratio print as 0. With vell at 300 MB/s and nlohmann at 150,
// the ratio is 2.00x.
void print_ratios(const std::map<std::string, double>& mb) {
    auto get = [&](const std::string& name) {
        auto it = mb.find(name);
        return it == mb.end() ? 0.0 : it->second;
    };
    std::printf("\ndocument: %zu bytes\n", document().size());
    for (const char* op : {"Parse", "Dump"}) {
        std::string base = std::string("BM_") + op + "_";
        double vell = get(base + "Vell");
        double nl = get(base + "Nlohmann");
        double rj = get(base + "RapidJSON");
        if (vell == 0) continue;
        std::printf(
            "%-5s vell %8.1f MB/s | nlohmann %8.1f MB/s (vell/nlohmann %.2fx) | "
            "rapidjson %8.1f MB/s (vell/rapidjson %.2fx)\n",
            op, vell, nl, nl > 0 ? vell / nl : 0.0, rj, rj > 0 ? vell / rj : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    document();  // build the input before any timing
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_ratios(reporter.mb_per_s);
    return 0;
}
