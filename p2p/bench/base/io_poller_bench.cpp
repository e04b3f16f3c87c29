// Events per second through IOPoller beside a bare epoll_wait loop over the same 1,000 ready
// eventfds. Each iteration makes every descriptor readable (untimed), then times the waits that
// collect all 1,000 events. The final lines print poller/bare from the medians and from the
// best of the repetitions.

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "p2p/base/io_poller.h"
#include "p2p/base/logger.h"

namespace {

constexpr int kDescriptors = 1000;
constexpr int kBatch = libvell::IOPoller::kMaxEventsPerWait;

std::vector<int>& descriptors() {
    static std::vector<int> fds = [] {
        std::vector<int> v;
        for (int i = 0; i < kDescriptors; ++i) v.push_back(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        return v;
    }();
    return fds;
}

// Every write is a new edge for epoll, so the counters need not be drained between iterations.
void make_all_ready() {
    const uint64_t one = 1;
    for (int fd : descriptors())
        if (::write(fd, &one, sizeof(one)) != sizeof(one)) std::abort();
}

template <typename Collect>
void run(benchmark::State& state, Collect collect) {
    uint64_t sink = 0;
    for (auto _ : state) {
        make_all_ready();
        const auto t0 = std::chrono::steady_clock::now();
        int seen = 0;
        while (seen < kDescriptors) {
            const int n = collect(sink);
            if (n <= 0) {
                state.SkipWithError("a ready descriptor was not reported");
                return;
            }
            seen += n;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * kDescriptors);
}

void BM_BareEpollWait(benchmark::State& state) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    for (int fd : descriptors()) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    epoll_event events[kBatch];
    run(state, [&](uint64_t& sink) {
        const int n = epoll_wait(epfd, events, kBatch, 0);
        for (int i = 0; i < n; ++i)
            sink += static_cast<uint64_t>(events[i].data.fd) + events[i].events;
        return n;
    });
    ::close(epfd);
}

void BM_IOPollerWait(benchmark::State& state) {
    auto poller = libvell::IOPoller::create();
    for (int fd : descriptors())
        if (!poller->add(fd, libvell::kPollRead)) std::abort();
    libvell::PollResult results[kBatch];
    run(state, [&](uint64_t& sink) {
        const int n = poller->wait(results, kBatch, 0);
        for (int i = 0; i < n; ++i)
            sink += static_cast<uint64_t>(results[i].fd) + results[i].events;
        return n;
    });
}

// Keeps the median and the best events per second of each benchmark for the final ratio lines.
// On a busy machine the best repetition is the one least disturbed by other work.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                medians[name] = it->second.value;
            } else if (run.run_type == Run::RT_Iteration) {
                best[name] = std::max(best[name], it->second.value);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
    std::map<std::string, double> best;
};

void print_ratio(const char* what, std::map<std::string, double>& rates) {
    const double bare = rates["BM_BareEpollWait"];
    const double poller = rates["BM_IOPollerWait"];
    if (bare > 0 && poller > 0)
        std::printf(
            "IOPoller/bare epoll_wait events per second, %s: %.0f / %.0f = %.3f (goal >= 0.80)\n",
            what, poller, bare, poller / bare);
}

}  // namespace

int main(int argc, char** argv) {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::WARN);
    // Repetitions of the two run interleaved, so a change of machine load hits both alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    // The smoke run (the default) takes a few seconds; VELL_BENCH_FULL=1 gives the figures.
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    for (auto [name, fn] : {std::pair{"BM_BareEpollWait", &BM_BareEpollWait},
                            std::pair{"BM_IOPollerWait", &BM_IOPollerWait}})
        benchmark::RegisterBenchmark(name, fn)
            ->UseManualTime()
            ->MinTime(full ? 0.05 : 0.005)
            ->Repetitions(full ? 15 : 3);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio("median", reporter.medians);
    print_ratio("best repetition", reporter.best);
    benchmark::Shutdown();
    for (int fd : descriptors()) ::close(fd);
    return 0;
}
