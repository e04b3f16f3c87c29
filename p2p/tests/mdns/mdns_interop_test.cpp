// vell-test-labels: needs-netns threaded
// The mDNS client and discovery against real responders: avahi-daemon (through avahi-browse and
// avahi-publish) and python3-zeroconf, on a veth pair inside network, mount and PID namespaces
// that this test creates (mdns_netns.sh) and removes again. The test's own threads join that
// network namespace, so nothing reaches the machine's real network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/mdns/mdns_client.h"
#include "p2p/mdns/mdns_discovery.h"
#include "p2p/mdns/mdns_message.h"
#include "p2p/node/service_ticker.h"
#include "p2p/tests/node/recording_network.h"
#include "p2p/tests/support/manual_loop.h"
#include "p2p/tests/support/test_support.h"

extern char** environ;

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::read_whole_file;
using test_support::TempDir;
using test_support::wait_until;

constexpr const char* kOurs = "10.231.9.2";    // our end of the pair
constexpr const char* kTheirs = "10.231.9.1";  // avahi's and zeroconf's end

// A program started with a fixed argument vector, its output in a file, stopped when it goes.
class Child {
  public:
    Child(const std::vector<std::string>& argv, const std::string& log) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    // SIGKILL: unshare ignores SIGTERM while it waits, and --kill-child takes the rest down.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

bool exists(const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0;
}

std::string source(const char* name) {
    return test_support::source_dir() + "/p2p/tests/mdns/" + name;
}

class MdnsInterop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "creating network namespaces needs root";
            return;
        }
        dir_ = new TempDir;
        ns_ = new Child({"unshare", "--net", "--mount", "--pid", "--fork", "--kill-child",
                         "--mount-proc", "/bin/sh", source("mdns_netns.sh"), dir_->path()},
                        dir_->file("namespace.log"));
        wait_until([] { return exists(dir_->file("ready")) || exists(dir_->file("failed")); }, 20s);
        if (!exists(dir_->file("ready"))) {
            skip_ = "cannot set up the namespaces: " + read_whole_file(dir_->file("failed")) +
                    read_whole_file(dir_->file("namespace.log"));
            return;
        }
        // unshare --fork enters the new network namespace itself before it forks.
        host_ns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const std::string ns_path = "/proc/" + std::to_string(ns_->pid()) + "/ns/net";
        const int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) skip_ = "cannot enter " + ns_path;
        if (ns >= 0) ::close(ns);
        bus_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_->file("bus");
    }
    static void TearDownTestSuite() {
        if (host_ns_ >= 0) {
            (void)::setns(host_ns_, CLONE_NEWNET);
            ::close(host_ns_);
            host_ns_ = -1;
        }
        if (ns_ != nullptr) ns_->stop(SIGKILL);
        delete ns_;
        ns_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }

    // Runs python3-zeroconf's browser for an instance; its line, or "" (skipped when absent).
    static int zeroconf_browse(const std::string& prefix, std::string& line) {
        return test_support::run_program({test_support::python3_path(), source("mdns_zeroconf.py"),
                                          "browse", kTheirs, prefix, "15"},
                                         "", line);
    }

    static inline std::string skip_;
    static inline TempDir* dir_ = nullptr;
    static inline Child* ns_ = nullptr;
    static inline int host_ns_ = -1;
    static inline std::string bus_;
};

struct Table {
    std::mutex m;
    std::vector<MdnsService> seen;
    bool has(const std::string& name, uint16_t port) {
        std::lock_guard lock(m);
        for (const MdnsService& s : seen)
            if (s.service_name == name && s.port == port) return true;
        return false;
    }
};

TEST_F(MdnsInterop, AvahiAndZeroconfSeeOurAnnouncement) {
    MdnsClient client("lib-a", 4100, kOurs);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.announce_service("lib-a", 4100, {{"v", "1"}}));

    std::string line;
    const int rc = zeroconf_browse("lib-a", line);
    if (rc == 77) GTEST_SKIP() << "python3-zeroconf is not installed";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(line.rfind("lib-a._libvell._tcp.local. 4100 ", 0), 0u) << line;

    // avahi-browse -t prints what avahi-daemon's cache holds; it may take a query round first.
    std::string out;
    const bool seen = wait_until(
        [&] {
            test_support::run_program({"env", bus_, "avahi-browse", "-rpt", "_libvell._tcp"}, "",
                                      out);
            return out.find("=;mdtest0;IPv4;lib-a;_libvell._tcp;local;") != std::string::npos;
        },
        15s);
    EXPECT_TRUE(seen) << out;
    EXPECT_NE(out.find(";10.231.9.2;4100;\"v=1\""), std::string::npos) << out;
    client.stop();
}

TEST_F(MdnsInterop, WeSeeAvahiAndZeroconfServices) {
    MdnsClient client("lib-b", 4200, kOurs);
    Table table;
    client.set_service_callback([&](const MdnsService& s, bool) {
        std::lock_guard lock(table.m);
        table.seen.push_back(s);
    });
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.start_discovery());
    Child avahi({"env", bus_, "avahi-publish", "-s", "x", "_libvell._tcp", "4000"},
                dir_->file("publish.log"));
    Child zc({test_support::python3_path(), source("mdns_zeroconf.py"), "register", kTheirs, "z",
              "4001"},
             dir_->file("zeroconf.log"));
    EXPECT_TRUE(wait_until([&] { return table.has("x._libvell._tcp.local", 4000); }, 15s))
        << read_whole_file(dir_->file("publish.log"));
    EXPECT_TRUE(wait_until([&] { return table.has("z._libvell._tcp.local", 4001); }, 15s))
        << read_whole_file(dir_->file("zeroconf.log"));
    for (const MdnsService& s : client.get_discovered_services())
        EXPECT_EQ(s.ip_address, kTheirs) << s.service_name;
    client.stop();
}

// A node that listens on a port of its choosing; dials are recorded.
class ListeningNetwork : public testing::RecordingNetwork {
  public:
    explicit ListeningNetwork(uint16_t port) : port_(port) {}
    uint16_t listen_port() const override { return port_; }

  private:
    uint16_t port_;
};

// Each node dials the other; with `b_on_loop`, b's client runs on a runtime like a node's, whose
// manual loop the waiting test drives, instead of a loop thread of its own.
void find_and_dial_each_other(bool b_on_loop) {
    testing::ManualLoop loop;
    ServiceTicker ticker(loop);
    BlockingPool pool;
    struct Node {
        ListeningNetwork net;
        EventBus events;
        ServiceRegistry services;
        NodeContext context{&net, &events, &services};
        MdnsDiscovery discovery;
        Node(uint8_t id, uint16_t port, const char* ip, ServiceTicker* ticker = nullptr,
             BlockingPool* pool = nullptr)
            : net(port), discovery(MdnsDiscovery::Config{"", ip}) {
            net.self.bytes.fill(id);
            if (ticker != nullptr) {
                services.provide<EventLoop>(&ticker->loop());
                services.provide<ServiceTicker>(ticker);
                services.provide<BlockingPool>(pool);
            }
            discovery.attach(context);
        }
    };
    Node a(0x11, 7001, kTheirs);
    Node b(0x22, 7002, kOurs, b_on_loop ? &ticker : nullptr, &pool);
    a.discovery.start();
    b.discovery.start();
    ASSERT_TRUE(a.discovery.is_running());
    ASSERT_TRUE(b.discovery.is_running());
    // Each dials the other (and whatever else avahi still answers for, such as an earlier test's
    // publication); nothing is dialled twice.
    std::vector<Address> a_dials, b_dials;
    auto has = [](const std::vector<Address>& v, const Address& x) {
        return std::count(v.begin(), v.end(), x) == 1;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            loop.advance(from_ms(20));
            for (int fd = 0; fd < 1024; ++fd)
                if (loop.watching(fd)) loop.readable(fd);
            for (const Address& d : a.net.take_dials()) a_dials.push_back(d);
            for (const Address& d : b.net.take_dials()) b_dials.push_back(d);
            return has(a_dials, Address(kOurs, 7002)) && has(b_dials, Address(kTheirs, 7001));
        },
        15s));
    for (const auto* dials : {&a_dials, &b_dials})
        for (const Address& d : *dials) EXPECT_TRUE(has(*dials, d)) << d.to_string();
    a.discovery.stop();
    b.discovery.stop();
    EXPECT_EQ(ticker.size(), 0u);
}

TEST_F(MdnsInterop, TwoNodesFindAndDialEachOther) {
    find_and_dial_each_other(false);
}

TEST_F(MdnsInterop, TwoNodesFindAndDialEachOtherWithOneOnATickersLoop) {
    find_and_dial_each_other(true);
}

// A responder on the other end lists 200 instances on distinct ports, 20 to a datagram: the
// discovery behind a real client dials 16 from the first response and 64 in all.
TEST_F(MdnsInterop, AFloodOfInstancesCausesABoundedNumberOfDials) {
    ListeningNetwork net(7003);
    net.self.bytes.fill(0x33);
    EventBus events;
    ServiceRegistry services;
    NodeContext context{&net, &events, &services};
    MdnsDiscovery discovery(MdnsDiscovery::Config{"", kOurs});
    discovery.attach(context);
    // The discovery's handler behind a client of the test's own, which counts what it handed on.
    MdnsClient client("lib-flood", 4300, kOurs);
    std::atomic<int> handed{0};
    client.set_service_callback([&](const MdnsService& s, bool is_new) {
        discovery.on_service(s, is_new);
        ++handed;
    });
    ASSERT_TRUE(client.start());

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, kTheirs, &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    const unsigned char loop = 0;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    int next = 0;
    const auto respond = [&] {
        DnsMessage m;
        m.flags = kMdnsResponseFlags;
        for (int i = 0; i < 20; ++i, ++next) {
            const std::string instance = "f" + std::to_string(next) + "._libvell._tcp.local.";
            m.answers.push_back(create_ptr_record("_libvell._tcp.local.", instance, 120));
            m.additionals.push_back(create_srv_record(instance, "flood.local.",
                                                      static_cast<uint16_t>(30000 + next), 120));
        }
        m.ancount = static_cast<uint16_t>(m.answers.size());
        m.arcount = static_cast<uint16_t>(m.additionals.size());
        const std::vector<uint8_t> bytes = serialize_dns_message(m);
        ASSERT_LE(bytes.size(), 4096u);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group),
                           sizeof group),
                  static_cast<ssize_t>(bytes.size()));
    };
    respond();
    ASSERT_TRUE(wait_until([&] { return handed == 20; }, 15s)) << handed;
    EXPECT_EQ(net.take_dials().size(), MdnsDiscovery::kMaxDialsPerBatch);
    for (int r = 1; r < 10; ++r) respond();
    ASSERT_TRUE(wait_until([&] { return handed == 200; }, 15s)) << handed;
    const std::vector<Address> rest = net.take_dials();
    EXPECT_EQ(rest.size(), MdnsDiscovery::kMaxDialsPerMinute - MdnsDiscovery::kMaxDialsPerBatch);
    std::set<Address> distinct(rest.begin(), rest.end());
    EXPECT_EQ(distinct.size(), rest.size());
    for (const Address& a : rest) EXPECT_EQ(a.ip.to_string(), kTheirs);
    ::close(fd);
    client.stop();
}

// Seconds of the system's monotonic clock in a line "<instance> <seconds>" of the watcher.
double seen_at(const std::string& log, const std::string& instance) {
    const size_t at = log.find(instance + " ");
    return at == std::string::npos ? -1 : std::atof(log.c_str() + at + instance.size() + 1);
}

// How soon a browser sees us after start, beside an avahi publication begun at the same moment.
// Our client announces (and answers) at once, avahi probes for its name first, about a second
// here: a client that kept a browser waiting longer than that has lost what it is for. Both are
// timed on the same machine at the same moment, so a busy machine slows both alike.
TEST_F(MdnsInterop, TimeUntilABrowserSeesUsBesideAvahi) {
    const std::string log = dir_->file("watch.log");
    Child watcher(
        {test_support::python3_path(), source("mdns_zeroconf.py"), "watch", kTheirs, "20"}, log);
    ASSERT_TRUE(
        wait_until([&] { return read_whole_file(log).find("ready") != std::string::npos; }, 15s))
        << read_whole_file(log);
    const auto t0 = std::chrono::steady_clock::now();
    Child avahi({"env", bus_, "avahi-publish", "-s", "timed-avahi", "_libvell._tcp", "4500"},
                dir_->file("publish-timed.log"));
    MdnsClient client("timed-ours", 4501, kOurs);
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.announce_service("timed-ours", 4501, {}));
    const std::string ours = "timed-ours._libvell._tcp.local.";
    const std::string theirs = "timed-avahi._libvell._tcp.local.";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string text = read_whole_file(log);
            return seen_at(text, ours) > 0 && seen_at(text, theirs) > 0;
        },
        15s))
        << read_whole_file(log);
    const std::string text = read_whole_file(log);
    const double start =
        std::chrono::duration<double>(t0.time_since_epoch()).count();  // CLOCK_MONOTONIC
    const double ours_ms = (seen_at(text, ours) - start) * 1000;
    const double avahi_ms = (seen_at(text, theirs) - start) * 1000;
    std::printf(
        "zeroconf saw us after %.1f ms, avahi-publish after %.1f ms (goal: ours <= avahi "
        "+ 50 ms)\n",
        ours_ms, avahi_ms);
    RecordProperty("ours_ms", std::to_string(ours_ms));
    RecordProperty("avahi_ms", std::to_string(avahi_ms));
    EXPECT_GE(ours_ms, 0) << "the watcher does not time on our clock";
    EXPECT_LE(ours_ms, avahi_ms + 50);
    client.stop();
}

TEST_F(MdnsInterop, ShutdownImmediateThenStartOrDestroy) {
    {
        MdnsClient client("lib-c", 4300, kOurs);
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(client.announce_service("lib-c", 4300, {}));
        ASSERT_TRUE(client.start_discovery());
        client.shutdown_immediate();
        // A later start joins what the shutdown left behind.
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(client.announce_service("lib-c", 4300, {}));
        client.shutdown_immediate();
    }  // the destructor joins the threads and closes the socket
    MdnsClient again("lib-c", 4300, kOurs);
    EXPECT_TRUE(again.start());
}

}  // namespace
}  // namespace libvell
