// Whole transfers between two nodes on loopback TCP with Noise, each end in a process of its own
// so its CPU time, peak memory and heap allocations are its own; staging and destination live
// under /dev/shm when it exists, so the disk does not set the pace. Printed beside the bare Noise
// connection of the connection benchmark (run as a child), scp of the same file to a throw-away
// sshd (ChaCha20-Poly1305) and `openssl speed` of that cipher, all in the same run.
//
//   file_transfer_bench                    a short run (CI's smoke stage: small sizes)
//   VELL_BENCH_FULL=1 file_transfer_bench  1 GiB and 4 GiB files, 1,000 files of 100 KB
//   ... --files-only                       only the one file and the small files, without the
//                                          references (quick paired comparisons of two builds)
//   VELL_BENCH_ONE_FILE=n ...              only the one file against the bare connection, n
//                                          times, for quick paired runs of two builds

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/file_helpers.h"
#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/reference_programs.h"
#include "p2p/tests/support/test_support.h"
#include "p2p/transfer/file_transfer.h"

// Every heap allocation of this process, so each end can tell how many its transfer made.
static std::atomic<uint64_t> g_allocations{0};

// None is inlined: where GCC 12 sees the malloc() or free() inside one, it takes the pair for a
// mismatched release.
__attribute__((noinline)) void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t allocations() {
    return g_allocations.load(std::memory_order_relaxed);
}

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
            if (e.is_directory)
                remove_tree(e.path);
            else
                delete_file(e.path);
        }
    delete_directory(path);
}

void fill_file(const std::string& path, uint64_t size) {
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + 7);
    FileStream out;
    out.open_write(path.c_str());
    for (uint64_t off = 0; off < size; off += block.size())
        out.write_at(off, block.data(),
                     static_cast<size_t>(std::min<uint64_t>(block.size(), size - off)));
    out.close();
}

NodeConfig bench_node_config() {
    NodeConfig config;
    config.bind_address = "127.0.0.1";
    config.network_monitor = false;
    config.preferred_transport = 0;
    config.enable_udp = false;
    return config;  // Noise, the default security
}

// The time of this process's threads of one name on a CPU, their time waiting for one while they
// could run, how often they went to sleep (each a wake-up later), and how many of them did any
// work (more than 10 ms).
struct ThreadTime {
    double cpu_s = 0;
    double wait_s = 0;
    uint64_t sleeps = 0;
    int used = 0;
};

// From /proc/self/task/*/schedstat, in ns.
ThreadTime threads_named(const char* name) {
    ThreadTime sum;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return sum;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        char comm[32] = {};
        if (FILE* f = std::fopen((task + "/comm").c_str(), "r")) {
            if (std::fgets(comm, sizeof comm, f) == nullptr) comm[0] = '\0';
            std::fclose(f);
        }
        if (std::string(comm) != std::string(name) + "\n") continue;
        unsigned long long run_ns = 0, wait_ns = 0;
        if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
            if (std::fscanf(f, "%llu %llu", &run_ns, &wait_ns) != 2) run_ns = wait_ns = 0;
            std::fclose(f);
        }
        if (FILE* f = std::fopen((task + "/status").c_str(), "r")) {
            char line[256];
            unsigned long long n = 0;
            while (std::fgets(line, sizeof line, f) != nullptr)
                if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) sum.sleeps += n;
            std::fclose(f);
        }
        sum.cpu_s += double(run_ns) / 1e9;
        sum.wait_s += double(wait_ns) / 1e9;
        if (run_ns > 10'000'000) ++sum.used;
    }
    ::closedir(dir);
    return sum;
}

// What one end reports back to the parent through a pipe.
struct EndFigures {
    int ok = 0;
    double seconds = 0;  // from the offer to the result (sender) or the outcome (receiver)
    double cpu_s = 0;
    long max_rss_kib = 0;
    uint64_t allocations = 0;  // while the transfer ran
    // The threads of each kind: the network threads, and the blocking pool's workers, which
    // read or write and hash.
    ThreadTime reactor, pool;
};

struct Contact {
    uint16_t port = 0;
    PeerId id;
};

void fill_own_usage(EndFigures& f) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    f.cpu_s = test_support::bench::cpu_of(ru);
    f.max_rss_kib = ru.ru_maxrss;
    f.reactor = threads_named("vell-reactor");
    f.pool = threads_named("vell-blocking");
}

template <typename T>
bool write_pod(int fd, const T& value) {
    return ::write(fd, &value, sizeof value) == ssize_t(sizeof value);
}

template <typename T>
bool read_pod(int fd, T& value) {
    size_t got = 0;
    auto* p = reinterpret_cast<char*>(&value);
    while (got < sizeof value) {
        const ssize_t n = ::read(fd, p + got, sizeof value - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// Child: accepts one offer into `dest`, tells the parent where to connect, reports when done.
int receiver_main(const std::string& root, const std::string& dest, int to_parent) {
    Node node(bench_node_config());
    FileTransfer::Config c;
    c.staging_dir = root + "/stage-b";
    auto* ft = node.add_subsystem(std::make_unique<FileTransfer>(c));
    std::atomic<int> done{0};
    std::atomic<uint64_t> allocations_at_offer{0}, allocations_at_end{0};
    Clock::time_point offered, ended;
    ft->on_offer = [&](const FileTransfer::Offer& o) {
        offered = Clock::now();
        allocations_at_offer = allocations();
        ft->accept(o.peer, o.id, dest);
    };
    ft->on_complete = [&](const PeerId&, uint64_t, bool ok, const std::string&) {
        allocations_at_end = allocations();
        ended = Clock::now();
        done = ok ? 1 : -1;
    };
    if (!node.start()) return 1;
    Contact contact{node.listen_port(), node.local_id()};
    write_pod(to_parent, contact);
    while (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EndFigures f;
    f.ok = done > 0;
    f.allocations = allocations_at_end - allocations_at_offer;
    f.seconds = std::chrono::duration<double>(ended - offered).count();
    fill_own_usage(f);
    write_pod(to_parent, f);
    node.stop();
    return 0;
}

// Child: connects, sends `source` and waits for the receiver's result.
int sender_main(const std::string& root, const Contact& to, const std::string& source,
                bool directory, int to_parent) {
    Node node(bench_node_config());
    FileTransfer::Config c;
    c.staging_dir = root + "/stage-a";
    auto* ft = node.add_subsystem(std::make_unique<FileTransfer>(c));
    std::atomic<int> done{0};
    ft->on_complete = [&](const PeerId&, uint64_t, bool ok, const std::string&) {
        done = ok ? 1 : -1;
    };
    if (!node.start()) return 1;
    node.connect("127.0.0.1", to.port);
    while (node.peer_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto began = Clock::now();
    const uint64_t allocations_before = allocations();
    const uint64_t id =
        directory ? ft->send_directory(to.id, source) : ft->send_file(to.id, source);
    while (id != 0 && done == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    EndFigures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    f.allocations = allocations() - allocations_before;
    f.ok = done > 0;
    fill_own_usage(f);
    write_pod(to_parent, f);
    node.stop();
    return 0;
}

struct Transfer {
    bool ok = false;
    double mbps = 0;
    uint64_t bytes = 0;
    EndFigures sender, receiver;
};

// Forks both ends before any thread exists in them, so each starts clean.
template <typename Body>
pid_t fork_end(int& read_fd, Body body) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Logger::getInstance().set_min_level(LogLevel::WARN);
        ::_exit(body(fds[1]));
    }
    ::close(fds[1]);
    read_fd = fds[0];
    return pid;
}

Transfer measure(const std::string& root, const std::string& source, bool directory,
                 uint64_t bytes) {
    const std::string dest = root + "/out";
    Transfer t;
    int from_receiver = -1, from_sender = -1;
    const pid_t receiver =
        fork_end(from_receiver, [&](int fd) { return receiver_main(root, dest, fd); });
    Contact contact;
    if (receiver > 0 && read_pod(from_receiver, contact)) {
        const pid_t sender = fork_end(
            from_sender, [&](int fd) { return sender_main(root, contact, source, directory, fd); });
        if (sender > 0) {
            t.ok = read_pod(from_sender, t.sender) && t.sender.ok;
            ::close(from_sender);
            ::waitpid(sender, nullptr, 0);
        }
        t.ok = read_pod(from_receiver, t.receiver) && t.receiver.ok && t.ok;
    }
    if (receiver > 0) {
        ::close(from_receiver);
        ::waitpid(receiver, nullptr, 0);
    }
    t.bytes = bytes;
    if (t.ok && t.sender.seconds > 0) t.mbps = double(bytes) / 1e6 / t.sender.seconds;
    if (directory)
        remove_tree(dest);
    else
        delete_file(dest);
    return t;
}

// The machine may be busy with other work, so a figure is the fastest of `runs` (each in fresh
// processes), with the slowest beside it as the spread, while the memory figures are the largest
// any run reached.
Transfer measure_best(int runs, const std::string& root, const std::string& source, bool directory,
                      uint64_t bytes, double* slowest = nullptr) {
    Transfer best;
    long sender_rss = 0, receiver_rss = 0;
    double worst = 0;
    for (int i = 0; i < runs; ++i) {
        const Transfer t = measure(root, source, directory, bytes);
        if (!t.ok) return t;
        sender_rss = std::max(sender_rss, t.sender.max_rss_kib);
        receiver_rss = std::max(receiver_rss, t.receiver.max_rss_kib);
        if (t.mbps > best.mbps) best = t;
        if (worst == 0 || t.mbps < worst) worst = t.mbps;
    }
    best.sender.max_rss_kib = sender_rss;
    best.receiver.max_rss_kib = receiver_rss;
    if (slowest) *slowest = worst;
    return best;
}

// The bare Noise connection of the connection benchmark (one TCP connection between two reactors
// in one process), run here as a child so both figures come from the same run; 0 when it could
// not be run.
double noise_connection_mbps(int runs, bool full) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 0;
    self[n] = '\0';
    std::string bin = self;
    bin = bin.substr(0, bin.rfind('/') + 1) + "vell_link_connection_bench";
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> argv = {bin, "--tcp-only"};
        if (!full) argv.push_back("--quick");
        std::string out;
        if (test_support::run_program(argv, "", out) != 0) return 0;
        const size_t colon = out.find("): ");
        if (colon == std::string::npos) return 0;
        best = std::max(best, std::atof(out.c_str() + colon + 3));
    }
    std::printf("%-34s %8.0f MB/s  (connection benchmark, best of %d)\n", "bare Noise connection",
                best, runs);
    return best;
}

// How busy each end's threads were while a transfer streamed: the pool's workers set the pace
// when they are busy all the time. A kind's time is the sum over its threads (a file's work may
// move from one to another), with the number of threads that took part.
void print_threads(const char* what, const Transfer& t) {
    if (!t.ok) return;
    const double mib = double(t.bytes) / (1 << 20);
    auto row = [mib](const char* end, const EndFigures& f, const char* disk) {
        auto busy = [&](const ThreadTime& x) { return f.seconds > 0 ? x.cpu_s / f.seconds : 0; };
        auto sleeps = [&](const ThreadTime& x) { return double(x.sleeps) / mib; };
        std::printf(
            "    %-8s network %3.0f%% in %d (%.2f s, %.1f)  %s and hashing %3.0f%% in %d "
            "(%.2f s, %.1f)\n",
            end, 100 * busy(f.reactor), f.reactor.used, f.reactor.wait_s, sleeps(f.reactor), disk,
            100 * busy(f.pool), f.pool.used, f.pool.wait_s, sleeps(f.pool));
    };
    std::printf(
        "  %s: busy = CPU / transfer time, in how many threads (time waiting for a CPU, sleeps "
        "per MiB):\n",
        what);
    row("sender", t.sender, "reading");
    row("receiver", t.receiver, "writing");
}

void print_allocations(const char* what, const Transfer& t) {
    if (!t.ok || t.bytes == 0) return;
    const double mib = double(t.bytes) / (1 << 20);
    std::printf("  %-32s sender %.2f receiver %.2f heap allocations per MiB\n", what,
                double(t.sender.allocations) / mib, double(t.receiver.allocations) / mib);
}

void print_transfer(const char* what, const Transfer& t) {
    if (!t.ok) {
        std::printf("%-34s FAILED\n", what);
        return;
    }
    std::printf(
        "%-34s %8.0f MB/s  %6.2f s  CPU s sender %.2f receiver %.2f  "
        "peak RSS MiB sender %.1f receiver %.1f\n",
        what, t.mbps, t.sender.seconds, t.sender.cpu_s, t.receiver.cpu_s,
        double(t.sender.max_rss_kib) / 1024, double(t.receiver.max_rss_kib) / 1024);
}

std::string size_label(uint64_t bytes) {
    return bytes >= (1ull << 30) ? std::to_string(bytes >> 30) + " GiB"
                                 : std::to_string(bytes >> 20) + " MiB";
}

// scp of the same file to a throw-away sshd; 0 when it could not be measured (said why). Our
// own figure leaves out connecting, so scp's is also given without its session set-up (the
// time of copying one byte), and that faster figure is the one compared.
double measure_scp(int runs, const std::string& root, uint64_t bytes) {
    create_directories(root + "/ssh");
    test_support::bench::ThrowAwaySshd sshd(root + "/ssh");
    if (!sshd.why_not().empty()) {
        std::printf("scp: not measured: %s\n", sshd.why_not().c_str());
        return 0;
    }
    const std::string target = root + "/scp-out.bin";
    auto best_copy = [&](const std::string& source, uint64_t size,
                         test_support::bench::Finished& best, long& client_rss) {
        for (int i = 0; i < runs; ++i) {
            const test_support::bench::Finished copy = sshd.copy(source, target);
            const bool whole = copy.status == 0 && get_file_size(target) == int64_t(size);
            delete_file(target);
            if (!whole) {
                std::printf("scp: failed (exit %d): %s\n", copy.status, copy.output.c_str());
                return false;
            }
            client_rss = std::max(client_rss, copy.max_rss_kib);
            if (best.seconds == 0 || copy.seconds < best.seconds) best = copy;
        }
        return true;
    };
    create_file_binary(root + "/one-byte", "1", 1);
    test_support::bench::Finished setup, best;
    long client_rss = 0, ignored = 0;
    const bool ok = best_copy(root + "/one-byte", 1, setup, ignored) &&
                    best_copy(root + "/source.bin", bytes, best, client_rss);
    delete_file(root + "/one-byte");
    // The server's figures cover every session it served.
    const test_support::bench::Finished server = sshd.stop();
    if (!ok) return 0;
    const double seconds = std::max(best.seconds - setup.seconds, 1e-6);
    const double mbps = double(bytes) / 1e6 / seconds;
    std::printf(
        "%-34s %8.0f MB/s  %6.2f s  CPU s client %.2f server %.2f  "
        "peak RSS MiB client %.1f server %.1f\n",
        ("scp of " + size_label(bytes)).c_str(), double(bytes) / 1e6 / best.seconds, best.seconds,
        best.cpu_s, server.cpu_s / (2 * runs), double(client_rss) / 1024,
        double(server.max_rss_kib) / 1024);
    std::printf("%-34s %8.0f MB/s  %6.2f s  (session set-up %.2f s left out)\n",
                "  the same without set-up", mbps, seconds, setup.seconds);
    return mbps;
}

// The one file against the bare connection, alternated `runs` times.
int run_one_file(bool full, int runs) {
    const uint64_t size = full ? (1ull << 30) : (32ull << 20);
    const std::string root = scratch_dir();
    fill_file(root + "/source.bin", size);
    int failed = 0;
    for (int i = 0; i < runs; ++i) {
        const double noise_mbps = noise_connection_mbps(1, full);
        const Transfer one = measure_best(1, root, root + "/source.bin", false, size);
        print_transfer(("one file of " + size_label(size)).c_str(), one);
        print_threads(("one file of " + size_label(size)).c_str(), one);
        if (noise_mbps > 0 && one.ok)
            std::printf("  one file / bare Noise connection %.2fx\n", one.mbps / noise_mbps);
        failed += one.ok ? 0 : 1;
    }
    remove_tree(root);
    return failed == 0 ? 0 : 1;
}

int run(bool full, bool files_only) {
    const uint64_t small = full ? (1ull << 30) : (32ull << 20);
    const uint64_t large = full ? (4ull << 30) : (128ull << 20);
    const int file_count = full ? 1000 : 100;
    const std::string root = scratch_dir();
    const int runs = full ? 5 : 1;
    std::printf("file transfer, %s run, scratch %s, best of %d\n", full ? "full" : "short",
                root.c_str(), runs);

    const double noise_mbps = files_only ? 0 : noise_connection_mbps(runs, full);

    fill_file(root + "/source.bin", small);
    double one_slowest = 0;
    const Transfer one = measure_best(runs, root, root + "/source.bin", false, small, &one_slowest);
    print_transfer(("one file of " + size_label(small)).c_str(), one);
    std::printf("%-34s %8.0f MB/s  (slowest of %d)\n", "", one_slowest, runs);

    create_directories(root + "/tree");
    for (int i = 0; i < file_count; ++i)
        fill_file(root + "/tree/f" + std::to_string(i), 100 * 1000);
    double many_slowest = 0;
    const Transfer many = measure_best(runs, root, root + "/tree", true,
                                       uint64_t(file_count) * 100 * 1000, &many_slowest);
    print_transfer((std::to_string(file_count) + " files of 100 KB").c_str(), many);
    std::printf("%-34s %8.0f MB/s  (slowest of %d)\n", "", many_slowest, runs);
    remove_tree(root + "/tree");

    if (files_only) {
        remove_tree(root);
        if (one.ok && many.ok) {
            const double per_file_us = many.sender.seconds * 1e6 / file_count;
            std::printf("ratios:\n  small files / one file          %.2fx (goal 0.7x)\n",
                        many.mbps / one.mbps);
            std::printf("  per small file                  %.0f us, %.0f us beyond its bytes\n",
                        per_file_us, per_file_us - 100 * 1000 / one.mbps);
        }
        std::printf("threads:\n");
        print_threads(("one file of " + size_label(small)).c_str(), one);
        print_threads((std::to_string(file_count) + " files of 100 KB").c_str(), many);
        std::printf("allocations:\n");
        print_allocations(("one file of " + size_label(small)).c_str(), one);
        print_allocations((std::to_string(file_count) + " files of 100 KB").c_str(), many);
        return one.ok && many.ok ? 0 : 1;
    }

    const double scp_mbps = measure_scp(runs, root, small);

    const test_support::bench::CipherSpeed cipher =
        test_support::bench::openssl_speed(full ? 3 : 1, !full);
    if (cipher.row.empty())
        std::printf("openssl speed: not measured\n");
    else
        std::printf("openssl speed -evp chacha20-poly1305:\n  %s\n", cipher.row.c_str());

    delete_file(root + "/source.bin");
    const auto fill_began = Clock::now();
    fill_file(root + "/source.bin", large);
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill_began).count();
    const Transfer big = measure_best(1, root, root + "/source.bin", false, large);
    print_transfer(("one file of " + size_label(large)).c_str(), big);
    // Where memory is handed out slowly (some virtual machines), a large destination is paced
    // by the scratch folder itself: this shows it.
    std::printf("%-34s %8.0f MB/s  %6.2f s\n",
                ("  writing that source of " + size_label(large)).c_str(),
                double(large) / 1e6 / fill_s, fill_s);
    remove_tree(root);

    std::printf("threads:\n");
    print_threads(("one file of " + size_label(small)).c_str(), one);
    print_threads(("one file of " + size_label(large)).c_str(), big);
    print_threads((std::to_string(file_count) + " files of 100 KB").c_str(), many);
    std::printf("ratios:\n");
    if (noise_mbps > 0 && one.ok)
        std::printf("  one file / bare Noise connection %.2fx (goal 0.9x)\n",
                    one.mbps / noise_mbps);
    if (scp_mbps > 0 && one.ok)
        std::printf("  one file / scp without set-up   %.2fx (goal 4x)\n", one.mbps / scp_mbps);
    if (cipher.largest_block_mbps > 0 && one.ok)
        std::printf("  one file / openssl 16 KiB blocks %.2fx\n",
                    one.mbps / cipher.largest_block_mbps);
    if (one.ok && many.ok) {
        std::printf("  small files / one file          %.2fx (goal 0.7x)\n", many.mbps / one.mbps);
        // What each small file costs beyond its bytes at the one file's rate.
        const double per_file_us = many.sender.seconds * 1e6 / file_count;
        std::printf("  per small file                  %.0f us, %.0f us beyond its bytes\n",
                    per_file_us, per_file_us - 100 * 1000 / one.mbps);
    }
    if (one.ok && big.ok)
        std::printf(
            "  peak RSS %s vs %s           sender %+.1f MiB receiver %+.1f MiB "
            "(flat: within one 4 MiB window)\n",
            size_label(large).c_str(), size_label(small).c_str(),
            double(big.sender.max_rss_kib - one.sender.max_rss_kib) / 1024,
            double(big.receiver.max_rss_kib - one.receiver.max_rss_kib) / 1024);
    std::printf("allocations while streaming (steady state, goal none per chunk):\n");
    print_allocations(("one file of " + size_label(small)).c_str(), one);
    print_allocations(("one file of " + size_label(large)).c_str(), big);
    print_allocations((std::to_string(file_count) + " files of 100 KB").c_str(), many);
    return one.ok && many.ok && big.ok ? 0 : 1;
}

}  // namespace
}  // namespace libvell

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* full = std::getenv("VELL_BENCH_FULL");
    bool files_only = false;
    for (int i = 1; i < argc; ++i)
        files_only = files_only || std::string(argv[i]) == "--files-only";
    const char* one = std::getenv("VELL_BENCH_ONE_FILE");
    const bool is_full = full != nullptr && std::string(full) == "1";
    if (one != nullptr && std::atoi(one) > 0) return libvell::run_one_file(is_full, std::atoi(one));
    return libvell::run(is_full, files_only);
}
