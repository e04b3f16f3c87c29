// vell-test-labels: threaded
// A node made through the flat interface with its default limits, under authenticated peers (the
// Noise handshake, written by hand, from several loopback addresses) that each stay within every
// rule a single peer is held to: unfinished blocks that fill the budget for blocks, or JSON
// messages of a handled type just under the cap, from many peers at once. Meanwhile a fresh
// peer's handshake and JSON echo are answered, and a good peer's file arrives whole.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/link/framer.h"
#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/noise_peer.h"
#include "p2p/tests/support/test_support.h"
#include "test_support/files.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::wait_until;
using testing::NoisePeer;

constexpr size_t kMiB = 1024 * 1024;
// Senders of the JSON flood. The thread sanitizer makes every byte some ten times dearer, and a
// flood that size would measure the sanitizer: it looks for races with fewer.
#if defined(__SANITIZE_THREAD__)
constexpr int kSenders = 16;
#else
constexpr int kSenders = 64;
#endif

// The node under test: it echoes JSON of type "echo", counts "manifest" and takes files.
struct Victim {
    vell_node_t* node = nullptr;
    uint16_t port = 0;
    std::string hex;
    std::mutex m;
    std::vector<std::pair<std::string, uint64_t>> offers;  // peer, id
    std::vector<std::pair<uint64_t, int>> completions;     // id, ok
    size_t manifests = 0;
    std::map<std::string, std::string> order;  // peer, the digit after "seq" of each manifest

    explicit Victim(const std::string& staging) {
        vell_config_t c;
        vell_config_default(&c);
        c.bind_address = "127.0.0.1";
        c.enable_udp = 0;
        c.prefer_udp = 0;
        node = vell_create_config(&c);
        EXPECT_EQ(vell_enable_json(node), VELL_OK);
        EXPECT_EQ(vell_on_json(node, "echo", &Victim::on_echo, this), VELL_OK);
        EXPECT_EQ(vell_on_json(node, "manifest", &Victim::on_manifest, this), VELL_OK);
        EXPECT_EQ(vell_enable_file_transfer(node, staging.c_str()), VELL_OK);
        EXPECT_EQ(vell_on_file_offer(node, &Victim::on_offer, this), VELL_OK);
        EXPECT_EQ(vell_start(node), VELL_OK);
        port = vell_listen_port(node);
        hex = testing::node_id(node);
    }
    ~Victim() {
        vell_stop(node);
        vell_destroy(node);
    }
    static void on_echo(void* user, const char* peer, const char* json) {
        auto* v = static_cast<Victim*>(user);
        vell_send_json(v->node, peer, "echo", json);
    }
    static void on_manifest(void* user, const char* peer, const char* json) {
        auto* v = static_cast<Victim*>(user);
        const std::string_view text(json);
        std::lock_guard lock(v->m);
        ++v->manifests;
        if (text.size() > 8 && text.substr(0, 8) == "[{\"seq\":") v->order[peer] += text[8];
    }
    static void on_offer(void* user, const char* peer, uint64_t id, const char*, uint64_t, int) {
        auto* v = static_cast<Victim*>(user);
        std::lock_guard lock(v->m);
        v->offers.emplace_back(peer, id);
    }
    std::optional<uint64_t> offer_of(const std::string& peer) {
        std::lock_guard lock(m);
        for (const auto& o : offers)
            if (o.first == peer) return o.second;
        return std::nullopt;
    }
    size_t manifest_count() {
        std::lock_guard lock(m);
        return manifests;
    }
};

// A fresh key from `source`: the handshake, then a JSON message the node echoes, each answered
// within `timeout_ms`.
bool served(uint16_t port, const std::string& source, int n, int timeout_ms) {
    NoisePeer fresh;
    if (!fresh.connect(source, port)) return false;
    const std::vector<uint8_t> frame =
        testing::json_frame("echo", "{\"probe\":" + std::to_string(n) + "}");
    if (!fresh.send_message(static_cast<uint8_t>(MessageType::Json), frame)) return false;
    for (int i = 0; i < 8; ++i) {
        auto m = fresh.read_message(timeout_ms);
        if (!m) return false;
        if (m->type == static_cast<uint8_t>(MessageType::Json) && m->payload == frame) return true;
    }
    return false;
}

// Ten fresh peers, one after another, from addresses of their own, probe the node at `port`;
// how many were answered.
int probe_ten(uint16_t port, int timeout_ms) {
    int answered = 0;
    for (int i = 0; i < 10; ++i)
        answered += served(port, "127.0.1." + std::to_string(10 + i), i, timeout_ms) ? 1 : 0;
    return answered;
}

// The same from a process of its own (this program, running the test below; 10 s for each
// answer), so that the probe shares nothing with the peers that load the node; -1 when it could
// not run.
int served_of_ten(Victim& victim) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    std::string output;
    test_support::run_program({self, "--gtest_filter=BusyNode.ProbeFromAProcessOfItsOwn",
                               "--probe=" + std::to_string(victim.port)},
                              "", output, 180s);
    const size_t at = output.find("answered ");
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 9);
}

// A good peer, another node through the flat interface, sends a 4 MiB file; true when it
// arrives whole.
bool good_file_arrives(Victim& victim, TempDir& dir) {
    vell_config_t c;
    vell_config_default(&c);
    c.bind_address = "127.0.0.1";
    c.enable_udp = 0;
    c.prefer_udp = 0;
    vell_node_t* good = vell_create_config(&c);
    struct Done {
        std::mutex m;
        int ok = -1;
        static void on(void* user, uint64_t, const char*, int ok, const char*) {
            auto* d = static_cast<Done*>(user);
            std::lock_guard lock(d->m);
            d->ok = ok;
        }
        int get() {
            std::lock_guard lock(m);
            return ok;
        }
    } done;
    EXPECT_EQ(vell_enable_file_transfer(good, dir.file("good-stage").c_str()), VELL_OK);
    EXPECT_EQ(vell_on_file_complete(good, &Done::on, &done), VELL_OK);
    EXPECT_EQ(vell_start(good), VELL_OK);
    std::string content(4 * kMiB, '\0');
    std::mt19937 random(7);
    for (char& ch : content) ch = static_cast<char>(random());
    const std::string path = dir.file("take.m4a");
    std::ofstream(path, std::ios::binary) << content;
    const std::string dest = dir.file("received.m4a");
    bool whole = false;
    const auto began = std::chrono::steady_clock::now();
    const auto step = [&](const char* what) {
        ADD_FAILURE() << what << ", "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - began)
                             .count()
                      << " ms after the good peer began";
    };
    if (vell_connect(good, "127.0.0.1", victim.port) != VELL_OK ||
        !wait_until([&] { return vell_peer_count(good) == 1; }, 60s)) {
        step("the good peer did not connect");
    } else {
        const std::string good_hex = testing::node_id(good);
        const uint64_t sent = vell_send_file(good, victim.hex.c_str(), path.c_str());
        std::optional<uint64_t> offered;
        if (sent == 0 ||
            !wait_until([&] { return (offered = victim.offer_of(good_hex)).has_value(); }, 60s)) {
            step("the good peer's offer did not arrive");
        } else if (vell_accept_file(victim.node, good_hex.c_str(), *offered, dest.c_str()) !=
                   VELL_OK) {
            step("the offer could not be accepted");
        } else if (!wait_until([&] { return done.get() != -1; }, 60s)) {
            step("the file did not end");
        } else {
            whole = done.get() == 1 && test_support::read_whole_file(dest) == content;
        }
    }
    vell_stop(good);
    vell_destroy(good);
    return whole;
}

void report(const char* what, int answered, size_t rss_before, size_t fds_before) {
    const size_t rss = testing::process_status_bytes(::getpid(), "VmRSS");
    std::printf(
        "%s: %d of 10 answered; test process %.1f MiB -> %.1f MiB, descriptors %zu -> "
        "%zu\n",
        what, answered, double(rss_before) / kMiB, double(rss) / kMiB, fds_before,
        testing::open_descriptors());
}

// Run by served_of_ten in a process of its own: probes the node at --probe=<port>.
TEST(BusyNode, ProbeFromAProcessOfItsOwn) {
    std::string probe;
    for (const std::string& arg : ::testing::internal::GetArgvs())
        if (arg.rfind("--probe=", 0) == 0) probe = arg.substr(8);
    if (probe.empty()) GTEST_SKIP() << "run by the tests beside it, in a process of its own";
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    const uint16_t port = static_cast<uint16_t>(std::atoi(probe.c_str()));
    std::printf("answered %d\n", probe_ten(port, 10000));
}

// Twelve peers from three addresses each park most of 8 MiB of a 64 MiB block: together they
// would fill the budget for unfinished blocks, and a good peer's file chunks, counted against the
// same budget, would cost it its connection. The part of the budget kept for small blocks takes
// them; the peers past the rest go.
TEST(BusyNode, AGoodPeerIsServedWhileParkedBlocksFillTheBudget) {
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    TempDir dir;
    Victim victim(dir.file("stage"));
    const size_t rss = testing::process_status_bytes(::getpid(), "VmRSS");
    const size_t fds = testing::open_descriptors();
    std::vector<std::unique_ptr<NoisePeer>> parked;
    for (int i = 0; i < 12; ++i) {
        parked.push_back(std::make_unique<NoisePeer>());
        ASSERT_TRUE(parked.back()->connect("127.0.0." + std::to_string(2 + i % 3), victim.port));
        parked.back()->send_unfinished_block(framer::kMaxBlockBody, 8 * kMiB - 1024);
    }
    const int answered = served_of_ten(victim);
    EXPECT_GE(answered, 9);
    EXPECT_TRUE(good_file_arrives(victim, dir));
    report("parked blocks", answered, rss, fds);
}

// Sixty-four peers from eight addresses each send five messages of a handled type just under the
// 1 MiB cap, all at once. The bodies are parsed beside the loop that reads the connections:
// it keeps answering, and every message reaches its handler, each peer's in order.
TEST(BusyNode, AGoodPeerIsServedWhileManyPeersSendLargeJson) {
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    TempDir dir;
    Victim victim(dir.file("stage"));
    const size_t rss = testing::process_status_bytes(::getpid(), "VmRSS");
    const size_t fds = testing::open_descriptors();
    std::string body = "[";
    while (body.size() < 1000000)
        body += std::string(body.size() > 1 ? "," : "") + "{\"name\":\"call.m4a\",\"size\":1234}";
    body += "]";
    ASSERT_LT(body.size() + 12, 1048576u);
    std::vector<std::vector<uint8_t>> frames;
    for (int k = 0; k < 5; ++k)
        frames.push_back(testing::json_frame(
            "manifest", "[{\"seq\":" + std::to_string(k) + "}," + body.substr(1)));
    std::vector<std::unique_ptr<NoisePeer>> senders;
    for (int i = 0; i < kSenders; ++i) {
        senders.push_back(std::make_unique<NoisePeer>());
        ASSERT_TRUE(senders.back()->connect("127.0.0." + std::to_string(2 + i % 8), victim.port));
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (auto& s : senders)
        threads.emplace_back([&, peer = s.get()] {
            for (int k = 0; k < 5; ++k)
                if (!peer->send_message(static_cast<uint8_t>(MessageType::Json), frames[k]))
                    ++refused;
        });
    const int answered = served_of_ten(victim);
    const bool file = good_file_arrives(victim, dir);
    for (auto& t : threads) t.join();
    EXPECT_GE(answered, 9);
    EXPECT_TRUE(file);
    EXPECT_EQ(refused.load(), 0);
    // Parsing 320 MB takes a while on a slow build: waited for as long as it moves.
    for (size_t before = 0; victim.manifest_count() < kSenders * 5u;) {
        before = victim.manifest_count();
        if (!wait_until([&] { return victim.manifest_count() > before; }, 60s)) break;
    }
    EXPECT_EQ(victim.manifest_count(), kSenders * 5u);
    EXPECT_EQ(vell_peer_count(victim.node), size_t{kSenders});
    {
        std::lock_guard lock(victim.m);
        EXPECT_EQ(victim.order.size(), size_t{kSenders});
        for (const auto& [peer, seen] : victim.order) EXPECT_EQ(seen, "01234") << peer;
    }
    report("large JSON", answered, rss, fds);
}

}  // namespace
}  // namespace libvell
