// The STUN client against coturn on loopback, beside the least any client must do:
//  - sequential Binding round trips through binding_request_with_socket (p50, p99, requests/s)
//    beside a bare loop sending the same 32 bytes on a plain UDP socket and reading the reply
//    (goal: at most 1.2x the bare loop's time per round trip);
//  - runs of coturn's turnutils_stunclient, timed as the outside reference;
//  - the retransmission schedule against a silent server: sends at 0/500/1500 ms for a
//    3000 ms timeout, each within 5 ms (scaled down by ten in the smoke mode).
// Smoke mode by default; VELL_BENCH_FULL=1 runs 10,000 round trips and 100 outside runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/nat/stun_client.h"
#include "p2p/tests/support/coturn_server.h"
#include "p2p/tests/support/stun_stub_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using libvell::testing::CoturnServer;

double us_since(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

struct Figures {
    double p50 = 0, p99 = 0, total_s = 0;
    size_t n = 0;
};
Figures figures(std::vector<double> us) {
    Figures f;
    f.n = us.size();
    if (us.empty()) return f;
    for (double v : us) f.total_s += v / 1e6;
    std::sort(us.begin(), us.end());
    f.p50 = us[us.size() / 2];
    f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("  %-34s n=%-6zu p50 %8.1f us  p99 %8.1f us  %9.0f req/s\n", name, f.n, f.p50,
                f.p99, f.total_s > 0 ? double(f.n) / f.total_s : 0);
}

std::vector<double> ours(uint16_t port, size_t n) {
    const libvell::StunClient client;
    const int fd = libvell::create_udp_socket(0, "", libvell::AddressFamily::DualStack);
    std::vector<double> us;
    for (size_t i = 0; i < n; ++i) {
        const auto t = Clock::now();
        const auto r = client.binding_request_with_socket(fd, "127.0.0.1", port, 2000);
        us.push_back(us_since(t));
        if (!r.success) {
            std::fprintf(stderr, "round trip %zu failed\n", i);
            break;
        }
    }
    libvell::close_socket(fd, false);
    return us;
}

// The bare loop: the same 32 bytes (a Binding with SOFTWARE), send, blocking read.
std::vector<double> bare(uint16_t port, size_t n) {
    libvell::StunMessage req;
    req.type = libvell::kStunBindingRequest;
    req.add_software("libvell");
    (void)req.generate_transaction_id();
    const std::vector<uint8_t> bytes = req.serialize();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<double> us;
    uint8_t buf[1500];
    for (size_t i = 0; i < n; ++i) {
        const auto t = Clock::now();
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (recv(fd, buf, sizeof buf, 0) <= 0) {
            std::fprintf(stderr, "bare round trip %zu failed\n", i);
            break;
        }
        us.push_back(us_since(t));
    }
    ::close(fd);
    return us;
}

std::vector<double> outside(uint16_t port, size_t n) {
    std::vector<double> us;
    for (size_t i = 0; i < n; ++i) {
        std::string out;
        const auto t = Clock::now();
        if (test_support::run_program(
                {CoturnServer::kStunclient, "-p", std::to_string(port), "127.0.0.1"}, "", out) != 0)
            break;
        us.push_back(us_since(t));
    }
    return us;
}

// Send times seen by a silent server; returns the worst deviation from the expected ones, ms.
double schedule(int scale_down) {
    libvell::testing::StunStubServer server(libvell::testing::StunStubServer::silent());
    const libvell::StunClient client(libvell::StunClientConfig{500 / scale_down, 7, 39500, ""});
    const auto r = client.binding_request("127.0.0.1", server.port(), 3000 / scale_down);
    const auto requests = server.requests();
    const int expected[] = {0, 500, 1500};
    double worst = 0;
    std::printf("schedule (timeout %d ms): sends at", 3000 / scale_down);
    for (size_t i = 0; i < requests.size(); ++i) {
        const double at =
            std::chrono::duration<double, std::milli>(requests[i].at - requests[0].at).count();
        std::printf(" %.1f", at);
        if (i < 3) worst = std::max(worst, std::abs(at - expected[i] / scale_down));
    }
    std::printf(" ms, call ended after %d ms; %zu sends (want 3)\n", r.rtt_ms, requests.size());
    if (requests.size() != 3) worst = 1e9;
    return worst;
}

}  // namespace

int main() {
    libvell::Logger::getInstance().set_min_level(libvell::LogLevel::WARN);
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    const size_t trips = full ? 10000 : 300, outside_runs = full ? 100 : 5;

    CoturnServer server;
    if (!server.ok()) {
        std::fprintf(stderr, "turnserver did not come up\n%s", server.log().c_str());
        return 1;
    }
    std::printf("STUN Binding round trips against coturn on 127.0.0.1:%u (%s mode)\n",
                server.port(), full ? "full" : "smoke");
    // Ten alternating blocks each, so a change in the machine's load hits both loops alike.
    bare(server.port(), trips / 10);  // warm-up
    std::vector<double> bare_us, ours_us;
    for (int block = 0; block < 10; ++block) {
        for (double v : bare(server.port(), trips / 10)) bare_us.push_back(v);
        for (double v : ours(server.port(), trips / 10)) ours_us.push_back(v);
    }
    const Figures b = figures(bare_us);
    const Figures o = figures(ours_us);
    const Figures x = figures(outside(server.port(), outside_runs));
    print("bare UDP loop, same 32 bytes", b);
    print("binding_request_with_socket", o);
    print("turnutils_stunclient (process)", x);
    const double ratio = b.total_s > 0 && o.n == b.n ? o.total_s / b.total_s : 0;
    std::printf("ours / bare time per round trip: %.2f (goal <= 1.2)\n", ratio);
    if (x.n > 0)
        std::printf("turnutils_stunclient / ours per exchange: %.0f\n",
                    (x.total_s / double(x.n)) / (o.total_s / double(o.n)));
    const double worst = schedule(full ? 1 : 10);
    std::printf("schedule: worst deviation %.1f ms (goal <= 5)\n", worst);
    return 0;
}
