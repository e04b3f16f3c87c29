// JSON messages between two nodes on loopback through the flat interface (throughput and
// request/answer round trip), beside the same exchange over a plain TCP socket pair, and the set-up
// time of a connection (TCP + Noise + identify). Latencies are reported as p50/p99 counters in
// microseconds; the ratio counters compare with the plain-socket figure of the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/node/node.h"
#include "vell/vell.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kBody[] = "{\"files\":[{\"name\":\"a.m4a\",\"size\":123456}]}";

// Sorts its own copy, so the caller's samples keep their order. With 1000 samples, p = 0.5 picks
// index 500 and p = 0.99 picks index 990; the min keeps p = 1 inside the vector.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void quiet() {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::ERROR);
}

// Two started nodes, a connected to b, both with JSON enabled.
struct Pair {
    vell_node_t* a = nullptr;
    vell_node_t* b = nullptr;
    std::string id_a, id_b;
    // Counted up in b's "m" handler and polled by the benchmark thread without the mutex, hence
    // atomic.
    std::atomic<uint64_t> received{0};
    std::mutex mutex;
    std::condition_variable cv;
    // A running total guarded by the mutex. It is not reset between round trips, so a waiter
    // compares it with its own running count of requests.
    uint64_t answers = 0;
    // Ping-pong driven from the reactor threads themselves: a's "pong" handler sends the next
    // "ping" at once, so no caller thread hands work to a reactor on the way.
    Clock::time_point last;
    std::vector<double> chain_us;
    // Pongs still to come in the current chain. The benchmark thread sets it before the first ping
    // goes out; from then until chain_done is set, the "pong" handler owns it, along with last and
    // chain_us.
    uint64_t chain_left = 0;
    bool chain_done = false;

    // Handlers are registered before the nodes start, and each gets this pair as its user pointer,
    // so a Pair must stay at one address for its whole life.
    Pair() {
        quiet();
        vell_config_t c;
        vell_config_default(&c);
        c.bind_address = "127.0.0.1";
        c.prefer_udp = 0;
        a = vell_create_config(&c);
        b = vell_create_config(&c);
        vell_enable_json(a);
        vell_enable_json(b);
        vell_on_json(
            b, "m", [](void* u, const char*, const char*) { ++static_cast<Pair*>(u)->received; },
            this);
        // b returns the body unchanged to the peer it came from, so a request and its answer carry
        // the same JSON.
        vell_on_json(
            b, "req",
            [](void* u, const char* peer, const char* json) {
                vell_send_json(static_cast<Pair*>(u)->b, peer, "ans", json);
            },
            this);
        vell_on_json(
            a, "ans",
            [](void* u, const char*, const char*) {
                Pair* p = static_cast<Pair*>(u);
                // The count changes under the mutex the waiter holds while testing it, so a
                // wake-up cannot slip in between its test and its sleep.
                std::lock_guard lock(p->mutex);
                ++p->answers;
                p->cv.notify_one();
            },
            this);
        vell_on_json(
            b, "ping",
            [](void* u, const char* peer, const char* json) {
                vell_send_json(static_cast<Pair*>(u)->b, peer, "pong", json);
            },
            this);
        vell_on_json(
            a, "pong",
            [](void* u, const char* peer, const char* json) {
                Pair* p = static_cast<Pair*>(u);
                const Clock::time_point now = Clock::now();
                p->chain_us.push_back(
                    std::chrono::duration<double, std::micro>(now - p->last).count());
                // Counts down before testing: with 1000 set, pongs 1 to 999 each send another ping
                // and the 1000th ends the chain, leaving 1000 samples.
                if (--p->chain_left > 0) {
                    // Reuses the time already taken for the sample, so the cost of sending the
                    // next ping falls inside the next trip and no gap goes unmeasured.
                    p->last = now;
                    vell_send_json(p->a, peer, "ping", json);
                    return;
                }
                std::lock_guard lock(p->mutex);
                p->chain_done = true;
                p->cv.notify_one();
            },
            this);
        vell_start(a);
        vell_start(b);
        char* ia = vell_local_id(a);
        char* ib = vell_local_id(b);
        // The ids are copied into std::string first, then the C strings go back through the
        // library's own vell_string_free.
        id_a = ia;
        id_b = ib;
        vell_string_free(ia);
        vell_string_free(ib);
        vell_connect(a, "127.0.0.1", vell_listen_port(b));
        // Waits until both sides count a peer, as the connection may show up on one node before
        // the other. There is no time-out, so a failed connect would hang here.
        while (vell_peer_count(a) == 0 || vell_peer_count(b) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The destructor body runs before the members are destroyed, so the nodes go while the mutex,
    // condition variable and counters their handlers use still exist.
    ~Pair() {
        vell_destroy(a);
        vell_destroy(b);
    }
};

// A connected loopback TCP pair with Nagle off.
struct SocketPair {
    int client = -1, server = -1;
    SocketPair() {
        // Port 0 lets the kernel choose a free port, which is read back for the client. The
        // connect can finish before accept is called, because the kernel completes the handshake
        // into the listen backlog; that is why one thread can do both ends.
        int listener = libvell::create_tcp_server(0, 1, "127.0.0.1", libvell::AddressFamily::IPv4);
        client = libvell::create_tcp_client("127.0.0.1", libvell::get_bound_port(listener), 2000);
        server = libvell::accept_client(listener);
        libvell::close_socket(listener);
        libvell::set_tcp_nodelay(client);
        libvell::set_tcp_nodelay(server);
    }
    ~SocketPair() {
        libvell::close_socket(client);
        libvell::close_socket(server);
    }
};

// One length-prefixed message, as the plain reference frames it.
std::vector<uint8_t> framed(const char* text) {
    // strlen sets the length, so the text ends at its first NUL. The four bytes that follow hold
    // it in big-endian order: the 42 bytes of kBody give 00 00 00 2a and a frame of 46 bytes.
    const uint32_t n = static_cast<uint32_t>(std::strlen(text));
    std::vector<uint8_t> out(4 + n);
    out[0] = uint8_t(n >> 24);
    out[1] = uint8_t(n >> 16);
    out[2] = uint8_t(n >> 8);
    out[3] = uint8_t(n);
    std::memcpy(out.data() + 4, text, n);
    return out;
}

// TCP keeps no message boundaries, so one recv may return part of a frame; the loop goes on until
// n bytes are in. A close by the peer (0) or an error (-1) returns false, possibly with out partly
// filled.
bool read_exact(int fd, uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, out, n, 0);
        if (r <= 0) return false;
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool read_message(int fd, std::vector<uint8_t>& body) {
    uint8_t h[4];
    if (!read_exact(fd, h, 4)) return false;
    // Rebuilds the big-endian length written by framed. A length of zero leaves an empty body, and
    // read_exact then succeeds without touching the socket.
    body.resize(static_cast<size_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3]);
    return read_exact(fd, body.data(), body.size());
}

void BM_SendJsonThroughput(benchmark::State& state) {
    Pair pair;
    constexpr uint64_t kWindow = 2000;  // stays far below the connection's high-water mark
    uint64_t sent = 0;
    for (auto _ : state) {
        while (sent - pair.received.load() >= kWindow) std::this_thread::yield();
        vell_send_json(pair.a, pair.id_b.c_str(), "m", kBody);
        ++sent;
    }
    while (pair.received.load() < sent) std::this_thread::yield();
    // The wait above lets the messages in flight arrive before the pair is destroyed, so the count
    // covers delivered messages.
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
// Real time, because much of the work runs on other threads, which the CPU time of the benchmark
// thread would not include.
BENCHMARK(BM_SendJsonThroughput)->UseRealTime();

void BM_PlainTcpThroughput(benchmark::State& state) {
    SocketPair sp;
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        std::vector<uint8_t> body;
        while (read_message(sp.server, body)) ++received;
    });
    // Framed once outside the loop, so the reference pays for sending and reading but not for
    // building the message.
    const std::vector<uint8_t> msg = framed(kBody);
    uint64_t sent = 0;
    for (auto _ : state) {
        const libvell::ByteView view(msg);
        (void)libvell::send_vectored(sp.client, &view, 1);
        ++sent;
    }
    while (received.load() < sent) std::this_thread::yield();
    ::shutdown(sp.client, SHUT_WR);
    // The shutdown above gives the reader an end of stream, read_message returns false and the
    // thread ends. Without it this join would wait for ever.
    reader.join();
    state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_PlainTcpThroughput)->UseRealTime();

// Set by BM_PlainTcpRoundTrip and read by the JSON round-trip benchmarks, which therefore have to
// be registered after it. It stays 0 if that benchmark is filtered out, and the ratio counters are
// then left out.
double g_plain_p50 = 0;

void BM_PlainTcpRoundTrip(benchmark::State& state) {
    SocketPair sp;
    std::thread echo([&] {
        std::vector<uint8_t> body;
        while (read_message(sp.server, body)) {
            // The echo unpacks and frames the body afresh for each reply, rather than sending the
            // received bytes straight back.
            std::vector<uint8_t> out = framed(std::string(body.begin(), body.end()).c_str());
            const libvell::ByteView view(out);
            (void)libvell::send_vectored(sp.server, &view, 1);
        }
    });
    const std::vector<uint8_t> msg = framed(kBody);
    std::vector<double> us;
    std::vector<uint8_t> reply;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const libvell::ByteView view(msg);
        (void)libvell::send_vectored(sp.client, &view, 1);
        read_message(sp.client, reply);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::shutdown(sp.client, SHUT_WR);
    echo.join();
    g_plain_p50 = percentile(us, 0.5);
    state.counters["p50_us"] = g_plain_p50;
    state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_PlainTcpRoundTrip)->UseRealTime();

void BM_JsonRoundTrip(benchmark::State& state) {
    Pair pair;
    std::vector<double> us;
    uint64_t expected = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        vell_send_json(pair.a, pair.id_b.c_str(), "req", kBody);
        ++expected;
        // The lock is taken after the send, so the answer may already be in. The wait tests its
        // condition before sleeping and then returns at once.
        std::unique_lock lock(pair.mutex);
        pair.cv.wait(lock, [&] { return pair.answers >= expected; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    if (g_plain_p50 > 0) state.counters["p50_vs_plain_tcp"] = percentile(us, 0.5) / g_plain_p50;
}
BENCHMARK(BM_JsonRoundTrip)->UseRealTime();

// One iteration is a whole chain of 1000 round trips, so the hand-over between the caller and the
// reactors happens at its two ends and not on each trip.
void BM_JsonPingPongOnReactors(benchmark::State& state) {
    Pair pair;
    constexpr uint64_t kChain = 1000;
    for (auto _ : state) {
        {
            // The chain state is reset before the first ping leaves, since the first pong can
            // arrive before vell_send_json returns.
            std::lock_guard lock(pair.mutex);
            pair.chain_done = false;
            pair.chain_left = kChain;
            pair.last = Clock::now();
        }
        vell_send_json(pair.a, pair.id_b.c_str(), "ping", kBody);
        std::unique_lock lock(pair.mutex);
        pair.cv.wait(lock, [&] { return pair.chain_done; });
    }
    // Items are round trips, not iterations: 3 iterations count as 3000.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChain));
    std::lock_guard lock(pair.mutex);
    state.counters["p50_us"] = percentile(pair.chain_us, 0.5);
    state.counters["p99_us"] = percentile(pair.chain_us, 0.99);
    if (g_plain_p50 > 0)
        state.counters["p50_vs_plain_tcp"] = percentile(pair.chain_us, 0.5) / g_plain_p50;
}
BENCHMARK(BM_JsonPingPongOnReactors)->UseRealTime();

// TCP connect, Noise XX and the identify message, until the dialler knows the peer's transports.
void BM_ConnectionSetup(benchmark::State& state) {
    quiet();
    libvell::NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.preferred_transport = 0;
    c.enable_udp = false;
    c.network_monitor = false;
    libvell::Node a(c), b(c);
    a.start();
    b.start();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        a.connect("127.0.0.1", b.listen_port());
        for (;;) {
            // Polls with a yield instead of a sleep, whose granularity would swamp a figure in
            // microseconds. A non-zero transports field is the sign that the peer's identify
            // message has been handled.
            std::optional<libvell::PeerInfo> info = a.peer_table().info(b.local_id());
            if (info && info->transports != 0) break;
            std::this_thread::yield();
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // Tear-down is kept out of the benchmark's own timing. The loop below waits for both nodes
        // to drop the peer, so the next connect does not find the old entry and stop its clock too
        // early.
        state.PauseTiming();
        a.peer(b.local_id())->disconnect();
        while (a.peer_count() != 0 || b.peer_count() != 0) std::this_thread::yield();
        state.ResumeTiming();
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}
// A fixed count, so the percentiles come from 1000 samples whatever the speed of the machine.
BENCHMARK(BM_ConnectionSetup)->Iterations(1000)->UseRealTime();

}  // namespace

// Benchmarks run in the order they are registered, which puts the plain TCP round trip ahead of
// the ones that divide by its p50.
BENCHMARK_MAIN();
