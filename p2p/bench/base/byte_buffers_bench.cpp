// Throughput of the connection byte buffers beside a plain std::vector<uint8_t> byte queue doing
// the same work in the same run.
//
// Send: each iteration queues 64 messages (4-byte length, then the body: copied when it is at
// most 1024 bytes, moved in as a vector otherwise, as the connection does) and drains the queue
// the way a vectored write would, 64 KiB per write (gather + pop_front). The reference appends
// every message to one vector and erases the written bytes from its front.
//
// Receive: each iteration reads 1 MiB in socket-sized pieces (prepare/commit) and takes framed
// blocks from the front (consume). The reference appends each piece to a vector and erases the
// complete blocks after each read.
//
// The final lines print buffer/vector from the medians of the repetitions (above 1 means the
// buffer is faster).

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "p2p/base/chained_send_buffer.h"
#include "p2p/base/logger.h"
#include "p2p/base/receive_buffer.h"

namespace {

using libvell::ByteView;

constexpr size_t kMessages = 64;
constexpr size_t kWriteBudget = 64 * 1024;
constexpr size_t kMaxViews = 256;
constexpr size_t kCopyLimit = 1024;
constexpr size_t kReadTotal = 1 << 20;

const std::vector<uint8_t>& source() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(1 << 20);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
        return v;
    }();
    return bytes;
}

// What the kernel would have taken: folded into a checksum so nothing is optimised away.
uint64_t fake_send(const ByteView* views, size_t count, size_t budget, size_t& sent) {
    uint64_t sum = 0;
    sent = 0;
    for (size_t i = 0; i < count && sent < budget; ++i) {
        const size_t take = std::min(views[i].size, budget - sent);
        sum += views[i].data[0] + views[i].data[take - 1];
        sent += take;
    }
    return sum;
}

void BM_ChainedSendBuffer(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const uint8_t* src = source().data();
    libvell::ChainedSendBuffer queue;
    ByteView views[kMaxViews];
    uint64_t sink = 0;
    for (auto _ : state) {
        for (size_t m = 0; m < kMessages; ++m) {
            const uint32_t len = static_cast<uint32_t>(body);
            queue.append(ByteView(reinterpret_cast<const uint8_t*>(&len), 4));
            if (body <= kCopyLimit) {
                queue.append(ByteView(src + m, body));
            } else {
                queue.append(
                    std::vector<uint8_t>(src + m, src + m + body));  // as produced upstream
            }
        }
        while (!queue.empty()) {
            const size_t n = queue.gather(views, kMaxViews, 1 << 20);
            size_t sent = 0;
            sink += fake_send(views, n, kWriteBudget, sent);
            queue.pop_front(sent);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * (body + 4)));
}

void BM_VectorSendQueue(benchmark::State& state) {
    const size_t body = static_cast<size_t>(state.range(0));
    const uint8_t* src = source().data();
    std::vector<uint8_t> queue;
    uint64_t sink = 0;
    for (auto _ : state) {
        for (size_t m = 0; m < kMessages; ++m) {
            const uint32_t len = static_cast<uint32_t>(body);
            const auto* l = reinterpret_cast<const uint8_t*>(&len);
            queue.insert(queue.end(), l, l + 4);
            if (body <= kCopyLimit) {
                queue.insert(queue.end(), src + m, src + m + body);
            } else {
                const std::vector<uint8_t> produced(src + m, src + m + body);
                queue.insert(queue.end(), produced.begin(), produced.end());
            }
        }
        while (!queue.empty()) {
            const ByteView view(queue.data(), queue.size());
            size_t sent = 0;
            sink += fake_send(&view, 1, kWriteBudget, sent);
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessages * (body + 4)));
}

// Socket reads of varying size, as a stream delivers them.
size_t read_size(size_t i) {
    return 1000 + (i * 7919) % 15000;
}

void BM_ReceiveBuffer(benchmark::State& state) {
    const size_t frame = static_cast<size_t>(state.range(0));
    const uint8_t* src = source().data();
    libvell::ReceiveBuffer buffer(0);
    uint64_t sink = 0;
    for (auto _ : state) {
        for (size_t done = 0, i = 0; done < kReadTotal; ++i) {
            const size_t n = std::min(read_size(i), kReadTotal - done);
            libvell::ByteSpan span = buffer.prepare(n);
            std::memcpy(span.data, src + (done & 0xffff), n);
            buffer.commit(n);
            done += n;
            while (buffer.unread() >= frame) {
                sink += buffer.readable()[frame - 1];
                buffer.consume(frame);
            }
        }
        buffer.consume(buffer.unread());
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadTotal));
}

void BM_VectorReceiveQueue(benchmark::State& state) {
    const size_t frame = static_cast<size_t>(state.range(0));
    const uint8_t* src = source().data();
    std::vector<uint8_t> buffer;
    uint64_t sink = 0;
    for (auto _ : state) {
        for (size_t done = 0, i = 0; done < kReadTotal; ++i) {
            const size_t n = std::min(read_size(i), kReadTotal - done);
            buffer.insert(buffer.end(), src + (done & 0xffff), src + (done & 0xffff) + n);
            done += n;
            size_t taken = 0;
            while (buffer.size() - taken >= frame) {
                sink += buffer[taken + frame - 1];
                taken += frame;
            }
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
        }
        buffer.clear();
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadTotal));
}

BENCHMARK(BM_ChainedSendBuffer)->Arg(64)->Arg(1024)->Arg(16384)->Repetitions(3);
BENCHMARK(BM_VectorSendQueue)->Arg(64)->Arg(1024)->Arg(16384)->Repetitions(3);
BENCHMARK(BM_ReceiveBuffer)->Arg(64)->Arg(4096)->Arg(65536)->Repetitions(3);
BENCHMARK(BM_VectorReceiveQueue)->Arg(64)->Arg(4096)->Arg(65536)->Repetitions(3);

// Keeps the median bytes per second of each benchmark and argument for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                medians[run.run_name.function_name + "/" + run.run_name.args] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

void print_ratio(RatioReporter& r, const char* ours, const char* reference, const char* what,
                 const char* arg) {
    const double a = r.medians[std::string(ours) + "/" + arg];
    const double b = r.medians[std::string(reference) + "/" + arg];
    if (a > 0 && b > 0)
        std::printf("%s %s bytes: %.0f / %.0f MB/s = %.2f\n", what, arg, a / 1e6, b / 1e6, a / b);
}

}  // namespace

int main(int argc, char** argv) {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::WARN);
    // A long-running node keeps a warm heap. Without this, every drained iteration hands the
    // freed bodies back to the kernel and the next one pays the page faults again, which
    // measures the allocator's trimming rather than the queues.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* body : {"64", "1024", "16384"})
        print_ratio(reporter, "BM_ChainedSendBuffer", "BM_VectorSendQueue",
                    "ChainedSendBuffer/vector queue, body", body);
    for (const char* frame : {"64", "4096", "65536"})
        print_ratio(reporter, "BM_ReceiveBuffer", "BM_VectorReceiveQueue",
                    "ReceiveBuffer/vector queue, frame", frame);
    benchmark::Shutdown();
    return 0;
}
