// Hole punching through real NATs (nftables masquerade routers in namespaces made for the run):
// the success rate and the time from punch to a direct peer, beside a plain UDP dial between two
// public nodes measured in the same run; the same with 5 % of the datagrams lost at each router;
// with one router on fully random ports, the time from the refused punch to a relayed peer. Then
// the memory of 32 live sessions.
//   hole_punch_bench                  a few runs of the loss-free case and the plain dial
//   VELL_BENCH_FULL=1 hole_punch_bench  50 runs of every case
// Needs root, unshare, ip and nft; prints "not measured" otherwise.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/punch/hole_punch.h"
#include "p2p/tests/support/nat_lab.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using Clock = std::chrono::steady_clock;
using test_support::wait_until;
using testing::NatLab;
using testing::node_id;
using namespace std::chrono_literals;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Figures {
    int runs = 0;
    std::vector<double> times;  // of the runs that succeeded
    double percentile(double p) {
        if (times.empty()) return 0;
        std::sort(times.begin(), times.end());
        return times[std::min(times.size() - 1, static_cast<size_t>(p * times.size()))];
    }
    double rate() const { return runs == 0 ? 0 : 100.0 * times.size() / runs; }
};

void stop(std::vector<vell_node_t*>& nodes) {
    for (vell_node_t* n : nodes) {
        vell_stop(n);
        vell_destroy(n);
    }
    nodes.clear();
}

bool transport_both_ways(vell_node_t* a, vell_node_t* b, int transport) {
    return vell_peer_transport(a, node_id(b).c_str()) == transport &&
           vell_peer_transport(b, node_id(a).c_str()) == transport;
}

// A plain UDP dial between two public nodes: from vell_connect to a peer on both ends.
Figures plain_dials(NatLab& lab, int runs) {
    Figures f;
    for (int i = 0; i < runs; ++i) {
        std::vector<vell_node_t*> nodes{lab.start_node("pub", "203.0.113.20"),
                                        lab.start_node("pub", "203.0.113.21")};
        if (nodes[0] == nullptr || nodes[1] == nullptr) break;
        ++f.runs;
        const Clock::time_point t0 = Clock::now();
        vell_connect(nodes[0], "203.0.113.21", vell_listen_port(nodes[1]));
        if (wait_until([&] { return transport_both_ways(nodes[0], nodes[1], 1); }, 20s))
            f.times.push_back(ms_since(t0));
        stop(nodes);
    }
    return f;
}

// Fresh home nodes behind each router (new ports, so new NAT mappings) learn their mapping from
// the two public nodes; then h1's node punches to h2's. `transport` is what must come up: 1
// direct, 2 relayed (when h1's mapping is per destination).
Figures punches(NatLab& lab, int runs, int mapping_a, int transport) {
    Figures f;
    auto rendezvous = [](vell_node_t* n) {
        vell_enable_hole_punch(n, 1);
        vell_enable_relay(n, 1);
    };
    std::vector<vell_node_t*> pub{lab.start_node("pub", "203.0.113.10", rendezvous),
                                  lab.start_node("pub", "203.0.113.11")};
    if (pub[0] == nullptr || pub[1] == nullptr) {
        stop(pub);
        return f;
    }
    auto home = [&](const char* ns, const char* ip) {
        vell_node_t* n = lab.start_node(ns, ip, [](vell_node_t* node) {
            vell_enable_hole_punch(node, 0);
            vell_enable_relay(node, 0);
        });
        if (n == nullptr) return n;
        vell_connect(n, "203.0.113.10", vell_listen_port(pub[0]));
        vell_connect(n, "203.0.113.11", vell_listen_port(pub[1]));
        return n;
    };
    for (int i = 0; i < runs; ++i) {
        std::vector<vell_node_t*> nodes{home("h1", "10.0.1.2"), home("h2", "10.0.2.2")};
        if (nodes[0] == nullptr || nodes[1] == nullptr) break;
        vell_node_t* a = nodes[0];
        vell_node_t* b = nodes[1];
        if (!wait_until(
                [&] { return vell_nat_mapping(a) == mapping_a && vell_nat_mapping(b) == 2; },
                20s)) {
            stop(nodes);
            continue;  // the NAT was not learned: not a punch run
        }
        ++f.runs;
        const Clock::time_point t0 = Clock::now();
        (void)vell_punch_peer(a, node_id(b).c_str());
        if (wait_until([&] { return transport_both_ways(a, b, transport); }, 20s))
            f.times.push_back(ms_since(t0));
        stop(nodes);
    }
    stop(pub);
    return f;
}

void print(const char* what, Figures& f) {
    std::printf("%-44s %3d runs, %5.1f %% succeeded, p50 %7.1f ms, p95 %7.1f ms\n", what, f.runs,
                f.rate(), f.percentile(0.5), f.percentile(0.95));
}

// What the state holds with 32 sessions (each with four endpoints), by the allocator's count.
void session_memory() {
    struct Net : PeerNetwork {
        PeerId self, rendezvous;
        std::string protocol_ = "bench";
        const PeerId& local_id() const override { return self; }
        uint16_t listen_port() const override { return 0; }
        uint8_t transports() const override { return 2; }
        const std::string& protocol() const override { return protocol_; }
        void connect(const Address&) override {}
        bool send(const PeerId&, MessageType, ByteView) override { return true; }
        bool broadcast(MessageType, ByteView) override { return true; }
        std::vector<PeerId> connected_peers() const override { return {rendezvous}; }
        std::vector<PeerInfo> peers() const override { return {}; }
        void on_message(MessageType, std::function<void(const Peer&, ByteView)>) override {}
        void on_peer_connected(std::function<void(const Peer&)>) override {}
        void on_peer_disconnected(std::function<void(const PeerId&, CloseReason)>) override {}
        void on_dial_failed(std::function<void(const Address&)>) override {}
        void on_peer_writable(std::function<void(const Peer&)>) override {}
        bool peer_writable(const PeerId&) const override { return true; }
    } net;
    struct Dial : DialService {
        bool dial_direct(const Address&, TransportKind, const DialProfile&) override {
            return true;
        }
    } dial;
    struct External : ExternalAddressService {
        std::vector<Address> external_udp_endpoints() const override {
            return {Address("198.51.100.1", 1), Address("198.51.100.2", 2),
                    Address("198.51.100.3", 3), Address("198.51.100.4", 4)};
        }
        NatMapping udp_mapping() const override { return NatMapping::EndpointIndependent; }
    } external;
    net.self.bytes.fill(1);
    net.rendezvous.bytes.fill(2);
    const size_t before = mallinfo2().uordblks;
    {
        HolePunch::Sessions state(HolePunch::Config{});
        state.network = &net;
        state.dial = &dial;
        state.external = &external;
        state.running.store(true);
        const size_t empty = mallinfo2().uordblks;
        const Nanos now = monotonic_ns();
        for (int i = 0; i < 32; ++i) {
            PeerId peer;
            peer.bytes.fill(static_cast<uint8_t>(0x40 + i));
            (void)state.punch(peer, now);
        }
        const size_t full = mallinfo2().uordblks;
        std::printf("memory: the state %zu B empty, %zu B with %zu live sessions (%.0f B each)\n",
                    empty - before, full - before, state.active_sessions(),
                    static_cast<double>(full - empty) / 32);
    }
}

}  // namespace
}  // namespace libvell

int main() {
    using namespace libvell;
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    const bool full = std::getenv("VELL_BENCH_FULL") != nullptr;
    const int runs = full ? 50 : 2;
    {
        NatLab lab(false, 0);
        if (!lab.skip_reason().empty()) {
            std::printf("hole punching through NATs: not measured (%s)\n",
                        lab.skip_reason().c_str());
        } else {
            Figures plain = plain_dials(lab, runs);
            Figures eim = punches(lab, runs, 2, 1);
            print("plain UDP dial, no NAT (reference)", plain);
            print("punch, endpoint-independent routers", eim);
            std::printf("  p50 punch - p50 plain dial: %.1f ms (goal <= 300 ms, 100 %% success)\n",
                        eim.percentile(0.5) - plain.percentile(0.5));
        }
    }
    if (full) {
        NatLab lossy(false, 5);
        if (lossy.skip_reason().empty()) {
            Figures f = punches(lossy, runs, 2, 1);
            print("punch, 5 % UDP loss at each router", f);
            std::printf("  goal >= 95 %% success\n");
        }
        NatLab random(true, 0);
        if (random.skip_reason().empty()) {
            Figures f = punches(random, runs, 3, 2);
            print("refused punch to relayed peer, random ports", f);
            std::printf("  goal: every run within 1000 ms (slowest %.1f ms)\n",
                        f.times.empty() ? 0.0 : f.percentile(1.0));
        }
    }
    session_memory();
    return 0;
}
