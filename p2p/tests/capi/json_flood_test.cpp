// vell-test-labels: threaded nosan
// Four authenticated peers each send one JSON message of 65 MB (700,000 small objects) to a bare
// node that a ctypes caller of libvell.so runs in a process of its own (json_victim.py): two of a
// type nothing handles, two of the type it handles. The node's memory is read from /proc, at its
// peak and 8 s later.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/byte_order.h"
#include "p2p/base/logger.h"
#include "p2p/node/node.h"
#include "p2p/tests/support/capi_peers.h"
#include "p2p/tests/support/noise_peer.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// 700,000 small objects in an array, about 65 MB.
std::string small_objects() {
    std::string text = "[";
    text.reserve(66 << 20);
    char item[128];
    for (int i = 0; i < 700000; ++i) {
        const int n = std::snprintf(item, sizeof item,
                                    "%s{\"id\":%d,\"name\":\"call-%07d.m4a\",\"size\":%d,"
                                    "\"note\":\"recorded on the desk phone #2\"}",
                                    i == 0 ? "" : ",", i, i, 1000 + i);
        text.append(item, static_cast<size_t>(n));
    }
    text += "]";
    return text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Memory {
    size_t before = 0, peak = 0, after = 0;
};

// Runs the flood against a fresh node and reads its memory. `at_once`: the four peers send
// together; else each sends once the one before it has been judged.
void flood(bool at_once, Memory& memory) {
    const std::string lib = testing::shared_library_beside_test();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    test_support::TempDir dir;
    const std::string log = dir.file("victim.log");
    test_support::Child victim({test_support::python3_path(),
                                test_support::source_dir() + "/p2p/tests/capi/json_victim.py", lib},
                               log);
    ASSERT_TRUE(victim.running());
    std::string ready;
    ASSERT_TRUE(wait_until([&] {
        const std::string text = read_file(log);
        const size_t at = text.find("ready ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        ready = text.substr(at, text.find('\n', at) - at);
        return true;
    })) << read_file(log);
    std::istringstream fields(ready);
    std::string word, victim_hex;
    uint16_t port = 0;
    fields >> word >> port >> victim_hex;
    const std::optional<PeerId> victim_id = PeerId::from_hex(victim_hex);
    ASSERT_TRUE(victim_id.has_value()) << ready;

    NodeConfig c;
    c.bind_address = "127.0.0.1";
    c.network_monitor = false;
    c.enable_udp = false;
    c.preferred_transport = 0;
    c.send_queue_limit = 256u << 20;  // room for the whole message and the probe behind it
    std::vector<std::unique_ptr<Node>> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(std::make_unique<Node>(c));
        ASSERT_TRUE(peers.back()->start());
        peers.back()->connect("127.0.0.1", port);
    }
    for (auto& p : peers) ASSERT_TRUE(wait_until([&] { return p->peer_count() == 1; }));

    const std::string body = small_objects();
    ASSERT_GT(body.size(), 64000000u);
    const std::vector<uint8_t> unhandled = testing::json_frame("inventory", body);
    const std::vector<uint8_t> handled = testing::json_frame("manifest", body);
    // Frames of one connection are handled in order: a peer's probe, answered in the log, says
    // the large message before it has been judged.
    const auto judged = [&](const Node& p) {
        return read_file(log).find("json " + p.local_id().to_hex() + " 11\n") != std::string::npos;
    };
    memory.before = testing::process_status_bytes(victim.pid(), "VmRSS");
    testing::reset_peak_memory(victim.pid());
    for (size_t i = 0; i < peers.size(); ++i) {
        peers[i]->send(*victim_id, MessageType::Json, ByteView(i < 2 ? unhandled : handled));
        peers[i]->send(
            *victim_id, MessageType::Json,
            ByteView(testing::json_frame("manifest", "{\"probe\":" + std::to_string(i) + "}")));
        if (!at_once) {
            ASSERT_TRUE(wait_until([&] { return judged(*peers[i]); }, 120s)) << i;
        }
    }
    // Sent together, blocks past the node's budget for unfinished ones cost their peer its
    // connection instead: such a peer's probe is never answered.
    for (auto& p : peers)
        ASSERT_TRUE(
            wait_until([&] { return judged(*p) || (at_once && p->peer_count() == 0); }, 120s));
    memory.peak = testing::process_status_bytes(victim.pid(), "VmHWM");
    // With no more traffic the node gives back what the messages took within seconds; one that
    // keeps it, or gives it back late, still holds it at the deadline.
    wait_until(
        [&] {
            memory.after = testing::process_status_bytes(victim.pid(), "VmRSS");
            return memory.after <= memory.before + (16u << 20);
        },
        8s);
    EXPECT_EQ(read_file(log).find("json " + peers[2]->local_id().to_hex() + " 6"),
              std::string::npos)
        << "the large handled message reached its handler";
    const auto mib = [](size_t a, size_t b) { return (double(a) - double(b)) / (1 << 20); };
    std::printf("%s: node at %.1f MiB, peak %+.1f MiB, then %+.1f MiB\n",
                at_once ? "at once" : "one after another", double(memory.before) / (1 << 20),
                mib(memory.peak, memory.before), mib(memory.after, memory.before));
    for (auto& p : peers) p->stop();
}

TEST(JsonFlood, LargeMessagesOneAfterAnotherCostAtMostTheirBlock) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the interpreter cannot load a sanitized library without its runtime";
#endif
    Memory m;
    ASSERT_NO_FATAL_FAILURE(flood(false, m));
    EXPECT_LE(m.peak, m.before + (128u << 20));
    EXPECT_LE(m.after, m.before + (16u << 20));
}

// Blocks in flight together are held together, within the node's budget for unfinished ones;
// once judged, nothing of them stays.
TEST(JsonFlood, LargeMessagesAtOnceLeaveNothingHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the interpreter cannot load a sanitized library without its runtime";
#endif
    Memory m;
    ASSERT_NO_FATAL_FAILURE(flood(true, m));
    EXPECT_LE(m.peak, m.before + (128u << 20));
    EXPECT_LE(m.after, m.before + (16u << 20));
}

// A fresh key from `source`: the handshake, then a JSON message the node echoes, each answered
// within 10 s.
bool served(uint16_t port, const std::string& source, int n) {
    testing::NoisePeer fresh;
    if (!fresh.connect(source, port)) return false;
    const std::vector<uint8_t> frame =
        testing::json_frame("echo", "{\"probe\":" + std::to_string(n) + "}");
    if (!fresh.send_message(7, frame)) return false;
    for (int i = 0; i < 8; ++i) {
        auto m = fresh.read_message(10000);
        if (!m) return false;
        if (m->type == 7 && m->payload == frame) return true;
    }
    return false;
}

// Sixty-four authenticated peers from eight addresses each send five messages of the handled
// type just under the 1 MiB cap, all at once, to a node whose handler is slow (an interpreter's).
// Meanwhile fresh peers are answered: the bodies are parsed and handled beside the loop. Once
// the last has reached the handler, the node is back within 16 MiB of its size with those peers
// idle, 8 s after at the latest: what the connections' buffers and the parsing took is given
// back, not kept for a later turn.
TEST(JsonFlood, ManyLargeHandledMessagesLeaveTheNodeAnsweringAndNothingHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the interpreter cannot load a sanitized library without its runtime";
#endif
    const std::string lib = testing::shared_library_beside_test();
    ASSERT_FALSE(lib.empty()) << "build the vell target first";
    Logger::getInstance().set_min_level(LogLevel::ERROR);
    test_support::TempDir dir;
    const std::string log = dir.file("victim.log");
    test_support::Child victim({test_support::python3_path(),
                                test_support::source_dir() + "/p2p/tests/capi/json_victim.py", lib},
                               log);
    uint16_t port = 0;
    ASSERT_TRUE(wait_until([&] {
        const std::string text = read_file(log);
        const size_t at = text.find("ready ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port = static_cast<uint16_t>(std::atoi(text.c_str() + at + 6));
        return true;
    })) << read_file(log);
    std::vector<std::unique_ptr<testing::NoisePeer>> senders;
    for (int i = 0; i < 64; ++i) {
        senders.push_back(std::make_unique<testing::NoisePeer>());
        ASSERT_TRUE(senders.back()->connect("127.0.0." + std::to_string(2 + i % 8), port));
    }
    const auto ups = [&] {
        const std::string text = read_file(log);
        size_t n = 0;
        for (size_t at = 0; (at = text.find("\nup ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return ups() == senders.size(); }));
    const size_t idle = testing::process_status_bytes(victim.pid(), "VmRSS");

    std::string body = "[";
    while (body.size() < 1000000)
        body += std::string(body.size() > 1 ? "," : "") + "{\"name\":\"call.m4a\",\"size\":1234}";
    body += "]";
    const std::vector<uint8_t> frame = testing::json_frame("manifest", body);
    std::vector<std::thread> threads;
    for (auto& s : senders)
        threads.emplace_back([&, peer = s.get()] {
            for (int k = 0; k < 5; ++k) peer->send_message(7, frame);
        });
    int answered = 0;
    for (int i = 0; i < 10; ++i)
        answered += served(port, "127.0.1." + std::to_string(10 + i), i) ? 1 : 0;
    for (auto& t : threads) t.join();
    EXPECT_GE(answered, 9);
    const auto delivered = [&] {
        const std::string text = read_file(log);
        size_t n = 0;
        for (size_t at = 0; (at = text.find("\njson ", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Handing 320 MB to the interpreter takes a while: waited for as long as it moves.
    for (size_t before = 0; delivered() < 64u * 5;) {
        before = delivered();
        if (!wait_until([&] { return delivered() > before; }, 60s)) break;
    }
    ASSERT_EQ(delivered(), 64u * 5);
    size_t after = 0;
    wait_until(
        [&] {
            after = testing::process_status_bytes(victim.pid(), "VmRSS");
            return after <= idle + (16u << 20);
        },
        8s);
    std::printf(
        "%d of 10 answered; node at %.1f MiB with 64 idle peers, %+.1f MiB 8 s after "
        "the flood at most\n",
        answered, double(idle) / (1 << 20), (double(after) - double(idle)) / (1 << 20));
    EXPECT_LE(after, idle + (16u << 20));
}

}  // namespace
}  // namespace libvell
