// The DHT client on real UDP, in a network namespace of its own: queries answered per second
// (ping and get_peers from 64 source addresses at a time, each retired before the engine's
// per-address limit), reply latency and CPU per 100,000 queries, beside a python3-libtorrent
// session answering the same load in the same run; then the cross-thread costs (post to run, a
// query from another thread, stop) and the RSS of a client with a full routing table.
// Quick by default; VELL_BENCH_FULL=1 runs the long version.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/dht/dht_client.h"
#include "p2p/dht/dht_runner.h"
#include "p2p/dht/engine.h"
#include "p2p/dht/krpc.h"
#include "p2p/dht/routing_table_file.h"
#include "p2p/dht/udp_transport.h"
#include "p2p/tests/support/private_network.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::percentile;

// CPU time of the calling thread and no other, so the call has to be made on the thread being
// measured; load_versus_libtorrent makes it inside a callback for that reason.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sums the user and system ticks that the kernel reports for the process and divides them by the
// ticks per second. A missing or short stat file gives 0.
double process_cpu_seconds(pid_t pid) {
    const std::string stat =
        test_support::read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so splitting starts after the last one.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    // Skipping the parenthesis and the space after it makes the process state fields[0]. It is
    // field 3 of the file, so user time, field 14, lands at index 11 and system time at index 12.
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t sp = stat.find(' ', at);
        if (sp == std::string::npos) sp = stat.size();
        fields.push_back(stat.substr(at, sp - at));
        at = sp + 1;
    }
    if (fields.size() < 13) return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

// The defaults let a run with no replies print as zeros. The latencies cover replies matched to
// their send time, in microseconds.
struct LoadResult {
    double answered_per_s = 0;
    double p50_us = 0, p99_us = 0;
    size_t answered = 0;
};

// 64 sockets, each on its own 127.x address with up to 4 queries in flight; a socket that has
// sent 45 queries moves to a fresh address, so no address reaches a per-address limit.
LoadResult run_load(const Address& target, std::chrono::milliseconds duration) {
    // At most 64 * 4 = 256 queries are in flight at once. kPerAddress also bounds the transaction
    // id, which is a single byte: 45 queries use the values 0 to 44.
    constexpr int kSources = 64, kWindow = 4, kPerAddress = 45;
    struct Source {
        // -1 means not opened yet, so the first open_source call has nothing to close.
        int fd = -1;
        int sent = 0, outstanding = 0;
        // Indexed by transaction id, which is how a reply finds the moment its query was sent.
        std::vector<Clock::time_point> sent_at;
    };
    // Shared by the sources, so a socket that moves takes the next address in the sequence instead
    // of one counted per source.
    uint32_t next_address = 0;
    auto open_source = [&](Source& s) {
        if (s.fd >= 0) close_socket(s.fd, false);
        ++next_address;
        const std::string host = "127." + std::to_string(10 + (next_address >> 16)) + "." +
                                 std::to_string((next_address >> 8) & 255) + "." +
                                 std::to_string(next_address & 255 ? next_address & 255 : 1);
        s.fd = create_udp_socket(0, host, AddressFamily::IPv4, UdpPortMode::Exclusive);
        set_socket_nonblocking(s.fd);
        // The send index restarts with the new socket, so the old timestamps have to go as well;
        // the ids are reused from 0.
        s.sent = s.outstanding = 0;
        s.sent_at.assign(kPerAddress, {});
    };
    std::vector<Source> sources(kSources);
    for (auto& s : sources) open_source(s);
    NodeId id{}, hash{};
    id.fill(0x11);
    std::vector<double> latencies;
    LoadResult r;
    const auto start = Clock::now();
    const auto end = start + duration;
    std::vector<pollfd> fds(kSources);
    while (Clock::now() < end) {
        for (int i = 0; i < kSources; ++i) {
            Source& s = sources[i];
            // Waiting for outstanding to reach zero keeps the old socket open while replies to it
            // are still expected. Closing it earlier would drop them and lower the answered count.
            if (s.sent >= kPerAddress && s.outstanding == 0) open_source(s);
            while (s.outstanding < kWindow && s.sent < kPerAddress) {
                // The braces make a string of exactly one character, so send index 0 becomes a
                // single zero byte and not an empty id.
                const std::string tid{static_cast<char>(s.sent)};
                hash[0] = static_cast<uint8_t>(s.sent);
                // Odd indexes send get_peers and even ones ping, so a full set of 45 holds 23
                // pings and 22 get_peers.
                auto msg = s.sent % 2 ? KrpcProtocol::create_get_peers_query(tid, id, hash)
                                      : KrpcProtocol::create_ping_query(tid, id);
                const auto bytes = KrpcProtocol::encode_message(msg);
                // Stamped before the send, so the latency includes the send call. If the send
                // fails, sent does not advance and the same slot is stamped again on the next try.
                s.sent_at[s.sent] = Clock::now();
                if (send_udp_to(s.fd, bytes.data(), bytes.size(), target, AddressFamily::IPv4) < 0)
                    break;
                ++s.sent;
                ++s.outstanding;
            }
            // Refilled on each pass because open_source may have replaced the descriptor.
            fds[i] = {s.fd, POLLIN, 0};
        }
        // A timeout of 20 ms with no reply on the 64 sockets ends up here. Without clearing the
        // counts, sources whose four queries were lost would keep a full window and stop sending.
        if (::poll(fds.data(), fds.size(), 20) <= 0) {
            // Nothing came back for a while: lost queries are written off.
            for (auto& s : sources) s.outstanding = 0;
            continue;
        }
        uint8_t buf[2048];
        for (int i = 0; i < kSources; ++i) {
            Source& s = sources[i];
            // Empties the socket before moving on, since several replies may be queued behind one
            // poll event.
            for (;;) {
                ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) break;
                auto m = KrpcProtocol::decode_message(buf, static_cast<size_t>(n));
                // Anything that does not decode, or whose id is not one byte, is skipped without
                // being counted and without freeing a place in the window.
                if (!m || m->transaction_id.size() != 1) continue;
                const auto at = static_cast<uint8_t>(m->transaction_id[0]);
                // The id comes from the network and can be up to 255, while sent_at has 45
                // entries.
                if (at < s.sent_at.size())
                    latencies.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - s.sent_at[at])
                            .count());
                ++r.answered;
                // A reply can still arrive after its query was written off. It counts as answered,
                // and the test keeps outstanding from going below zero.
                if (s.outstanding > 0) --s.outstanding;
            }
        }
    }
    // Measured again instead of using the requested duration, because the last pass can run past
    // the end.
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& s : sources) close_socket(s.fd, false);
    r.answered_per_s = r.answered / secs;
    r.p50_us = percentile(latencies, 0.5);
    r.p99_us = percentile(latencies, 0.99);
    return r;
}

// Scales the CPU time to 100,000 answers: 0.5 s spent on 50,000 answers prints as 1.00. With no
// answers it prints 0 instead of dividing by zero.
void print_load(const char* who, const LoadResult& r, double cpu_s) {
    std::printf("%-12s answered %8.0f/s  p50 %7.1f us  p99 %8.1f us  CPU %.2f s per 100k\n", who,
                r.answered_per_s, r.p50_us, r.p99_us,
                r.answered ? cpu_s * 100000.0 / r.answered : 0.0);
}

// Puts the same run_load on both implementations, one after the other. Our result is printed
// before the reference is looked for, so a machine without libtorrent still gets it.
void load_versus_libtorrent(std::chrono::milliseconds duration) {
    DhtClient ours(0, "127.0.0.2", "", AddressFamily::IPv4);
    if (!ours.start()) return;
    // The loop thread's own CPU, read there by a callback (a search with no contacts ends at
    // once), so the load generator's CPU is not counted.
    auto loop_cpu = [&] {
        // Owned jointly by the callback and this call: if the wait below gives up after 5 s, a
        // late callback still has a live promise to set.
        auto p = std::make_shared<std::promise<double>>();
        auto f = p->get_future();
        // Setting a promise twice throws, so the flag lets just the first callback through if the
        // search reports more than once.
        auto once = std::make_shared<std::atomic<bool>>(false);
        NodeId h{};
        h[0] = static_cast<uint8_t>(std::rand());
        if (!ours.find_peers(h, [p, once](const std::vector<Address>&, const NodeId&) {
                if (!once->exchange(true)) p->set_value(thread_cpu_seconds());
            }))
            return 0.0;
        return f.wait_for(5s) == std::future_status::ready ? f.get() : 0.0;
    };
    // The client was created with port 0, so the real port has to be asked for after start.
    const Address target("127.0.0.2", ours.get_port());
    const double cpu_before = loop_cpu();
    const auto our_result = run_load(target, duration);
    const double cpu_after = loop_cpu();
    print_load("ours", our_result, cpu_after - cpu_before);
    // Stopped before the reference starts, so the two do not compete for the processor.
    ours.stop();

    const std::string python = test_support::python3_path();
    std::string out;
    if (python.empty() ||
        test_support::run_program({python, "-c", "import libtorrent"}, "", out) != 0) {
        std::printf("libtorrent   (python3-libtorrent missing: no reference)\n");
        return;
    }
    // Declared before the child process, so it is destroyed after it and the log's directory
    // outlives the process writing there.
    test_support::TempDir dir("vell-dht-bench");
    // Takes the address and port as arguments, prints the ready word with a flush so that it
    // reaches the log at once, then sleeps in a loop, because the session lives only as long as
    // the process.
    const char* script =
        "import libtorrent as lt, sys, time\n"
        "s = lt.session({'listen_interfaces': sys.argv[1] + ':' + sys.argv[2], 'enable_dht': True,"
        " 'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,"
        " 'dht_bootstrap_nodes': '', 'dht_restrict_routing_ips': False,"
        " 'dht_restrict_search_ips': False, 'dht_ignore_dark_internet': False,"
        " 'dht_upload_rate_limit': 1000000000, 'dht_block_ratelimit': 1000000})\n"
        "print('ready', flush=True)\n"
        "while True: time.sleep(1)\n";
    test_support::Child lt({python, "-c", script, "127.0.0.30", "6881"}, dir.file("lt.log"));
    // The word has to stand at the very start of the log; after 20 s without it the comparison is
    // given up.
    if (!test_support::wait_until(
            [&] { return test_support::read_whole_file(dir.file("lt.log")).find("ready") == 0; },
            20000ms)) {
        std::printf("libtorrent   (did not start)\n");
        return;
    }
    // This covers the whole process, as the session's threads cannot be read from here. The Python
    // main thread adds little, since it sleeps.
    const double lt_before = process_cpu_seconds(lt.pid());
    const auto lt_result = run_load(Address("127.0.0.30", 6881), duration);
    const double lt_after = process_cpu_seconds(lt.pid());
    print_load("libtorrent", lt_result, lt_after - lt_before);
    if (lt_result.answered_per_s > 0)
        std::printf("answered rate ours/libtorrent = %.2f (goal >= 2)\n",
                    our_result.answered_per_s / lt_result.answered_per_s);
}

// A plain hand-off to a waiting thread (mutex and condition variable): the reference for a post.
struct Handoff {
    // Guards tasks and stop, which both the posting thread and the worker touch.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::function<void()>> tasks;
    bool stop = false;
    // Declared last on purpose of order: members are initialised from top to bottom, and the
    // thread uses the ones above as soon as it starts.
    std::thread thread{[this] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stop) {
            // The condition is checked before sleeping, so a task posted while the worker was busy
            // is picked up even though its notification found nobody waiting.
            cv.wait(lock, [&] { return stop || !tasks.empty(); });
            // The batch is taken out under the lock and run without it, so a post does not have to
            // wait for running tasks.
            auto taken = std::move(tasks);
            tasks.clear();
            lock.unlock();
            for (auto& t : taken) t();
            lock.lock();
        }
    }};
    void post(std::function<void()> t) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(t));
        }
        cv.notify_one();
    }
    // The thread has to be joined before the members it uses are destroyed. The flag is set under
    // the lock so that the worker cannot miss it between its check and its sleep.
    ~Handoff() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        cv.notify_one();
        thread.join();
    }
};

// Microseconds from post to the task starting, `rounds` times, one at a time.
template <class Post>
std::vector<double> post_latencies(Post&& post, int rounds) {
    std::vector<double> out;
    for (int i = 0; i < rounds; ++i) {
        std::promise<Clock::time_point> ran;
        auto f = ran.get_future();
        const auto t0 = Clock::now();
        // The clock is read inside the task, so the time the caller needs to wake up from f.get()
        // is not counted. That wait also keeps the captured promise alive until the task has set
        // it.
        post([&ran] { ran.set_value(Clock::now()); });
        out.push_back(std::chrono::duration<double, std::micro>(f.get() - t0).count());
    }
    return out;
}

// The number follows the six characters of the label; atol skips the blanks before it and stops at
// the unit. Returns 0 if the label is missing.
long rss_kib() {
    const std::string status = test_support::read_whole_file("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

void cross_thread(int rounds) {
    // Port 0 leaves the choice to the system, and the handlers below do nothing, so the posts are
    // measured on an otherwise idle runner.
    dht::UdpTransport transport(0, "127.0.0.3", AddressFamily::IPv4);
    dht::DhtRunner runner(dht::DhtRunner::Entries{[](auto&, auto&, auto) {}, [](auto) {}},
                          transport);
    runner.start();
    const auto ours =
        post_latencies([&](std::function<void()> t) { runner.post(std::move(t)); }, rounds);
    // Filled in a block of its own, so the reference thread has ended before the stop times and
    // memory are measured.
    std::vector<double> ref;
    {
        Handoff handoff;
        ref = post_latencies([&](std::function<void()> t) { handoff.post(std::move(t)); }, rounds);
    }
    std::printf(
        "post to run   p50 %6.1f us  p99 %6.1f us   (hand-off p99 %6.1f us, ratio %.2f;"
        " goal p99 < 200 us)\n",
        percentile(ours, 0.5), percentile(ours, 0.99), percentile(ref, 0.99),
        percentile(ours, 0.99) / std::max(percentile(ref, 0.99), 0.001));
    auto t0 = Clock::now();
    runner.stop();
    const double runner_stop_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

    // A client with a full routing table, read from a file of many contacts.
    test_support::TempDir dir("vell-dht-bench");
    std::vector<dht::NodeEntry> contacts;
    // A fixed seed gives the same contacts on each run, which keeps the memory figures comparable.
    std::mt19937 rng(7);
    for (int i = 0; i < 4000; ++i) {
        dht::NodeEntry e;
        e.fail_count = 0;  // answered: the file keeps only those
        for (auto& b : e.id) b = static_cast<uint8_t>(rng());
        // The first octet runs from 20 to 199 and then starts over: contact 179 gets 199 and
        // contact 180 gets 20 again.
        e.address = Address(
            IpAddress::from_v4({static_cast<uint8_t>(20 + i % 180), static_cast<uint8_t>(rng()),
                                static_cast<uint8_t>(rng()), 1}),
            6881);
        contacts.push_back(e);
    }
    NodeId self{};
    self.fill(0x42);
    (void)dht::save_routing_table(dir.file("dht_routing.json"), self, contacts);
    // Read after the contact list was built and saved, so the list's own memory is not charged to
    // the client.
    const long rss_before = rss_kib();
    // Given the directory the contacts were just saved in, which is where its routing table comes
    // from.
    DhtClient client(0, "127.0.0.4", dir.path(), AddressFamily::IPv4);
    if (!client.start()) return;
    // The size the client reports is what gets printed beside the memory, since it need not keep
    // all 4,000 contacts.
    const size_t table = client.get_routing_table_size();
    // Taken before the query loop, so the growing list of timings stays out of the difference.
    const long rss_after = rss_kib();
    std::vector<double> queries;
    for (int i = 0; i < rounds; ++i) {
        const auto q0 = Clock::now();
        (void)client.get_routing_table_size();
        queries.push_back(std::chrono::duration<double, std::micro>(Clock::now() - q0).count());
    }
    std::printf("query from another thread p50 %6.1f us  p99 %6.1f us (goal p99 < 500 us)\n",
                percentile(queries, 0.5), percentile(queries, 0.99));
    t0 = Clock::now();
    client.stop();
    const double client_stop_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("stop: runner %.1f ms, client %.1f ms (goal < 150 ms)\n", runner_stop_ms,
                client_stop_ms);
    std::printf("RSS of a running client with %zu contacts: +%ld KiB (process %ld KiB)\n", table,
                rss_after - rss_before, rss_after);
}

}  // namespace
}  // namespace libvell

int main() {
    using namespace libvell;
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    // Done before a socket is opened, so the loopback addresses used below belong to the private
    // namespace. A non-empty result is the reason it failed, and the run then counts as skipped
    // with exit code 0.
    const std::string why = testing::enter_private_network();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    load_versus_libtorrent(testing::bench_full_mode() ? 5000ms : 300ms);
    cross_thread(testing::bench_full_mode() ? 20000 : 500);
    return 0;
}
