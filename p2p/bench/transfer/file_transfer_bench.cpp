// Whole transfers between two nodes on loopback TCP with Noise; staging and destination live in a
// folder under /dev/shm when it exists, so the disk does not set the pace.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/transfer/file_transfer.h"

namespace libvell {
namespace {

std::string scratch_dir() {
    char shm[] = "/dev/shm/vell-xfer-bench-XXXXXX";
    char tmp[] = "/tmp/vell-xfer-bench-XXXXXX";
    if (::mkdtemp(shm) != nullptr) return shm;
    return ::mkdtemp(tmp) ? std::string(tmp) : std::string(".");
}

void remove_tree(const std::string& path) {
    std::vector<DirectoryEntry> entries;
    if (list_directory(path, entries))
        for (auto& e : entries) {
            if (e.is_directory) remove_tree(e.path);
            else delete_file(e.path);
        }
    delete_directory(path);
}

void fill_file(const std::string& path, uint64_t size) {
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    FileStream out;
    out.open_write(path.c_str());
    for (uint64_t off = 0; off < size; off += block.size())
        out.write_at(off, block.data(), static_cast<size_t>(std::min<uint64_t>(block.size(), size - off)));
    out.close();
}

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One transfer of `source` (a file or a folder) from node A to node B per iteration.
void run(benchmark::State& state, const std::string& root, const std::string& source, bool directory,
         uint64_t bytes) {
    Logger::getInstance().set_min_level(LogLevel::WARN);
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.network_monitor = false;
    config.preferred_transport = 0;
    config.enable_udp = false;
    Node a(config), b(config);
    FileTransfer::Config fa, fb;
    fa.staging_dir = root + "/stage-a";
    fb.staging_dir = root + "/stage-b";
    auto* sa = a.add_subsystem(std::make_unique<FileTransfer>(fa));
    auto* sb = b.add_subsystem(std::make_unique<FileTransfer>(fb));
    std::atomic<int> done{0};
    sb->on_offer = [&](const FileTransfer::Offer& o) { sb->accept(o.peer, o.id, root + "/out"); };
    sa->on_complete = [&](const PeerId&, uint64_t, bool ok, const std::string&) {
        done = ok ? 1 : -1;
    };
    a.start();
    b.start();
    a.connect("127.0.0.1", b.listen_port());
    while (a.peer_count() == 0 || b.peer_count() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double cpu0 = cpu_seconds();
    for (auto _ : state) {
        done = 0;
        if (directory) sa->send_directory(b.local_id(), source);
        else sa->send_file(b.local_id(), source);
        while (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done < 0) state.SkipWithError("transfer failed");
        state.PauseTiming();
        if (directory) remove_tree(root + "/out");
        else delete_file(root + "/out");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
    state.counters["cpu_s_per_GiB"] =
        (cpu_seconds() - cpu0) / (double(state.iterations()) * double(bytes) / double(1ull << 30));
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MiB_both_ends"] = double(ru.ru_maxrss) / 1024.0;
    a.stop();
    b.stop();
}

void BM_SingleFile(benchmark::State& state) {
    const uint64_t size = uint64_t(state.range(0)) << 20;
    const std::string root = scratch_dir();
    fill_file(root + "/source.bin", size);
    run(state, root, root + "/source.bin", false, size);
    remove_tree(root);
}
BENCHMARK(BM_SingleFile)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ThousandSmallFiles(benchmark::State& state) {
    const std::string root = scratch_dir();
    create_directories(root + "/tree");
    for (int i = 0; i < 1000; ++i) fill_file(root + "/tree/f" + std::to_string(i), 100 * 1000);
    run(state, root, root + "/tree", true, 1000ull * 100 * 1000);
    remove_tree(root);
}
BENCHMARK(BM_ThousandSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace libvell
BENCHMARK_MAIN();
