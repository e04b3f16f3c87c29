// Throughput, latency and memory of connections: two reactors on loopback with Noise, beside raw
// loopback TCP through the same kind of sockets and beside our own ChaCha20-Poly1305 sealing the
// same 64 KiB blocks, all measured in this one run.
//
//   connection_bench               full run (512 MiB per transfer)
//   connection_bench --quick       a short smoke run (also when given --benchmark_* flags)
//   connection_bench --loss-child  internal: the 2 % loss case inside a private namespace
//   connection_bench --udp-only|--tcp-only  one transport alone; VELL_BENCH_CONNECTIONS sets the
//                                 number of connections, VELL_BENCH_UDP_BUFFER the socket buffers

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/link/conn_state.h"
#include "p2p/link/noise_keypair.h"
#include "p2p/link/noise_security.h"
#include "p2p/link/reactor.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell_crypto.h"

using namespace libvell;
using SteadyClock = std::chrono::steady_clock;

// Every heap allocation of this process: the transfer rows report how many each MiB moved cost.
static std::atomic<uint64_t> g_allocations{0};

// A zero-byte request becomes a one-byte malloc, so new never returns null for it. The relaxed
// counter is enough because it only has to add up; no other data is ordered by it. The default
// array forms of new call this one, so vectors and arrays are counted too.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The replaced new above takes its memory from malloc, so free is its match; GCC cannot see
// through the replacement and warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form has to be replaced along with the plain one, since the compiler may call either
// for memory that came from the malloc above.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

// Shared by the library transfer, the raw TCP chunks and the cipher blocks, so their rates compare
// like with like. Changing it also means changing the printed text that says 64 KiB.
constexpr size_t kFrame = 64 * 1024;

// User plus system time of the whole process, with the microsecond parts added as a fraction. Both
// ends of a transfer run in this process, so a difference of two readings covers sender and
// receiver together.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The number in the VmRSS line is in KiB. stol skips the blanks after the label and stops at the
// unit. Without such a line the result is 0.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

double seconds_since(SteadyClock::time_point t) {
    return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The peer id is derived from the public key, so it must be set after the key pair has been
// generated. A failed generation ends the process, as no measurement is possible without an
// identity.
Identity make_identity() {
    Identity id;
    if (!noise_generate_keypair(id.keypair)) std::abort();
    id.id = PeerId::from_public_key(id.keypair.public_key, 32);
    return id;
}

// Sends a fixed number of bytes on every established outbound connection as fast as the
// connection's back-pressure allows; counts what arrives on inbound ones.
class Pump : public ConnectionDelegate {
  public:
    Reactor* reactor = nullptr;
    // Zero turns fill into a no-op, which is how receivers, latency runs and idle connections stay
    // quiet.
    uint64_t to_send_per_conn = 0;
    bool echo = false;  // answer every frame with the same bytes (latency runs)

    bool admit_inbound() override { return true; }
    // Runs for both roles, but only an outbound connection gets a byte count and starts sending.
    // The lock is released before fill, so threads in wait() can see the new count while frames
    // are being queued.
    void on_established(Connection& c) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++established;
            if (c.role == ConnRole::Outbound) sent[c.id] = 0;
        }
        cv.notify_all();
        if (c.role == ConnRole::Outbound) fill(c);
    }
    void on_frame(Connection& c, const Frame& f) override {
        // fetch_add returns the value before the addition, so the payload size is added again to
        // get the total including this frame.
        const uint64_t total =
            received.fetch_add(f.payload.size, std::memory_order_relaxed) + f.payload.size;
        // A zero in quarter_allocations means the snapshot is still to be taken, so it happens
        // once, on the first frame that reaches the quarter. For 512 MiB that is the frame that
        // brings the total to 128 MiB. With expected at 0 it is skipped.
        if (expected && total >= expected / 4 && !quarter_allocations.load()) {
            quarter_allocations = g_allocations.load();
            quarter_cpu = cpu_seconds();
        }
        // Only the inbound side sends the bytes back; the outbound side just counts the answer. If
        // both replied, one message would bounce between them for ever.
        if (echo && c.role == ConnRole::Inbound) (void)c.send(FrameHeader{5, 0, 0}, f.payload);
        if (echo && c.role == ConnRole::Outbound) {
            std::lock_guard<std::mutex> lock(mutex);
            ++answers;
            cv.notify_all();
        }
        // received changes outside the mutex, so the lock is taken before notifying. Otherwise a
        // waiter could test the old count, miss this notification and sleep until its timeout.
        if (expected && received.load() >= expected) {
            std::lock_guard<std::mutex> lock(mutex);
            cv.notify_all();
        }
    }
    void on_closed(Connection&, CloseReason) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++closed;
        cv.notify_all();
    }
    // The second half of the back-pressure loop: fill stops when send returns false, and this call
    // starts it again from the stored byte count once the connection is writable.
    void on_writable_changed(Connection& c, bool writable) override {
        if (writable && c.role == ConnRole::Outbound) fill(c);
    }
    // An aborted dial adds to the same counter as a closed connection, so failed_dials can wait on
    // one number whichever way an attempt ends.
    void on_dial_aborted(uint8_t, uint64_t, const std::string&, uint16_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++closed;
        cv.notify_all();
    }

    void fill(Connection& c) {
        if (to_send_per_conn == 0) return;
        // The reference stays valid while other connections add their entries, because an
        // unordered_map does not move its elements when it rehashes.
        uint64_t& done = sent[c.id];
        while (done < to_send_per_conn) {
            // Progress is counted in whole frames, so a share that is not a multiple of 64 KiB is
            // rounded up: 100,000 bytes go out as two frames, 131,072 bytes. The frame is counted
            // before send returns, so after a false result the next fill goes on with the
            // following frame.
            done += kFrame;
            if (!c.send(FrameHeader{5, 0, 0}, ByteView(payload)))
                break;  // unwritable: resume later
        }
    }

    template <class Pred>
    bool wait(Pred pred, int seconds = 120) {
        // The predicate runs with the mutex held, so it may read established, closed and answers
        // directly, but it must not lock the mutex itself. The result is false if the time runs
        // out with the predicate still unmet.
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(seconds), pred);
    }

    std::vector<uint8_t> payload = std::vector<uint8_t>(kFrame, 0x42);
    std::mutex mutex;
    std::condition_variable cv;
    // Changed under the mutex by the callbacks, which then notify cv; a new counter that wait()
    // should react to needs the same treatment.
    int established = 0, closed = 0, answers = 0;
    std::unordered_map<uint64_t, uint64_t> sent;  // reactor thread only
    std::atomic<uint64_t> received{0};
    // Zero means no target, which switches off both the quarter snapshot and the completion
    // notice. It is a plain integer read on the reactor thread, so set it before the first
    // connection is dialled.
    uint64_t expected = 0;
    // Allocations and CPU time so far when a quarter of `expected` had arrived: what follows is
    // steady state.
    std::atomic<uint64_t> quarter_allocations{0};
    // Written just after quarter_allocations and by the same frame; it is read once the transfer
    // is complete.
    std::atomic<double> quarter_cpu{0};
};

// One complete peer: identity, delegate, reactor and its two listening sockets. The member order
// matters, because the reactor is constructed from the pump and the security object and must
// therefore be built after them and destroyed before them.
struct Endpoint {
    NoiseSecurity security;
    Pump pump;
    Reactor reactor;
    int tcp = -1, udp = -1;
    explicit Endpoint(std::string proto = "bench/1")
        : security(make_identity(), std::move(proto)), reactor(0, pump, security) {
        pump.reactor = &reactor;
        // Port 0 lets the kernel pick a free port, so two endpoints can live in one process;
        // port() finds out later which one it was.
        tcp = create_tcp_server(0, 1024, "127.0.0.1", AddressFamily::IPv4);
        udp = create_udp_socket(0, "127.0.0.1", AddressFamily::IPv4, UdpPortMode::Shared);
        reactor.listen(tcp);
        reactor.listen_udp(udp, AddressFamily::IPv4);
        shrink_udp_buffers();
        // Started last, when the pump has its reactor pointer and both sockets are registered and
        // sized. From here on callbacks can arrive on the reactor's thread.
        reactor.start();
    }
    ~Endpoint() {
        // The loop has to stop before the sockets are closed. Otherwise it could go on using a
        // descriptor number that the system has already given to something else.
        reactor.stop();
        close_socket(tcp, false);
        close_socket(udp, false);
    }
    // VELL_BENCH_UDP_BUFFER=<bytes> replaces the multiplexer's socket buffers with small ones,
    // so that the kernel drops datagrams on a full receive queue.
    void shrink_udp_buffers() const {
        const char* env = std::getenv("VELL_BENCH_UDP_BUFFER");
        if (env == nullptr) return;
        // Linux doubles the value passed to SO_RCVBUF and SO_SNDBUF for its own bookkeeping and
        // enforces a minimum, so the effective size differs from the number in the variable.
        const int bytes = std::atoi(env);
        ::setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        ::setsockopt(udp, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    uint16_t port(TransportKind k) const {
        return get_bound_port(k == TransportKind::Tcp ? tcp : udp);
    }
};

// The fields are filled by position in raw_tcp and library_transfer, so reordering them silently
// mixes up the figures. raw_tcp gives only the first two and leaves the rest at zero. An mbps of 0
// marks a transfer that stalled.
struct Rate {
    double mbps = 0, cpu_per_gb = 0;
    double allocations_per_mib = 0;         // both ends, set-up included
    double steady_allocations_per_mib = 0;  // both ends, after the first quarter
    double steady_cpu_per_gb = 0;           // likewise
    // How busy each end's network thread was (its CPU time over the transfer's time): the one
    // near 100 % sets the rate. And the part of it in the kernel (to the clock tick).
    double sender_busy = 0, receiver_busy = 0;
    // A share of the whole transfer time, like the busy figures, so it can be subtracted from them
    // to get the user-space part.
    double sender_kernel = 0, receiver_kernel = 0;
};

// The kernel's id of a reactor's thread, asked from inside its loop.
pid_t reactor_thread(Reactor& reactor) {
    // The promise is shared with the posted task because this function may give up after 5 s while
    // the task is still queued. The task then sets a promise that still exists. A timeout gives 0,
    // for which the two readers below find no /proc entry and report 0 seconds.
    auto answer = std::make_shared<std::promise<pid_t>>();
    std::future<pid_t> tid = answer->get_future();
    reactor.post([answer] { answer->set_value(static_cast<pid_t>(::syscall(SYS_gettid))); });
    return tid.wait_for(std::chrono::seconds(5)) == std::future_status::ready ? tid.get() : 0;
}

// The CPU time of one of this process's threads so far (/proc/self/task/<tid>/schedstat).
double thread_cpu_seconds(pid_t tid) {
    unsigned long long run_ns = 0;
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        // The first number in schedstat is the time spent on the CPU in nanoseconds. A file that
        // cannot be opened or parsed counts as 0.
        if (std::fscanf(f, "%llu", &run_ns) != 1) run_ns = 0;
        std::fclose(f);
    }
    return double(run_ns) / 1e9;
}

// The part of that time spent in the kernel, in clock ticks (/proc/self/task/<tid>/stat).
double thread_kernel_seconds(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The thread name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so parsing starts after the last one. From there the format skips the state and
    // ten numbers to reach utime and stime.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return 0;
    // After the name: state and 11 more fields, then utime and stime.
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(line.c_str() + name_end + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return 0;
    // With 100 ticks per second, 250 ticks are 2.5 s, and one tick, 10 ms, is the finest step that
    // can be seen. Short transfers therefore give a coarse kernel share.
    return double(stime) / double(::sysconf(_SC_CLK_TCK));
}

constexpr auto kStallLimit = std::chrono::seconds(5);
// Set by a stalled transfer or by idle_memory, and turned into exit code 1 at the end of main, so
// the remaining measurements still run.
std::atomic<bool> g_stalled{false};

// Both reactors answer from their own loops; a loop that does not answer is itself the finding.
void dump_state(const char* name, Reactor& reactor) {
    // Shared for the same reason as in reactor_thread: after the 2 s timeout the task may still
    // run and needs a live promise. The state is read inside the loop, so it is not read while the
    // loop is changing it.
    auto state = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = state->get_future();
    reactor.post([&reactor, state] { state->set_value(reactor.debug_state()); });
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: reactor did not answer within 2 s (busy or blocked)\n", name);
        return;
    }
    std::fprintf(stderr, "--- %s ---\n%s", name, answer.get().c_str());
}

// Waits for the receiver to count every byte; fails instead of hanging when no byte arrives for
// kStallLimit, after writing both ends' stream and connection state to stderr.
bool wait_moving(Endpoint& receiver, Endpoint& sender) {
    Pump& pump = receiver.pump;
    uint64_t last = pump.received.load();
    auto last_change = SteadyClock::now();
    for (;;) {
        // Waits in slices of one second, so completion is noticed at once through the condition
        // variable while progress is checked about once a second. A stall is therefore reported
        // some 5 to 6 s after the last byte.
        if (pump.wait([&] { return pump.received.load() >= pump.expected; }, 1)) return true;
        const uint64_t now_received = pump.received.load();
        // Any growth restarts the limit, so a slow transfer may take as long as it needs. A
        // connection that never gets established stays at 0 bytes and ends up in the stall branch
        // as well.
        if (now_received != last) {
            last = now_received;
            last_change = SteadyClock::now();
        } else if (SteadyClock::now() - last_change >= kStallLimit) {
            std::fprintf(stderr, "STALL: %llu of %llu bytes arrived, none for %lld s\n",
                         static_cast<unsigned long long>(now_received),
                         static_cast<unsigned long long>(pump.expected),
                         static_cast<long long>(kStallLimit.count()));
            // Twice, a second apart: what changes between the two shows what still moves.
            for (int i = 0; i < 2; ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
                dump_state("receiver", receiver.reactor);
                dump_state("sender", sender.reactor);
            }
            g_stalled = true;
            return false;
        }
    }
}

Rate raw_tcp(uint64_t bytes) {
    int listener = create_tcp_server(0, 1, "127.0.0.1", AddressFamily::IPv4);
    const uint16_t port = get_bound_port(listener);
    int client = create_tcp_client("127.0.0.1", port, 2000);
    // The client can connect before anyone calls accept, because the kernel completes the TCP
    // handshake through the listener's backlog. That allows one thread to set up both ends.
    int server = accept_client(listener);
    close_socket(listener, false);
    // The clocks start after the connection exists, so this baseline holds no set-up time, whereas
    // library_transfer includes dialling and the handshake.
    const double cpu0 = cpu_seconds();
    const auto t0 = SteadyClock::now();
    // Needs its own thread: with both directions on one thread, send would block as soon as the
    // socket buffers were full. recv may return less than a full buffer, so the loop adds up what
    // really came.
    std::thread reader([&] {
        std::vector<uint8_t> buf(kFrame);
        uint64_t got = 0;
        while (got < bytes) {
            ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
    });
    std::vector<uint8_t> chunk(kFrame, 0x42);
    for (uint64_t sent = 0; sent < bytes;) {
        // MSG_NOSIGNAL makes a broken connection return an error instead of raising SIGPIPE, which
        // would end the process. After a partial send the next one starts at the front of the
        // chunk again; the content is uniform, so only the count matters.
        ssize_t n = ::send(client, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
    }
    // The time is taken after the join, so it runs until the reader has finished and not merely
    // until the last bytes were handed to the kernel.
    reader.join();
    const double secs = seconds_since(t0);
    close_socket(client, false);
    close_socket(server, false);
    return {bytes / secs / 1e6, (cpu_seconds() - cpu0) / (bytes / 1e9)};
}

double raw_cipher_mbps(uint64_t bytes) {
    // The 16 bytes beyond the frame leave room for the Poly1305 tag, as the sealing works in
    // place.
    std::vector<uint8_t> block(kFrame + 16, 0x42);
    uint8_t key[32] = {1}, nonce[12] = {0};
    const auto t0 = SteadyClock::now();
    // One buffer is sealed again and again, so the figure is the cipher's speed on one thread with
    // the data already in cache. 512 MiB make 8192 passes.
    for (uint64_t done = 0; done < bytes; done += kFrame) {
        nonce[4]++;
        vell_chachapoly_encrypt_inplace(key, nonce, nullptr, 0, block.data(), kFrame);
    }
    return bytes / seconds_since(t0) / 1e6;
}

Rate library_transfer(TransportKind kind, int connections, uint64_t bytes) {
    Endpoint receiver, sender;
    // Both reactors are already running, so these values have to be in place before the connect
    // calls below; the callbacks read them without a lock.
    sender.pump.to_send_per_conn = bytes / connections;
    receiver.pump.to_send_per_conn = 0;
    // Multiplied back instead of using bytes, since the division drops a remainder: 536,870,912
    // bytes over 3 connections give 178,956,970 each and 536,870,910 in total.
    receiver.pump.expected = sender.pump.to_send_per_conn * connections;
    // The thread ids and all starting values are collected before the clock starts, so the waiting
    // for the reactors' answers is not part of the transfer.
    const pid_t sending = reactor_thread(sender.reactor);
    const pid_t receiving = reactor_thread(receiver.reactor);
    const double sending0 = thread_cpu_seconds(sending);
    const double receiving0 = thread_cpu_seconds(receiving);
    const double sending_kernel0 = thread_kernel_seconds(sending);
    const double receiving_kernel0 = thread_kernel_seconds(receiving);
    const double cpu0 = cpu_seconds();
    const uint64_t allocations0 = g_allocations.load();
    const auto t0 = SteadyClock::now();
    for (int i = 0; i < connections; ++i)
        sender.reactor.connect("127.0.0.1", receiver.port(kind), kind);
    const bool ok = wait_moving(receiver, sender);
    const double secs = seconds_since(t0);
    // A stalled run has no meaningful rate, so it returns zeros, which the callers can recognise
    // by mbps.
    if (!ok) return {};
    // Allocations are counted per MiB (1,048,576 bytes), while rates and CPU time use decimal MB
    // and GB. The steady figures divide by three quarters of the volume because they start at the
    // snapshot: for 512 MiB, the last 384 MiB.
    const double mib = receiver.pump.expected / 1048576.0;
    return {
        receiver.pump.expected / secs / 1e6,
        (cpu_seconds() - cpu0) / (receiver.pump.expected / 1e9),
        double(g_allocations.load() - allocations0) / mib,
        double(g_allocations.load() - receiver.pump.quarter_allocations.load()) / (0.75 * mib),
        (cpu_seconds() - receiver.pump.quarter_cpu.load()) / (0.75 * receiver.pump.expected / 1e9),
        (thread_cpu_seconds(sending) - sending0) / secs,
        (thread_cpu_seconds(receiving) - receiving0) / secs,
        (thread_kernel_seconds(sending) - sending_kernel0) / secs,
        (thread_kernel_seconds(receiving) - receiving_kernel0) / secs};
}

void latency(TransportKind kind, int rounds) {
    Endpoint a, b;
    // Here a listens and returns the frames, while b dials, sends and counts the answers.
    // to_send_per_conn stays 0, so no bulk data competes with the small messages.
    a.pump.echo = b.pump.echo = true;
    const uint64_t id = b.reactor.connect("127.0.0.1", a.port(kind), kind);
    b.pump.wait([&] { return b.pump.established >= 1; });
    // The two ends finish the handshake at different moments, so both must report the connection
    // before the first round is timed.
    a.pump.wait([&] { return a.pump.established >= 1; });
    std::vector<double> us;
    std::vector<uint8_t> hundred(100, 7);
    for (int i = 0; i < rounds; ++i) {
        // Read before the message is posted, so that the answer to it raises the counter above
        // this value however quickly it comes.
        const int before = b.pump.answers;
        const auto t0 = SteadyClock::now();
        // The send has to run on the reactor's own thread, hence the post. The measured time thus
        // also includes waking that loop and waking this thread again through the condition
        // variable.
        b.reactor.post([&] { b.reactor.find(id)->send(FrameHeader{5, 0, 0}, ByteView(hundred)); });
        b.pump.wait([&] { return b.pump.answers > before; }, 10);
        us.push_back(seconds_since(t0) * 1e6);
    }
    // The percentiles are taken by index from the sorted times: 1000 rounds give the entries 500
    // and 990. With the 100 rounds of a quick run p99 is entry 99, the slowest round.
    std::sort(us.begin(), us.end());
    std::printf("%-4s round trip of 100 B: p50 %.1f us, p99 %.1f us\n", to_string(kind),
                us[us.size() / 2], us[us.size() * 99 / 100]);
}

void idle_memory(int count) {
    Endpoint a, b;
    // Read once both endpoints are running, so the reactors and their sockets are already in the
    // baseline and the difference belongs to the connections.
    const long before = rss_kib();
    // In waves: the listener admits only a few handshakes at a time from one address.
    constexpr int kWave = 16;
    // For 1000 connections this makes 62 waves of 16 and a last one of 8. The established counters
    // are cumulative, so each wave waits for done + wave on both ends before the next one dials.
    for (int done = 0; done < count; done += kWave) {
        const int wave = std::min(kWave, count - done);
        for (int i = 0; i < wave; ++i)
            b.reactor.connect("127.0.0.1", a.port(TransportKind::Tcp), TransportKind::Tcp);
        if (!b.pump.wait([&] { return b.pump.established >= done + wave; }) ||
            !a.pump.wait([&] { return a.pump.established >= done + wave; })) {
            std::printf("memory per idle connection: not measured (connections stalled)\n");
            g_stalled = true;
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long after = rss_kib();
    std::printf("memory per idle connection (both ends): %.1f KiB over %d connections\n",
                double(after - before) / count, count);
}

void failed_dials(int count) {
    NoiseSecurity security(make_identity(), "bench/1");
    Pump pump;
    Reactor reactor(0, pump, security);
    reactor.start();
    // No listener is created for this port, so the dials are expected to fail, and each failure
    // shows up in pump.closed.
    const uint16_t closed = test_support::free_tcp_port();
    auto run = [&](int n) {
        // Relative to the current count, so run can be called repeatedly on the same pump.
        const int target = pump.closed + n;
        for (int i = 0; i < n; ++i) {
            reactor.connect("127.0.0.1", closed, TransportKind::Tcp);
            // Keeps the number of open attempts bounded. After 1000 dials (i = 999) it waits until
            // 499 of them have ended, so about 500 remain under way when the next thousand begins.
            if (i % 1000 == 999) pump.wait([&] { return pump.closed >= target - n + i - 500; });
        }
        pump.wait([&] { return pump.closed >= target; });
    };
    // A tenth of the load first, so memory that the allocator keeps for reuse is already in the
    // first reading and does not look like growth per dial.
    run(count / 10);  // warm up allocator pools
    const long before = rss_kib();
    run(count);
    const long after = rss_kib();
    std::printf("RSS across %d failed dials: %ld KiB -> %ld KiB (%+ld KiB)\n", count, before, after,
                after - before);
    reactor.stop();
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, loss_child = false, udp_only = false, tcp_only = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick" || a.rfind("--benchmark", 0) == 0) quick = true;
        if (a == "--loss-child") loss_child = true;
        if (a == "--udp-only") udp_only = true;
        if (a == "--tcp-only") tcp_only = true;
    }
    Logger::getInstance().set_min_level(WARN);
    // Line buffering, so finished rows appear at once even when stdout is a pipe, as it is for the
    // loss child.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const uint64_t bytes = quick ? (32ull << 20) : (512ull << 20);

    // The commands change the network set-up of whatever namespace they run in, so this flag
    // belongs only inside the private one that the end of main creates. A new namespace starts
    // with lo down, hence the first command. The rule draws a number from 0 to 99 for a UDP packet
    // and drops it on 0 or 1. If a command fails, exit code 77 tells the parent that nothing was
    // measured.
    if (loss_child) {
        std::string out;
        for (const std::vector<std::string>& argv2 : std::vector<std::vector<std::string>>{
                 {"ip", "link", "set", "lo", "up"},
                 {"nft", "add", "table", "inet", "loss"},
                 {"nft", "add", "chain", "inet", "loss", "out",
                  "{ type filter hook output priority 0; }"},
                 {"nft", "add", "rule", "inet", "loss", "out", "meta", "l4proto", "udp", "numgen",
                  "random", "mod", "100", "<", "2", "drop"}})
            if (test_support::run_program(argv2, "", out) != 0) return 77;
        Rate lossy = library_transfer(TransportKind::Udp, 1, bytes / 4);
        std::printf("udp  with 2%% loss, 1 connection: %.0f MB/s\n", lossy.mbps);
        return lossy.mbps > 0 ? 0 : 1;
    }

    if (udp_only || tcp_only) {
        // UDP wins if both flags are given.
        const TransportKind kind = udp_only ? TransportKind::Udp : TransportKind::Tcp;
        const char* conns_env = std::getenv("VELL_BENCH_CONNECTIONS");
        // atoi gives 0 for text that is not a number, so such a value, like zero or a negative
        // one, ends up as one connection.
        const int conns = conns_env ? std::max(1, std::atoi(conns_env)) : 1;
        Rate r = library_transfer(kind, conns, bytes);
        std::printf(
            "%-4s Noise, %d connection(s): %.0f MB/s, %.2f CPU s/GB, %.2f allocations/MiB (after "
            "the first quarter: %.2f CPU s/GB, %.2f allocations/MiB); network threads busy: "
            "sender %.0f %% (kernel %.0f %%), receiver %.0f %% (kernel %.0f %%)\n",
            to_string(kind), conns, r.mbps, r.cpu_per_gb, r.allocations_per_mib,
            r.steady_cpu_per_gb, r.steady_allocations_per_mib, 100 * r.sender_busy,
            100 * r.sender_kernel, 100 * r.receiver_busy, 100 * r.receiver_kernel);
        return g_stalled ? 1 : 0;
    }
    // The two baselines come first because the rows of the library transfers are divided by them.
    const double cipher = raw_cipher_mbps(bytes);
    const Rate raw = raw_tcp(bytes);
    std::printf("our ChaCha20-Poly1305 sealing 64 KiB blocks: %.0f MB/s\n", cipher);
    std::printf("raw loopback TCP: %.0f MB/s, %.2f CPU s/GB\n", raw.mbps, raw.cpu_per_gb);
    Rate tcp1{}, tcp8{};
    // TCP must come before UDP: its results are kept in tcp1 and tcp8, and the UDP rows use them
    // for their ratio. A stalled TCP run left 0 there, and then the ratio line is omitted.
    for (TransportKind kind : {TransportKind::Tcp, TransportKind::Udp}) {
        for (int conns : {1, 8}) {
            Rate r = library_transfer(kind, conns, bytes);
            if (kind == TransportKind::Tcp) (conns == 1 ? tcp1 : tcp8) = r;
            std::printf(
                "%-4s Noise, %d connection%s: %.0f MB/s, %.2f CPU s/GB, %.2f allocations/MiB "
                "(after the first quarter: %.2f CPU s/GB, %.2f allocations/MiB) (%.2fx raw TCP, "
                "%.2fx our cipher); network threads busy: sender %.0f %% (kernel %.0f %%), "
                "receiver "
                "%.0f %% (kernel %.0f %%)\n",
                to_string(kind), conns, conns == 1 ? "" : "s", r.mbps, r.cpu_per_gb,
                r.allocations_per_mib, r.steady_cpu_per_gb, r.steady_allocations_per_mib,
                r.mbps / raw.mbps, r.mbps / cipher, 100 * r.sender_busy, 100 * r.sender_kernel,
                100 * r.receiver_busy, 100 * r.receiver_kernel);
            const Rate& tcp = conns == 1 ? tcp1 : tcp8;
            if (kind == TransportKind::Udp && tcp.mbps > 0)
                std::printf("udp/tcp ratio (%d connection%s): %.2fx (goal %.1fx)\n", conns,
                            conns == 1 ? "" : "s", r.mbps / tcp.mbps, conns == 1 ? 0.8 : 0.7);
        }
    }
    latency(TransportKind::Tcp, quick ? 100 : 1000);
    latency(TransportKind::Udp, quick ? 100 : 1000);
    idle_memory(quick ? 100 : 1000);
    failed_dials(quick ? 2000 : 100000);

    char self[4096];
    // readlink does not add a terminating zero, so one byte is kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string out;
        // unshare -rn starts this same program as root of a new user namespace with its own
        // network, which lets it run ip and nft without real privileges. --full is not tested for
        // in main; it only fills the slot and leaves quick at false.
        const std::vector<std::string> child = {"unshare", "-rn", self, "--loss-child",
                                                quick ? "--quick" : "--full"};
        const int rc = test_support::run_program(child, "", out);
        if (rc == 0)
            std::printf("%s", out.c_str());
        else
            std::printf("udp with 2%% loss: not measured here (no private namespace, rc %d)\n", rc);
    }
    return g_stalled ? 1 : 0;
}
