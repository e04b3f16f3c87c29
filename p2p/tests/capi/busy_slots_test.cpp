// vell-test-labels: threaded
// A node made through the flat interface with its default limits, its slots taken by what costs
// it and gives nothing: authenticated peers that stay idle, and connections that never begin
// their handshake, re-opened as they drop. A fresh peer in a process of its own (probe.c: a new
// key each try, a JSON ping the node answers) must still be served. The node's memory and
// descriptors are read from /proc before and after.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/tests/support/noise_peer.h"
#include "p2p/tests/support/test_support.h"
#include "vell/vell.h"

namespace libvell {
namespace {

using test_support::wait_until;
using testing::NoisePeer;

constexpr int kTries = 10;

std::vector<std::string> sanitizer_flags() {
#if defined(__SANITIZE_ADDRESS__)
    return {"-fsanitize=address,undefined"};
#elif defined(__SANITIZE_THREAD__)
    return {"-fsanitize=thread"};
#else
    return {};
#endif
}

void answer_ping(void* user, const char* peer, const char* json) {
    vell_send_json(static_cast<vell_node_t*>(user), peer, "pong", json);
}

// The node's ends of TCP connections on its port that are open, or closed by the peer alone
// (from /proc/net/tcp): those it holds a descriptor for, and those waiting to be accepted.
size_t node_sockets(uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr) return 0;
    size_t n = 0;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr) {
        char sl[16], from[64], to[64], state[8];
        if (std::sscanf(line, "%15s %63s %63s %7s", sl, from, to, state) == 4 &&
            std::strcmp(from, local) == 0 &&
            (std::strcmp(state, "01") == 0 || std::strcmp(state, "08") == 0))
            ++n;
    }
    std::fclose(table);
    return n;
}

// The process's memory and descriptors (the test's own sockets among them), and the sockets
// the node holds.
struct Usage {
    size_t rss = 0, fds = 0, node = 0;
    static Usage now(uint16_t port) {
        return {testing::process_status_bytes(::getpid(), "VmRSS"), testing::open_descriptors(),
                node_sockets(port)};
    }
    std::string text() const {
        char out[128];
        std::snprintf(out, sizeof out, "%.1f MiB, %zu descriptors, %zu node sockets",
                      double(rss) / (1 << 20), fds, node);
        return out;
    }
};

// The node under test, answering "ping" with "pong", and the probe program built against the
// same libvell.so.
class BusySlots : public ::testing::Test {
  protected:
    void SetUp() override {
        rlimit r{};
        ::getrlimit(RLIMIT_NOFILE, &r);
        if (r.rlim_cur < 2048 && r.rlim_max >= 2048) {
            r.rlim_cur = 2048;
            ::setrlimit(RLIMIT_NOFILE, &r);
        }
        const std::string lib = testing::shared_library_beside_test();
        ASSERT_FALSE(lib.empty()) << "build the vell target first";
        probe_ = tmp_.file("probe");
        std::vector<std::string> argv = {"/usr/bin/cc",
                                         "-std=c99",
                                         "-D_POSIX_C_SOURCE=200809L",
                                         "-Wall",
                                         "-Werror",
                                         "-I" + test_support::source_dir() + "/p2p/include",
                                         test_support::source_dir() + "/p2p/tests/capi/probe.c",
                                         "-o",
                                         probe_,
                                         lib,
                                         "-Wl,-rpath," + lib.substr(0, lib.rfind('/')),
                                         "-lpthread"};
        for (const std::string& flag : sanitizer_flags()) argv.push_back(flag);
        std::string out;
        ASSERT_EQ(test_support::run_program(argv, "", out), 0) << out;

        vell_config_t c;
        vell_config_default(&c);
        c.bind_address = "127.0.0.1";
        c.enable_udp = 0;
        c.prefer_udp = 0;
        node_ = vell_create_config(&c);
        ASSERT_EQ(vell_enable_json(node_), VELL_OK);
        ASSERT_EQ(vell_on_json(node_, "ping", answer_ping, node_), VELL_OK);
        ASSERT_EQ(vell_start(node_), VELL_OK);
        port_ = vell_listen_port(node_);
        before_ = Usage::now(port_);
    }
    // Stopped first: the handler may be answering on a library thread meanwhile.
    void TearDown() override {
        vell_stop(node_);
        vell_destroy(node_);
    }

    // How many of kTries fresh peers were served, each given `seconds`.
    int probe(int seconds = 10) {
        std::string out;
        const int rc = test_support::run_program(
            {probe_, std::to_string(port_), std::to_string(kTries), std::to_string(seconds)}, "",
            out);
        int served = -1, tries = 0;
        if (rc != 0 || std::sscanf(out.c_str(), "served %d of %d", &served, &tries) != 2)
            ADD_FAILURE() << rc << ": " << out;
        return served;
    }

    // Under the load, then once it has gone and the node has closed what it left.
    void report(const char* what, int served, const Usage& loaded) {
        wait_until([&] { return node_sockets(port_) == 0; });
        const Usage after = Usage::now(port_);
        std::printf("%s: %d of %d fresh peers served; before %s; under the load %s; after %s\n",
                    what, served, kTries, before_.text().c_str(), loaded.text().c_str(),
                    after.text().c_str());
    }

    test_support::TempDir tmp_;
    std::string probe_;
    vell_node_t* node_ = nullptr;
    uint16_t port_ = 0;
    Usage before_;
};

// 128 authenticated peers with keys of their own from four addresses, 32 from each, then idle.
TEST_F(BusySlots, IdlePeersFromAFewAddressesLeaveRoomForAFreshPeer) {
    std::vector<std::unique_ptr<NoisePeer>> crowd;
    for (int a = 0; a < 4; ++a) {
        const std::string source = "127.0.0." + std::to_string(2 + a);
        for (int i = 0; i < 32; ++i) {
            crowd.push_back(std::make_unique<NoisePeer>());
            crowd.back()->connect(source, port_);  // the node may close it once authenticated
        }
    }
    // Every authenticated peer the node keeps is registered before the probe begins.
    size_t kept = 0;
    ASSERT_TRUE(wait_until([&] {
        size_t open = 0;
        for (auto& p : crowd) open += !p->closed_by_node(0);
        kept = open;
        return vell_peer_count(node_) == open;
    }));
    const int served = probe();
    const Usage loaded = Usage::now(port_);
    std::printf("%zu of 128 idle peers kept\n", kept);
    crowd.clear();
    report("idle peers", served, loaded);
    EXPECT_GE(served, 9);
}

// 8 addresses, each with 32 connections that never send the handshake's first message; each one
// the node closes is opened again at once.
TEST_F(BusySlots, SilentConnectionsReopenedAsTheyDropLeaveRoomForAFreshPeer) {
    std::atomic<bool> done{false}, ready{false};
    std::atomic<size_t> reopened{0};
    std::thread crowd([&] {
        std::vector<std::pair<int, std::string>> fds;
        const auto open_from = [&](const std::string& source) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        for (int a = 0; a < 8; ++a)
            for (int i = 0; i < 32; ++i) {
                const std::string source = "127.0.1." + std::to_string(1 + a);
                fds.emplace_back(open_from(source), source);
            }
        ready = true;
        std::vector<pollfd> polled;
        while (!done.load()) {
            polled.clear();
            for (auto& [fd, source] : fds) polled.push_back({fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (polled[i].revents == 0 && fds[i].first >= 0) continue;
                char byte;
                if (::recv(fds[i].first, &byte, 1, MSG_DONTWAIT) > 0) continue;
                ::close(fds[i].first);
                fds[i].first = open_from(fds[i].second);
                ++reopened;
            }
        }
        for (auto& [fd, source] : fds) ::close(fd);
    });
    ASSERT_TRUE(wait_until([&] { return ready.load(); }));
    const int served = probe();
    const Usage loaded = Usage::now(port_);
    std::printf("%zu silent connections re-opened\n", reopened.load());
    done = true;
    crowd.join();
    report("silent connections", served, loaded);
    EXPECT_GE(served, 9);
}

}  // namespace
}  // namespace libvell
