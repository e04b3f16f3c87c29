// vell-test-labels: unit threaded
// The NAT-PMP client against a fake gateway on 127.0.0.2:5351 (loopback only), set through
// preset_gateway; answers leave at once, so each exchange takes a loopback round trip. Most cases
// run the client on a loop thread of its own; one runs it on a virtual clock.
#include "p2p/nat/natpmp_client.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "p2p/base/blocking_pool.h"
#include "p2p/base/socket_helpers.h"
#include "p2p/base/udp_socket.h"
#include "p2p/tests/support/manual_loop.h"
#include "p2p/tests/support/test_support.h"

namespace libvell {
namespace {

using namespace std::chrono_literals;
using test_support::wait_until;
using Bytes = std::vector<uint8_t>;

// Builds the 16-byte NAT-PMP answer to a MAP request: version 0, the request's opcode plus 128 (2
// for TCP becomes 130), the result code, a fixed epoch of 1 second, both ports and the lifetime,
// all big-endian. It reads request[1], so the request needs at least two bytes; FakeGateway::run()
// hands its rule 12-byte requests only.
Bytes map_reply(const Bytes& request, uint16_t result, uint16_t internal, uint16_t external,
                uint32_t lifetime) {
    Bytes b = {0,
               uint8_t(128 + request[1]),
               uint8_t(result >> 8),
               uint8_t(result),
               0,
               0,
               0,
               1,
               uint8_t(internal >> 8),
               uint8_t(internal),
               uint8_t(external >> 8),
               uint8_t(external)};
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(lifetime >> s));
    return b;
}

// Which socket a reply leaves from.
enum class From { Gateway, GatewayOtherPort, OtherHost };

// A scripted gateway on a thread of its own. It answers address requests by itself and passes each
// MAP request to the rule, recording it first. The rule runs on the gateway's thread, so whatever
// it captures by reference has to outlive this object; the destructor's join ends the last use.
class FakeGateway {
  public:
    // Given a MAP request and how many MAP requests came before it: the replies to send.
    using MapRule = std::function<std::vector<std::pair<From, Bytes>>(const Bytes&, int)>;

    explicit FakeGateway(MapRule rule) : rule_(std::move(rule)) {
        gateway_ = create_udp_socket(kNatPmpPort, "127.0.0.2", AddressFamily::IPv4,
                                     UdpPortMode::Exclusive);
        other_port_ = create_udp_socket(0, "127.0.0.2", AddressFamily::IPv4);
        other_host_ = create_udp_socket(0, "127.0.0.3", AddressFamily::IPv4);
        if (ok()) thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the sockets close, since run() may still be receiving or sending
    // on them. It sees done_ between two receives, so the join waits for the current one to
    // return.
    ~FakeGateway() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {gateway_, other_port_, other_host_}) close_socket(fd);
    }
    bool ok() const { return gateway_ >= 0 && other_port_ >= 0 && other_host_ >= 0; }
    std::vector<Bytes> map_requests() {
        std::lock_guard lock(m_);
        return maps_;
    }

  private:
    void run() {
        while (!done_) {
            Address from;
            Bytes got = receive_udp_data(gateway_, 64, from, 20);
            // Version 0 and opcode 0 ask for the public address. The answer carries opcode 128,
            // result 0, epoch 1 and 203.0.113.7. These requests are not recorded, so the tests'
            // counts cover MAP requests alone.
            if (got.size() == 2 && got[0] == 0 && got[1] == 0) {
                send_udp_data(gateway_, {0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 7}, from,
                              AddressFamily::IPv4);
            } else if (got.size() == 12) {
                int before;
                {
                    // The request is recorded before its reply leaves, so a test that has seen the
                    // result also finds the request in map_requests(). The lock is released before
                    // the rule runs and the replies go out.
                    std::lock_guard lock(m_);
                    before = static_cast<int>(maps_.size());
                    maps_.push_back(got);
                }
                for (const auto& [source, reply] : rule_(got, before)) {
                    const int fd = source == From::Gateway            ? gateway_
                                   : source == From::GatewayOtherPort ? other_port_
                                                                      : other_host_;
                    send_udp_data(fd, reply, from, AddressFamily::IPv4);
                }
            }
        }
    }

    MapRule rule_;
    int gateway_ = -1, other_port_ = -1, other_host_ = -1;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::vector<Bytes> maps_;
    std::thread thread_;
};

// Collects results from the client's callback, which may run on another thread than the test,
// hence the lock in each accessor. last() needs at least one result, so the tests wait on size()
// first.
struct Results {
    std::mutex m;
    std::vector<PortMapResult> all;
    size_t size() {
        std::lock_guard lock(m);
        return all.size();
    }
    PortMapResult last() {
        std::lock_guard lock(m);
        return all.back();
    }
};

// Has to come before start(), so that the first exchange already goes to the fake gateway and its
// result is caught. The callback holds a reference to results, not a copy.
void connect(NatPmpClient& client, Results& results) {
    client.preset_gateway = "127.0.0.2";
    client.on_result = [&](const PortMapResult& r) {
        std::lock_guard lock(results.m);
        results.all.push_back(r);
    };
}

TEST(NatPmpClient, ResultCodesAndLifetimes) {
    struct Case {
        uint16_t code;
        uint32_t lifetime;
        const char* error;  // "" for success
        int renew_s;
    };
    // A granted lifetime is renewed at half: 60 s gives 30, 7200 s gives 3600. A success with
    // lifetime 0 is expected to renew after 1800 s, not at once. Code 9 stands for codes outside 1
    // to 5.
    const Case cases[] = {
        {0, 0, "", 1800},
        {0, 60, "", 30},
        {0, 7200, "", 3600},
        {1, 0, "unsupported version", 0},
        {2, 0, "not authorized / refused", 0},
        {3, 0, "network failure", 0},
        {4, 0, "out of resources", 0},
        {5, 0, "unsupported opcode", 0},
        {9, 0, "unknown error", 0},
    };
    for (const Case& c : cases) {
        FakeGateway gw([&](const Bytes& req, int) {
            return std::vector<std::pair<From, Bytes>>{
                {From::Gateway, map_reply(req, c.code, 4000, 4100, c.lifetime)}};
        });
        if (!gw.ok()) GTEST_SKIP() << "cannot bind the fake gateway on 127.0.0.2:5351";
        NatPmpClient client;
        Results results;
        connect(client, results);
        client.add_mapping(PortMapProtocol::TCP, 4000);
        client.add_mapping(PortMapProtocol::TCP, 4000);  // registered once
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(wait_until([&] { return results.size() > 0; })) << c.code;
        const PortMapResult r = results.last();
        EXPECT_EQ(r.backend, PortMapBackend::NatPmp);
        EXPECT_EQ(r.success, c.error[0] == '\0') << c.code;
        EXPECT_EQ(r.error, c.error) << c.code;
        // The address comes from the separate address exchange, not from the MAP reply, so it is
        // expected even when the mapping is refused.
        EXPECT_EQ(r.external_ip, "203.0.113.7");
        ASSERT_EQ(client.mappings().size(), 1u);
        if (c.renew_s > 0) {
            EXPECT_EQ(r.external_port, 4100);
            // renew_at is an absolute time on the monotonic clock, and some of the wait has passed
            // by now. For a lifetime of 60 the rest must be above 20 s and at most 30 s; the 10 s
            // of slack absorb a slow machine.
            const Nanos left = client.mappings()[0].renew_at - monotonic_ns();
            EXPECT_LE(left, from_ms(int64_t(c.renew_s) * 1000)) << c.lifetime;
            EXPECT_GT(left, from_ms(int64_t(c.renew_s - 10) * 1000)) << c.lifetime;
        }
        client.stop();
    }
}

TEST(NatPmpClient, OnlyTheGatewaysAddressAnswersAndTheInternalPortMustMatch) {
    struct Case {
        const char* what;
        From first_from;
        uint16_t first_internal;
    };
    const Case cases[] = {
        {"a reply from another host is ignored", From::OtherHost, 4000},
        {"a reply naming another internal port is ignored", From::Gateway, 4001},
    };
    for (const Case& c : cases) {
        // The first request gets the unusable reply (which uses up its try), the second a good
        // one from the gateway's address on another port, which counts.
        FakeGateway gw([&](const Bytes& req, int before) {
            if (before == 0)
                return std::vector<std::pair<From, Bytes>>{
                    {c.first_from, map_reply(req, 0, c.first_internal, 4000, 3600)}};
            return std::vector<std::pair<From, Bytes>>{
                {From::GatewayOtherPort, map_reply(req, 0, 4000, 4000, 3600)}};
        });
        if (!gw.ok()) GTEST_SKIP() << "cannot bind the fake gateway on 127.0.0.2:5351";
        NatPmpClient client;
        // Each reply ends its try at once; a wait no busy machine outlasts keeps a late reply
        // from counting as a retry.
        client.try_waits_ms = {3000, 3000, 3000};
        Results results;
        connect(client, results);
        client.add_mapping(PortMapProtocol::UDP, 4000);
        ASSERT_TRUE(client.start());
        ASSERT_TRUE(wait_until([&] { return results.size() > 0; })) << c.what;
        EXPECT_TRUE(results.last().success) << c.what;
        // Exactly two: a single request would mean the unusable reply was accepted, a third that
        // the good one was not.
        EXPECT_EQ(gw.map_requests().size(), 2u) << c.what;
        EXPECT_EQ(gw.map_requests()[0][1], 1) << "UDP is opcode 1";
        client.stop();
    }
}

TEST(NatPmpClient, StopDeletesTwiceAndAStartAfterwardsMapsAgain) {
    FakeGateway gw([](const Bytes& req, int) {
        // Bytes 4 and 5 hold the internal port, so one rule serves both mappings: 0x0F, 0xA0 is
        // 4000.
        const uint16_t internal = uint16_t((req[4] << 8) | req[5]);
        return std::vector<std::pair<From, Bytes>>{
            {From::Gateway, map_reply(req, 0, internal, internal, 3600)}};
    });
    if (!gw.ok()) GTEST_SKIP() << "cannot bind the fake gateway on 127.0.0.2:5351";
    NatPmpClient client;
    client.try_waits_ms = {3000, 3000, 3000};  // as above: no late reply counts as a retry
    Results results;
    connect(client, results);
    client.add_mapping(PortMapProtocol::TCP, 4000);
    client.add_mapping(PortMapProtocol::UDP, 4000);
    // A deletion is a MAP request with external port 0 and lifetime 0; opcode 2 is TCP, 1 is UDP.
    const Bytes tcp_delete = {0, 2, 0, 0, 0x0F, 0xA0, 0, 0, 0, 0, 0, 0};
    const Bytes udp_delete = {0, 1, 0, 0, 0x0F, 0xA0, 0, 0, 0, 0, 0, 0};
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(client.start()) << round;
        // Two results a round, so 2 and then 4: the deletions are not reported through on_result.
        ASSERT_TRUE(wait_until([&] { return results.size() == size_t(2 * round); })) << round;
        const auto started = std::chrono::steady_clock::now();
        client.stop();
        // Less than one 3 s try, so a stop that sat out a wait for an answer would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the wait ends at once";
        for (const auto& m : client.mappings()) EXPECT_FALSE(m.active);
        // Six requests a round: one MAP for each protocol, then two deletions for each. The count
        // is awaited because the gateway's thread may record the last datagrams after stop() has
        // returned.
        ASSERT_TRUE(wait_until([&] { return gw.map_requests().size() == size_t(6 * round); }));
        const auto requests = gw.map_requests();
        const std::vector<Bytes> deletions(requests.end() - 4, requests.end());
        EXPECT_EQ(deletions, (std::vector<Bytes>{tcp_delete, tcp_delete, udp_delete, udp_delete}));
    }
}

// Waits until every network job submitted so far has run: they take their turns one at a time.
void drain(BlockingPool& pool) {
    std::promise<void> done;
    ASSERT_TRUE(pool.submit_network([&] { done.set_value(); }));
    done.get_future().wait();
}

// The client as a node runs it, on a virtual clock: the steps go to a real pool and reach the fake
// gateway, and a renewal comes due on the loop's clock alone.
TEST(NatPmpClient, RenewsOnTheLoopsClock) {
    FakeGateway gw([](const Bytes& req, int) {
        return std::vector<std::pair<From, Bytes>>{
            {From::Gateway, map_reply(req, 0, 4000, 4100, 60)}};
    });
    if (!gw.ok()) GTEST_SKIP() << "cannot bind the fake gateway on 127.0.0.2:5351";
    testing::ManualLoop loop;
    ServiceTicker ticker(loop);
    BlockingPool pool;
    ServiceRegistry registry;
    registry.provide<EventLoop>(&loop);
    registry.provide<ServiceTicker>(&ticker);
    registry.provide<BlockingPool>(&pool);
    NatPmpClient client;
    client.try_waits_ms = {3000, 3000, 3000};
    Results results;
    connect(client, results);
    client.attach(&registry);
    client.add_mapping(PortMapProtocol::UDP, 4000);
    const Nanos began = loop.now();
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(wait_until([&] {
        // Lets the loop run what is ready without moving its clock, which is why renew_at below
        // can be compared exactly.
        loop.advance(0);
        return results.size() == 1;
    }));
    ASSERT_TRUE(results.last().success);
    EXPECT_EQ(client.mappings()[0].renew_at, began + from_seconds(30)) << "half the lifetime";

    // One second short of the 30 s renewal. Draining the pool gives the count its meaning: a
    // renewal submitted too early would have run by then.
    loop.advance(from_seconds(29));
    drain(pool);
    EXPECT_EQ(gw.map_requests().size(), 1u) << "not due yet";
    loop.advance(from_seconds(1));
    drain(pool);
    EXPECT_EQ(gw.map_requests().size(), 2u) << "renewed when due";
    ASSERT_TRUE(wait_until([&] { return results.size() == 2; }));
    // The second term starts at the renewal, 30 s after began, and half of its 60 s lifetime ends
    // at 60 s.
    EXPECT_EQ(client.mappings()[0].renew_at, began + from_seconds(60));
    client.stop();
    // One MAP, one renewal and two deletions of the single mapping.
    ASSERT_TRUE(wait_until([&] { return gw.map_requests().size() == 4; })) << "two deletions";
}

}  // namespace
}  // namespace libvell
