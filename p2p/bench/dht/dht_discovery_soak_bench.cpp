// DHT discovery under a flood: a hostile DHT node on loopback answers every get_peers with
// loopback addresses it never gave before, 340 from each of its two faces (680 compact entries do
// not fit in one of the 4,096-byte datagrams the client reads), and a node whose discovery
// searches every second under loopback seeds takes them in. The process's RSS and the size of the
// discovery's dialled set are sampled throughout; both must stay flat, the set within its
// capacity, the dials within the per-minute cap. The cadence keeps each face under the engine's
// per-address limit (50 datagrams in 10 s): a faster one gets the faces banned for 5 minutes
// after a couple of seconds, which ends the flood instead of soaking in it.
// Quick by default (a few seconds); VELL_BENCH_FULL=1 soaks for 10 minutes.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/logger.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/dht/dht_discovery.h"
#include "p2p/dht/krpc.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/private_network.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Resident set of this process in KiB, from /proc/self/status.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

double mib(long kib) {
    return static_cast<double>(kib) / 1024.0;
}

// A DHT node that lies about peers. Each face is a UDP socket with its own id: ping and
// announce_peer get their plain answers, find_node the faces themselves, and every get_peers
// `per_answer` loopback addresses (127.1.0.0 upwards, each port nonzero) that no earlier answer
// held, so only the discovery's own filter and caps bound what it keeps.
class HostileNode {
  public:
    HostileNode(const std::vector<std::string>& hosts, size_t per_answer)
        : per_answer_(per_answer) {
        std::mt19937 random(2501);
        for (const std::string& host : hosts) {
            Face f;
            f.fd = create_udp_socket(0, host, AddressFamily::IPv4);
            if (f.fd < 0) continue;
            set_socket_nonblocking(f.fd);
            for (uint8_t& b : f.id) b = static_cast<uint8_t>(random());
            f.address = Address(host, get_bound_port(f.fd));
            faces_.push_back(f);
        }
    }
    ~HostileNode() {
        stop();
        for (const Face& f : faces_) close_socket(f.fd);
    }

    bool start() {
        if (faces_.empty()) return false;
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }

    std::vector<HostEndpoint> seeds() const {
        std::vector<HostEndpoint> out;
        for (const Face& f : faces_) out.push_back({f.address.ip.to_string(), f.address.port});
        return out;
    }
    uint64_t peer_answers() const { return peer_answers_; }
    uint32_t addresses_given() const { return next_; }

  private:
    struct Face {
        int fd = -1;
        NodeId id{};
        Address address;
    };

    Address fresh() {
        const uint32_t n = next_++;
        const auto b = [n](int shift) { return static_cast<uint8_t>(n >> shift); };
        // 127.1.0.0 upwards: never the 127.0.0.x the nodes live on. 16 million before a repeat.
        const IpAddress ip =
            IpAddress::from_v4({127, static_cast<uint8_t>(1 + (n >> 16) % 254), b(8), b(0)});
        return Address(ip, static_cast<uint16_t>(1024 + n % 64000));
    }

    void answer(const Face& face, const KrpcMessage& q, const Address& from) {
        KrpcMessage reply;
        switch (q.query_type) {
            case KrpcQueryType::Ping:
                reply = KrpcProtocol::create_ping_response(q.transaction_id, face.id);
                break;
            case KrpcQueryType::FindNode: {
                std::vector<KrpcNode> nodes;
                for (const Face& f : faces_) nodes.push_back({f.id, f.address});
                reply = KrpcProtocol::create_find_node_response(q.transaction_id, face.id, nodes);
                break;
            }
            case KrpcQueryType::GetPeers: {
                std::vector<Address> peers;
                peers.reserve(per_answer_);
                for (size_t i = 0; i < per_answer_; ++i) peers.push_back(fresh());
                reply = KrpcProtocol::create_get_peers_response(q.transaction_id, face.id, peers,
                                                                "tok");
                ++peer_answers_;
                break;
            }
            case KrpcQueryType::AnnouncePeer:
                reply = KrpcProtocol::create_announce_peer_response(q.transaction_id, face.id);
                break;
        }
        const std::vector<uint8_t> bytes = KrpcProtocol::encode_message(reply);
        (void)send_udp_to(face.fd, bytes.data(), bytes.size(), from, AddressFamily::IPv4);
    }

    void run() {
        std::vector<pollfd> fds;
        for (const Face& f : faces_) fds.push_back({f.fd, POLLIN, 0});
        std::vector<uint8_t> buffer(65536);
        while (running_) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < faces_.size(); ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                Address from;
                ssize_t n;
                while ((n = recv_udp_from(faces_[i].fd, buffer.data(), buffer.size(), from)) > 0) {
                    auto msg = KrpcProtocol::decode_message(buffer.data(), static_cast<size_t>(n));
                    if (msg && msg->type == KrpcMessageType::Query) answer(faces_[i], *msg, from);
                }
            }
        }
    }

    const size_t per_answer_;
    std::vector<Face> faces_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<uint32_t> next_{0};
    std::atomic<uint64_t> peer_answers_{0};
};

struct Sample {
    double at_s;
    long rss_kib;
    size_t dialed;
    uint64_t answers;
    size_t routing;
};

}  // namespace
}  // namespace libvell

int main() {
    using namespace libvell;
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    const std::string why = testing::enter_private_network();
    if (!why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    const bool full = testing::bench_full_mode();
    const auto duration = full ? std::chrono::milliseconds(600s) : std::chrono::milliseconds(3s);
    const auto every = full ? std::chrono::milliseconds(5s) : std::chrono::milliseconds(250ms);
    // The steady state is judged after the first minute (a third of a smoke run).
    const double settle_s = full ? 60.0 : 1.0;
    constexpr size_t kPerAnswer = 340;

    HostileNode hostile({"127.0.0.9", "127.0.0.10"}, kPerAnswer);
    if (!hostile.start()) {
        std::printf("the hostile node has no socket\n");
        return 1;
    }
    NodeConfig nc;
    nc.bind_address = "127.0.0.2";
    nc.network_monitor = false;
    Node node(nc);
    DhtDiscovery::Config c;
    c.bind_address = "127.0.0.2";
    c.enable_ipv6 = false;
    c.hash_key = "soak";
    c.bootstrap_nodes = hostile.seeds();
    c.use_stun = false;
    c.find_interval_ms = 1000;
    c.allow_local_peers = true;
    DhtDiscovery* discovery = node.add_subsystem(std::make_unique<DhtDiscovery>(c));
    if (!node.start()) {
        std::printf("the node did not start\n");
        return 1;
    }
    if (!test_support::wait_until([&] { return discovery->dialed_count() > 0; }, 20000ms)) {
        std::printf("no get_peers answer reached the discovery\n");
        return 1;
    }

    std::vector<Sample> samples;
    const auto start = SteadyClock::now();
    for (auto next = start;; next += every) {
        std::this_thread::sleep_until(next);
        const double at = std::chrono::duration<double>(SteadyClock::now() - start).count();
        DhtClient* client = discovery->client();
        samples.push_back({at, rss_kib(), discovery->dialed_count(), hostile.peer_answers(),
                           client ? client->get_routing_table_size() : 0});
        if (SteadyClock::now() - start >= duration) break;
    }
    node.stop();
    hostile.stop();

    const Sample& first = samples.front();
    const Sample& last = samples.back();
    long peak = 0, settled = -1, settled_peak = 0;
    size_t dialed_peak = 0, routing_peak = 0;
    for (const Sample& s : samples) {
        peak = std::max(peak, s.rss_kib);
        dialed_peak = std::max(dialed_peak, s.dialed);
        routing_peak = std::max(routing_peak, s.routing);
        if (s.at_s < settle_s) continue;
        if (settled < 0) settled = s.rss_kib;
        settled_peak = std::max(settled_peak, s.rss_kib);
    }
    const double growth = settled < 0 ? 0.0 : mib(settled_peak - settled);
    const double seconds = last.at_s - first.at_s;
    const double answers = static_cast<double>(last.answers - first.answers);

    std::printf(
        "dht discovery soak: a hostile node's 2 faces answer every get_peers with %zu "
        "fresh loopback addresses each, %.0f s\n",
        kPerAnswer, seconds);
    std::printf(
        "  get_peers answered while sampling: %.0f (%.1f per second), addresses handed out "
        "in all: %u\n",
        answers, seconds > 0 ? answers / seconds : 0.0, hostile.addresses_given());
    std::printf("  RSS: first %.1f MiB  at %.0f s %.1f MiB  peak %.1f MiB  last %.1f MiB\n",
                mib(first.rss_kib), settle_s, mib(settled), mib(peak), mib(last.rss_kib));
    std::printf("  RSS growth after %.0f s: %.2f MiB (bound 2 MiB)\n", settle_s, growth);
    std::printf("  routing table: peak %zu contacts\n", routing_peak);

    // The dialled set only grows by dials here (nothing expires within the hour, nothing is
    // evicted below the capacity), so its growth over a minute of samples is that minute's dials.
    std::printf("  dialed over time (s: entries):");
    const double mark_every = full ? 60.0 : 0.5;
    double mark = 0;
    for (const Sample& s : samples) {
        if (s.at_s + 1e-9 < mark && &s != &last) continue;
        std::printf(full ? " %.0f: %zu" : " %.1f: %zu", s.at_s, s.dialed);
        mark = s.at_s + mark_every;
    }
    std::printf("\n  dials per minute (cap %zu):", DhtDiscovery::kMaxDialsPerMinute);
    size_t base = first.dialed, worst_minute = 0;
    // Whole minutes from the first sample; a shorter last one only when the run ends inside it.
    for (double edge = 60; edge - 60 < seconds - 0.5; edge += 60) {
        size_t at_edge = last.dialed;
        for (const Sample& s : samples)
            if (s.at_s >= edge) {
                at_edge = s.dialed;
                break;
            }
        std::printf(" %zu", at_edge - base);
        worst_minute = std::max(worst_minute, at_edge - base);
        base = at_edge;
    }
    std::printf("  (after %zu dialled before the first sample)\n", first.dialed);
    std::printf("  dialed peak: %zu (capacity %zu)\n", dialed_peak, DhtDiscovery::kMaxDialed);
    const bool flat = growth <= 2.0 && dialed_peak <= DhtDiscovery::kMaxDialed &&
                      worst_minute <= DhtDiscovery::kMaxDialsPerMinute;
    std::printf("  verdict: %s%s\n", flat ? "flat" : "GROWING",
                full ? "" : " (smoke run: seconds only; VELL_BENCH_FULL=1 soaks 10 minutes)");
    return 0;
}
